#pragma once
// The committer: the single task through which every write transaction becomes durable and
// visible. It owns the commit order:
//   - it takes `CommitterMessage`s from one bounded channel (committer_client.h);
//   - it pre-validates admitted commits in batches off its own task (pre_validation.h); a batch
//     with nothing to check (every begin timestamp at or after the write log's newest) is taken
//     at once;
//   - it assigns strictly increasing commit timestamps (above the latest published timestamp and
//     every timestamp it handed out before, following the wall clock when it is steady), checks
//     the rest of each read set against the write log and the pending commits, computes the
//     commit's snapshot on the newest pending one, and starts its persistence write;
//   - it publishes finished writes strictly in the order they were started: write log, index
//     cache, then snapshot manager, and only then answers the client;
//   - it advances the persisted max repeatable timestamp on a timer (never past a pending commit);
//   - it runs the start-up steps that overwrite the latest snapshot (loading in-memory indexes,
//     finishing the text and vector index bootstrap) without interleaving them with commits.
//
// A failed persistence write, a failed publication of the max repeatable timestamp, or a failed
// pre-validation batch ends the task: it signals the process shutdown, and every commit still in
// flight or queued gets no answer (its client sees the shutdown error), never a false success.
//
// Lock order: the snapshot manager's lock may be held while the write log's mutex is taken,
// never the reverse.
//
// Wake-ups: handing work to another executor thread costs the thread that hands it over far more
// than the committer's own work on a commit, so the loop hands work over in bulk: the tasks it
// starts while handling its ready events (pre-validations, persistence writes) start once it has
// nothing else to do, several of them through one job; it publishes every finished write that is
// ready before answering their clients (several answers through one job) and wakes the write
// log's waiters once per such run.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/persistence/persistence.h"
#include "common/persistence/retention_validator.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "common/tracing/span.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/committer_client.h"
#include "database/write_log.h"
#include "indexing/cache/index_cache.h"

namespace quorva::database {

class Committer {
 public:
  // Starts the tasks "committer" and "committer_write_batcher" and returns the client. A
  // COMMITTER_QUEUE_SIZE of 0 is a fatal configuration error. When the committer ends with an
  // error it signals `shutdown` with it and logs "Shutting down committer"; when every client is
  // gone it ends quietly.
  static CommitterClient start(
      LogWriter log, SnapshotManagerWriter snapshot_manager,
      common::persistence::PersistencePtr persistence, runtime::RuntimePtr runtime,
      common::persistence::RetentionValidatorPtr retention_validator,
      runtime::ShutdownSignal shutdown,
      common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping,
      std::optional<indexing::IndexCacheHandle> index_cache, std::string instance_name);
};

// A span for one step of the committer. Without `parent_trace`: a child of the recording root
// span, else the no-op span. With it: a span continuing the caller's trace (collected only when
// the caller's trace is sampled).
common::tracing::Span make_committer_span(
    std::string name, const common::tracing::Span* root_span,
    const std::optional<common::tracing::SpanContext>& parent_trace);

}  // namespace quorva::database
