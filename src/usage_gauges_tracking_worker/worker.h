#pragma once
// The usage gauges worker: one background task ("usage_gauges_tracking_worker") that, about once
// an hour, measures what the deployment stores right now and reports it. Each run reads one
// snapshot: document and index bytes per table, text and vector index storage, document counts,
// the bytes of stored files (a resumable pass kept between runs, in memory only), the bytes of
// retained cloud backups and the deployment's stop states. It sends one "current_storage_usage"
// log event to the log streams and one batch of six usage events to the usage event logger. It
// never writes to the database.
//
// Runs are spread over [period / 2, period x 3 / 2) by a random delay (USAGE_TRACKING_PERIOD_SECS,
// default 3600), so the first comes one delay after start. A failed run is reported and followed
// by a backoff (1 s doubling, at most 900 s, randomised) before the usual delay; nothing is sent
// for it. While table summaries are still loading a run is skipped.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "events/log_sender.h"
#include "events/usage.h"
#include "metrics/timer.h"
#include "model/backend_state/types.h"
#include "model/file_storage/file_storage_size.h"
#include "sync_types/backoff.h"

namespace quorva::usage_gauges_tracking_worker {

// The base period between runs (USAGE_TRACKING_PERIOD_SECS, whole seconds, default 3600).
std::chrono::seconds run_period();

// The jittered delay before a run: period / 2 + period x u, u uniform in [0, 1) from 53 random
// bits.
runtime::Duration next_delay(std::chrono::seconds period, runtime::Rng& rng);

struct StopStates {
  model::backend_state::SystemStopState system{};
  model::backend_state::UsageLimitStopState usage_limit{};
  model::backend_state::UserStopState user{};
};

struct GaugeTotals {
  uint64_t total_document_size_bytes = 0;
  uint64_t total_index_size_bytes = 0;
  uint64_t total_vector_storage_bytes = 0;
  uint64_t total_text_storage_bytes = 0;
  uint64_t total_file_storage_bytes = 0;
  uint64_t total_backup_storage_bytes = 0;
  // Exactly "_storage" and "_scheduled_functions": the document bytes of those virtual tables
  // over every component.
  std::map<std::string, uint64_t> total_system_table_document_size_bytes;
  friend bool operator==(const GaugeTotals&, const GaugeTotals&) = default;
};

// The figures of one run, all read from one snapshot.
struct GaugeMetrics {
  std::vector<database::TableDocumentCountEntry> document_counts;
  events::usage::TablesUsage table_usage;
  database::TableStorageBytes vector_index_storage;
  database::TableStorageBytes text_index_storage;
  uint64_t file_storage_total_bytes = 0;
  uint64_t backup_total_bytes = 0;
  StopStates stop_states;

  // Document and index totals over user tables only; the vector and text totals over every entry.
  GaugeTotals compute_totals() const;
};

// The bytes of the completed, unexpired cloud backups.
runtime::Future<uint64_t> fetch_cloud_snapshot_total_size(const database::DatabaseSnapshot& snapshot,
                                                          common::identity::Identity identity);
runtime::Future<StopStates> fetch_backend_state(const database::DatabaseSnapshot& snapshot,
                                                common::identity::Identity identity);
// Reads, in order: table usage, vector and text index storage, backups, document counts, the
// file total, the stop states; the first error ends it.
runtime::Future<GaugeMetrics> get_gauge_metrics(const database::DatabaseSnapshot& snapshot,
                                                common::identity::Identity identity,
                                                model::file_storage::FileStorageSizeTracker& tracker);

// The six usage events of a run, in their order: table storage, vector index storage, text index
// storage, storage totals, document counts, deployment state.
std::vector<events::usage::UsageEvent> gauge_usage_events(const GaugeMetrics& metrics,
                                                          const GaugeTotals& totals);

// Starts a timer on "usage_tracking_worker_run_seconds"; it records "error" unless finished.
metrics::StatusTimer usage_gauges_tracking_worker_timer();

class UsageGaugesTrackingWorkerInner {
 public:
  UsageGaugesTrackingWorkerInner(runtime::RuntimePtr runtime, database::Database database,
                                 model::file_storage::FileStorageSizeTracker tracker,
                                 std::string instance_name,
                                 std::shared_ptr<events::usage::UsageEventLogger> usage_logger,
                                 events::LogSenderPtr log_sender);

  // One run: skipped (successfully) while table summaries load; else measures and sends.
  runtime::Future<void> send_usage();
  // One wait of the jittered delay, then one run.
  runtime::Future<void> run_once();
  // The log event, then the six usage events (awaited).
  runtime::Future<void> send_usage_events(const GaugeMetrics& metrics, const GaugeTotals& totals,
                                          runtime::Duration timestamp);
  // Runs forever, backing off after a failure.
  runtime::Future<void> go();

  const model::file_storage::FileStorageSizeTracker& tracker() const { return tracker_; }
  const sync_types::Backoff& backoff() const { return backoff_; }

 private:
  runtime::RuntimePtr runtime_;
  database::Database database_;
  model::file_storage::FileStorageSizeTracker tracker_;
  std::string instance_name_;
  std::shared_ptr<events::usage::UsageEventLogger> usage_logger_;
  events::LogSenderPtr log_sender_;
  sync_types::Backoff backoff_;
};

class UsageGaugesTrackingWorker {
 public:
  // Makes the file storage size tracker over the latest snapshot and spawns the loop as
  // "usage_gauges_tracking_worker". Fails when the snapshot or its iterator cannot be made.
  static std::unique_ptr<runtime::SpawnHandle> start(
      runtime::RuntimePtr runtime, database::Database database,
      std::shared_ptr<events::usage::UsageEventLogger> usage_logger,
      events::LogSenderPtr log_sender, std::string instance_name);
};

}  // namespace quorva::usage_gauges_tracking_worker
