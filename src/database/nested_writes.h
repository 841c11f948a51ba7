#pragma once
// The unit of nesting of a transaction: its current state `pending` plus the state saved when each
// open sub-transaction began. `T` is built on persistent maps, so saving a level copies
// references, not data.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace quorva::database {

template <typename T>
class NestedWrites {
 public:
  explicit NestedWrites(T pending) : pending_(std::move(pending)) {}

  // Copies the whole parent chain, so the copy has its own chain of the same length.
  NestedWrites(const NestedWrites& other)
      : parent_(other.parent_ ? std::make_unique<NestedWrites>(*other.parent_) : nullptr),
        pending_(other.pending_),
        depth_(other.depth_) {}
  NestedWrites& operator=(const NestedWrites& other) {
    if (this != &other) *this = NestedWrites(other);
    return *this;
  }
  NestedWrites(NestedWrites&&) noexcept = default;
  NestedWrites& operator=(NestedWrites&&) noexcept = default;

  const T& pending() const noexcept { return pending_; }
  T& pending_mut() noexcept { return pending_; }
  uint32_t depth() const noexcept { return depth_; }
  bool has_parent() const noexcept { return parent_ != nullptr; }

  // Opens a level: the current node is saved as the parent of a node holding a copy of it.
  // Returns the new depth.
  uint32_t begin_nested() {
    T copy = pending_;
    auto saved = std::make_unique<NestedWrites>(std::move(*this));
    uint32_t depth = saved->depth_ + 1;
    parent_ = std::move(saved);
    pending_ = std::move(copy);
    depth_ = depth;
    return depth_;
  }

  // Closes the level opened at `depth`, keeping its changes.
  void commit_nested(uint32_t depth) {
    check_depth(depth);
    if (!parent_) throw errors::Error("No nested transaction to commit");
    std::unique_ptr<NestedWrites> parent = std::move(parent_);
    parent_ = std::move(parent->parent_);
    depth_ = parent->depth_;
  }

  // Closes the level opened at `depth`, dropping its changes.
  void rollback_nested(uint32_t depth) {
    check_depth(depth);
    if (!parent_) throw errors::Error("No nested transaction to rollback");
    std::unique_ptr<NestedWrites> parent = std::move(parent_);
    *this = std::move(*parent);
  }

  // The current state; fails with "Nested transaction in progress" while a level is open.
  T into_flat() && {
    if (parent_) throw errors::Error("Nested transaction in progress");
    return std::move(pending_);
  }

 private:
  void check_depth(uint32_t depth) const {
    if (depth != depth_) {
      throw errors::Error(
          fmt::format("Mismatched nested transaction token {} != {}", depth, depth_));
    }
  }

  std::unique_ptr<NestedWrites> parent_;
  T pending_;
  uint32_t depth_ = 0;
};

}  // namespace quorva::database
