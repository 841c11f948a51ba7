#pragma once
// CowBox: a heap value shared by its copies and copied on the first write made through a copy
// that is not the only one. Copies may be read and dropped on other threads; writes go through
// the one copy that a writer owns.
#include <atomic>
#include <cstdint>
#include <utility>

namespace quorva::search {

template <class T>
class CowBox {
 public:
  CowBox() : rep_(new Rep(T{})) {}
  explicit CowBox(T value) : rep_(new Rep(std::move(value))) {}
  CowBox(const CowBox& other) noexcept : rep_(other.rep_) {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CowBox(CowBox&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  CowBox& operator=(const CowBox& other) noexcept {
    CowBox copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  CowBox& operator=(CowBox&& other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~CowBox() { release(); }

  const T& get() const { return rep_->value; }
  const T* operator->() const { return &rep_->value; }
  // Write access: the value is copied first when another copy shares it. The acquire load pairs
  // with the release of other copies' drops, so their last reads happen before this write.
  T& mut() {
    if (rep_->refs.load(std::memory_order_acquire) != 1) {
      Rep* copy = new Rep(rep_->value);
      release();
      rep_ = copy;
    }
    return rep_->value;
  }
  bool shared() const { return rep_->refs.load(std::memory_order_acquire) != 1; }

 private:
  struct Rep {
    explicit Rep(T v) : value(std::move(v)) {}
    std::atomic<uint32_t> refs{1};
    T value;
  };
  void release() noexcept {
    if (rep_ != nullptr && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
    rep_ = nullptr;
  }
  Rep* rep_;
};

}  // namespace quorva::search
