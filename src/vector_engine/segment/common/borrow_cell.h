#pragma once
// A cell that admits any number of readers or one writer, checked at run time with an atomic
// counter. A conflicting borrow is a programming error (the owner serialises writers against
// readers) and ends the process; it never waits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error/panic.h"

namespace quorva::segment {

template <typename T>
class BorrowCell {
 public:
  template <typename... Args>
  explicit BorrowCell(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Ref {
   public:
    Ref(const Ref&) = delete;
    Ref(Ref&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    ~Ref() {
      if (cell_) cell_->state_.fetch_sub(1, std::memory_order_release);
    }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }
    const T& get() const { return cell_->value_; }

   private:
    friend class BorrowCell;
    explicit Ref(const BorrowCell* c) : cell_(c) {}
    const BorrowCell* cell_;
  };

  class RefMut {
   public:
    RefMut(const RefMut&) = delete;
    RefMut(RefMut&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    ~RefMut() {
      if (cell_) cell_->state_.store(0, std::memory_order_release);
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }
    T& get() const { return cell_->value_; }

   private:
    friend class BorrowCell;
    explicit RefMut(BorrowCell* c) : cell_(c) {}
    BorrowCell* cell_;
  };

  Ref borrow() const {
    int64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s < 0) QUORVA_PANIC("already mutably borrowed");
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return Ref(this);
    }
  }
  RefMut borrow_mut() {
    int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      QUORVA_PANIC(expected > 0 ? "already immutably borrowed" : "already mutably borrowed");
    }
    return RefMut(this);
  }

 private:
  mutable std::atomic<int64_t> state_{0};  // readers, or -1 for the writer
  T value_;
};

template <typename T>
using SharedCell = std::shared_ptr<BorrowCell<T>>;

template <typename T, typename... Args>
SharedCell<T> make_shared_cell(Args&&... args) {
  return std::make_shared<BorrowCell<T>>(std::forward<Args>(args)...);
}

}  // namespace quorva::segment
