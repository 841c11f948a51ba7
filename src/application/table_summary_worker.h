#pragma once
// The table summary worker ("table_summary_worker"): computes the table summaries at the latest
// readable timestamp, stores them as the checkpoint "table_summary_v2" and publishes their shapes
// in the database.
//
// Bootstrapping (from its start): a checkpoint every 10 seconds; after one within
// TABLE_SUMMARY_BOOTSTRAP_RECENT_THRESHOLD_SECS of the latest readable timestamp it asks the
// committer to finish the table summary bootstrap (from then on every snapshot keeps the
// summaries). Bootstrapped: a checkpoint only after DATABASE_WORKERS_MIN_COMMITS commits, after
// TABLE_SUMMARY_MAX_AGE_WITH_WRITES with at least one commit, or after a jittered maximum age of
// about TABLE_SUMMARY_MAX_CHECKPOINT_AGE; checked every 10 seconds. A failed checkpoint is
// reported and retried at the next iteration; a lost persistence lease also shuts the process
// down.
#include <memory>
#include <mutex>
#include <optional>

#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "common/runtime/sync.h"
#include "database/database.h"

namespace quorva::application {

class TableSummaryClient {
 public:
  // A client of no worker: its shutdown does nothing.
  TableSummaryClient() : inner_(std::make_shared<std::pair<std::mutex, std::optional<Inner>>>()) {}
  // Stops the worker and waits for it to end; a second call does nothing. Copies share the
  // worker.
  runtime::Future<void> shutdown() const;

 private:
  friend class TableSummaryWorker;
  struct Inner {
    std::unique_ptr<runtime::SpawnHandle> handle;
    runtime::OneShotSender<std::monostate> stop;
  };
  explicit TableSummaryClient(std::shared_ptr<std::pair<std::mutex, std::optional<Inner>>> inner)
      : inner_(std::move(inner)) {}
  std::shared_ptr<std::pair<std::mutex, std::optional<Inner>>> inner_;
};

class TableSummaryWorker {
 public:
  static TableSummaryClient start(runtime::RuntimePtr runtime, database::Database database,
                                  common::persistence::PersistencePtr persistence,
                                  runtime::ShutdownSignal shutdown);

  // The maximum age: TABLE_SUMMARY_MAX_CHECKPOINT_AGE spread uniformly by up to
  // min(TABLE_SUMMARY_AGE_JITTER_SECONDS, half of it) either way; never negative.
  static runtime::Duration jittered_max_age(runtime::Runtime& rt);
};

}  // namespace quorva::application
