#pragma once
// A one-word reference-counted pointer to immutable shared storage. The payloads of strings,
// bytes, arrays and objects are held this way so that copying a value costs one atomic increment.
// Payloads are never changed after construction, so sharing is invisible to users of a value.
#include <atomic>
#include <cstdint>
#include <utility>

namespace quorva::value::detail {

struct RcHeader {
  std::atomic<uint32_t> refs{1};
};

// T must derive from RcHeader. A null pointer stands for the payload's empty form. The last
// reference frees the payload with `T::destroy(p)` when T declares one, else with `delete`.
template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  // Adopts a freshly allocated payload (count 1).
  static Rc adopt(T* p) noexcept {
    Rc r;
    r.p_ = p;
    return r;
  }
  Rc(const Rc& o) noexcept : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Rc& operator=(const Rc& o) noexcept {
    Rc copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc moved(std::move(o));
    std::swap(p_, moved.p_);
    return *this;
  }
  ~Rc() {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // A payload allocated in a custom way (with trailing data) frees itself.
      if constexpr (requires(T* t) { T::destroy(t); }) {
        T::destroy(p_);
      } else {
        delete p_;
      }
    }
  }

  const T* get() const noexcept { return p_; }
  const T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Whether this is the only reference, so the payload may be moved out.
  bool unique() const noexcept { return p_ && p_->refs.load(std::memory_order_acquire) == 1; }
  // Mutable access for moving out of a unique payload.
  T* unique_mut() noexcept { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace quorva::value::detail
