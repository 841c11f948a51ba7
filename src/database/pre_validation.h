#pragma once
// Commit pre-validation: the bulk of a commit's conflict check, done off the committer task.
//
// Admitted commits are taken in small batches; each batch is checked against an immutable
// snapshot of the write log in a task of its own ("commit_pre_validate"). Each commit comes back
// either with its final error (a conflict, or a begin timestamp the log no longer covers) or
// with `validated_through`: the timestamp up to which its reads are known not to conflict. The
// committer then checks only the narrow remainder after it (committer.h).
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"
#include "database/committer_client.h"
#include "database/component_registry.h"
#include "database/write_log.h"
#include "database/write_source.h"
#include "metrics/timer.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"

namespace quorva::database {

// A `Commit` message waiting in the committer's admission queue for, or undergoing,
// pre-validation.
struct CommitRequest {
  std::optional<common::tracing::SpanContext> parent_trace;
  std::optional<quorva::metrics::Timer> queue_timer;
  runtime::OneShotSender<CommitReply> result;
  std::unique_ptr<FinalTransaction> transaction;
  WriteSource write_source;
  InboundWrites::Token inbound;

  static CommitRequest from_message(CommitMessage&& message);
};

// One request with its outcome: its final error, or `validated_through`.
struct PreValidation {
  CommitRequest request;
  std::variant<Timestamp, errors::Error> outcome;
};

// The optimistic-concurrency error for a read that a committed or pending write overlapped:
// names the conflicting table, the document and both writers (`OCC` code). Conflicts on system
// tables give the system form.
errors::Error conflict_into_error(const ConflictingReadWithWriteSource& conflict,
                                  const value::TableMapping& table_mapping,
                                  const ComponentRegistry& component_registry,
                                  const WriteSource& committing_source);

// The synchronous check: one outcome per request, in request order. A request whose begin
// timestamp is at or after the snapshot's newest timestamp is validated through its begin
// timestamp without a check.
std::vector<PreValidation> pre_validate_batch(const WriteLogSnapshot& snapshot,
                                              std::vector<CommitRequest> requests);

// Whether every request's begin timestamp is at or after the snapshot's newest timestamp: the
// batch's outcomes are then known without a check (each is validated through its begin
// timestamp), and the committer takes them at once instead of handing the batch to a task.
bool needs_no_check(const WriteLogSnapshot& snapshot, const std::vector<CommitRequest>& requests);

// `pre_validate_batch` timed into database_commit_pre_validate_seconds; a failure of the check
// itself fails the whole batch with the context "Commit pre-validation panicked". The body of
// the task "commit_pre_validate".
std::vector<PreValidation> timed_pre_validation(const WriteLogSnapshot& snapshot,
                                                std::vector<CommitRequest> requests);

// Runs `pre_validate_batch` in a task "commit_pre_validate" (timed as above). A failure of the
// task itself fails the whole batch with the context "Commit pre-validation panicked".
runtime::Future<std::vector<PreValidation>> start_pre_validation(
    WriteLogSnapshot snapshot, std::vector<CommitRequest> requests);

}  // namespace quorva::database
