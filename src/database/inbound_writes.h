#pragma once
// Commits on their way to the write batcher (write_batcher.h): counted from the moment the
// committer client has checked a commit and hands it to the committer, until the commit's rows are
// in the batcher's queue or the commit has ended without them. A batch being formed while commits
// are on their way waits for them (within the batching delay), so that commits released together
// (by one group write, one shared id-reuse read) are written together rather than one transaction
// apart.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace quorva::database {

class InboundWrites {
 public:
  // Counts one commit while it exists (an empty token counts nothing).
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<InboundWrites> owner) : owner_(std::move(owner)) {
      if (owner_) owner_->count_.fetch_add(1, std::memory_order_acq_rel);
    }
    Token(Token&& other) noexcept : owner_(std::move(other.owner_)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

    void release() {
      if (owner_) owner_->count_.fetch_sub(1, std::memory_order_acq_rel);
      owner_.reset();
    }

   private:
    std::shared_ptr<InboundWrites> owner_;
  };

  size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> count_{0};
};

}  // namespace quorva::database
