#pragma once
// The fast-forward worker: for every idle text or vector index (its memory index holds no
// transaction) it records the current timestamp as the index's fast-forward timestamp, so that
// the flushers judge its age, and read the document log, from there rather than from its last
// snapshot. A pass of a kind runs when there is no mark of an earlier pass, or when enough
// commits or time lie behind the last one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "search_index_workers/retriable_worker.h"

namespace quorva::search_index_workers {

enum class FastForwardKind : uint8_t { Text, Vector };
// "TextSearch" or "VectorSearch".
std::string_view fast_forward_label(FastForwardKind kind);

// The last successful pass of a kind within one `work_loop` call.
struct FastForwardMark {
  uint64_t commit_count = 0;
  runtime::SystemTime checked_at;
};

// Whether a pass runs: always without a mark; with one, when at least `min_commits` commits or
// `max_age` lie behind it. A wall clock before the mark counts as no time at all. Logs "{} not
// enough commits and too recent to fast forward: {}, {}" at debug level when it does not run.
bool should_fast_forward(FastForwardKind kind, const std::optional<FastForwardMark>& mark,
                         uint64_t commit_count, runtime::SystemTime now, uint64_t min_commits,
                         std::chrono::seconds max_age);

// One pass for one kind; sets `mark` after its commit ("index_worker_commit_ff").
runtime::Future<void> fast_forward(FastForwardKind kind, runtime::RuntimePtr rt,
                                   database::Database db, std::optional<FastForwardMark>& mark);

// Runs the text pass, then the vector pass, resets the backoff and sleeps the jittered poll
// interval, until a pass fails.
class FastForwardIndexWorker final : public RetriableWorker {
 public:
  explicit FastForwardIndexWorker(database::Database db) : db_(std::move(db)) {}
  runtime::Future<void> work_loop(std::string_view name, runtime::RuntimePtr rt,
                                  sync_types::Backoff& backoff) override;

 private:
  database::Database db_;
};

}  // namespace quorva::search_index_workers
