#pragma once
// A read set with the timestamp at which it is known valid: the key of a subscription and of a
// cached query result. Advancing it requires a later timestamp.
#include <memory>
#include <utility>

#include "database/reads.h"
#include "sync_types/timestamp.h"

namespace quorva::database {

class Token {
 public:
  Token(std::shared_ptr<const ReadSet> reads, sync_types::Timestamp ts)
      : reads_(std::move(reads)), ts_(ts) {}
  // An empty read set valid at `ts`.
  static Token empty(sync_types::Timestamp ts) {
    return Token(std::make_shared<const ReadSet>(), ts);
  }

  const std::shared_ptr<const ReadSet>& reads() const noexcept { return reads_; }
  sync_types::Timestamp ts() const noexcept { return ts_; }

  // The same reads at `ts`, which must be later ("assertion failed: self.ts < ts" otherwise).
  void advance_ts(sync_types::Timestamp ts);

 private:
  std::shared_ptr<const ReadSet> reads_;
  sync_types::Timestamp ts_;
};

}  // namespace quorva::database
