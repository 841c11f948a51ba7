#pragma once
// The check handed to every persistence read: whether the read's timestamp is still inside the
// retention window. The retention manager of a running database implements it; a read outside
// the window fails with the validator's error, which callers pass on unchanged.
#include <memory>

#include "common/runtime/runtime.h"
#include "sync_types/timestamp.h"

namespace quorva::common::persistence {

using sync_types::Timestamp;

class RetentionValidator {
 public:
  virtual ~RetentionValidator() = default;
  // A cheap check against the bound already known in memory, before a snapshot is opened.
  // Throws the validator's error.
  virtual void optimistic_validate_snapshot(Timestamp ts) = 0;
  // Whether index reads at `ts` are still inside index retention.
  virtual runtime::Future<void> validate_snapshot(Timestamp ts) = 0;
  // The same for reads of the document log.
  virtual runtime::Future<void> validate_document_snapshot(Timestamp ts) = 0;
  // The smallest timestamp at which index reads are valid.
  virtual runtime::Future<Timestamp> min_snapshot_ts() = 0;
  // The same for the document log.
  virtual runtime::Future<Timestamp> min_document_snapshot_ts() = 0;
};

using RetentionValidatorPtr = std::shared_ptr<RetentionValidator>;

// Accepts every read; both minimum timestamps are 0.
class NoopRetentionValidator final : public RetentionValidator {
 public:
  void optimistic_validate_snapshot(Timestamp) override {}
  runtime::Future<void> validate_snapshot(Timestamp) override { co_return; }
  runtime::Future<void> validate_document_snapshot(Timestamp) override { co_return; }
  runtime::Future<Timestamp> min_snapshot_ts() override { co_return Timestamp::min(); }
  runtime::Future<Timestamp> min_document_snapshot_ts() override { co_return Timestamp::min(); }
};

}  // namespace quorva::common::persistence
