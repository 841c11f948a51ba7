#pragma once
// A process-wide value built on first use by exactly one thread (others wait), then shared for
// the life of the process. Declared metrics, the registry and the service name are held this way:
//
//   inline constinit Lazy<CounterVec> MY_TOTAL{[] {
//     return register_counter_vec("my_total", "Count of things", {"kind"});
//   }};
//   log_counter_with_labels(*MY_TOTAL, 1, {{"kind", "a"}});
//
// The value is never destroyed, so it is safe to use from other static destructors and threads
// that outlive main.
#include <atomic>
#include <memory>
#include <mutex>

namespace quorva::metrics {

template <typename T>
class Lazy {
 public:
  using Factory = std::shared_ptr<T> (*)();
  constexpr explicit Lazy(Factory factory) : factory_(factory) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& get() const { return *shared(); }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }
  // The shared handle (for registering the value elsewhere, e.g. for eviction).
  const std::shared_ptr<T>& shared() const {
    auto* p = value_.load(std::memory_order_acquire);
    if (p == nullptr) {
      std::call_once(once_, [this] {
        value_.store(new std::shared_ptr<T>(factory_()), std::memory_order_release);
      });
      p = value_.load(std::memory_order_acquire);
    }
    return *p;
  }
  // Whether the value has been built (it is built only by a use).
  bool initialized() const { return value_.load(std::memory_order_acquire) != nullptr; }

 private:
  Factory factory_;
  mutable std::once_flag once_;
  mutable std::atomic<std::shared_ptr<T>*> value_{nullptr};
};

}  // namespace quorva::metrics
