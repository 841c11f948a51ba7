#pragma once
// A chain of commits whose rows reach the store in the chain's order, each only once the one
// before it is stored: the batches of a bulk load, which a later run resumes by counting the rows
// stored, so a batch stored while the one before it was lost would leave a gap the count cannot
// see. Each commit of the chain has its link; a transaction names its own and the one before it
// (`Transaction::chain_commit`). The caller sends a transaction to the committer only once the
// link before it is accepted (`wait_accepted`), so its timestamp is the later one; the committer
// accepts a link once it has validated that commit, holds back its rows until the rows before are
// stored, and fails the commit if they will not be.
//
// Whoever runs a chained commit finishes its link once the commit returns or throws (`finish`):
// the committer's own signals are early ones, and a commit that never reached it (a failure before
// validation, a shutdown) would otherwise leave the next one waiting.
#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/runtime/sync.h"

namespace quorva::database {

class CommitChainLink {
 public:
  static std::shared_ptr<CommitChainLink> make() {
    return std::shared_ptr<CommitChainLink>(new CommitChainLink());
  }

  // The committer validated the commit and started its write.
  void accept() { accepted_->set(); }

  // The commit's rows are stored (true), or will never be (false). The first call wins; either
  // also accepts, so a waiter for acceptance sees a failure at once.
  void finish(bool stored) {
    int expected = kPending;
    state_.compare_exchange_strong(expected, stored ? kStored : kFailed);
    accepted_->set();
    finished_->set();
  }

  // Waits until the commit is accepted or finished; false when it finished without its rows.
  boost::asio::awaitable<bool> wait_accepted() {
    if (!accepted_->is_set()) co_await accepted_->wait();
    co_return state_.load() != kFailed;
  }

  // Waits until the commit finished; whether its rows are stored.
  boost::asio::awaitable<bool> wait_stored() {
    if (!finished_->is_set()) co_await finished_->wait();
    co_return state_.load() == kStored;
  }

  bool is_finished() const { return finished_->is_set(); }

 private:
  CommitChainLink() = default;

  static constexpr int kPending = 0;
  static constexpr int kStored = 1;
  static constexpr int kFailed = 2;
  std::atomic<int> state_{kPending};
  std::shared_ptr<runtime::AsyncEvent> accepted_ = runtime::AsyncEvent::make();
  std::shared_ptr<runtime::AsyncEvent> finished_ = runtime::AsyncEvent::make();
};

// The links of one chained commit: its own and the one before it (absent for the first).
struct CommitChain {
  std::shared_ptr<CommitChainLink> after;
  std::shared_ptr<CommitChainLink> self;
};

}  // namespace quorva::database
