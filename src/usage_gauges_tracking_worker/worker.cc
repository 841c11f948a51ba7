#include "usage_gauges_tracking_worker/worker.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knob.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span_helpers.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "events/log_streaming.h"
#include "metrics/reporting.h"
#include "model/backend_state/backend_state.h"
#include "model/exports/exports.h"
#include "model/system_tables.h"

namespace quorva::usage_gauges_tracking_worker {

namespace {

constexpr std::string_view kTarget = "usage_gauges_tracking_worker";

namespace knobs = common::knobs;
using Identity = common::identity::Identity;

inline constinit knobs::Knob<knobs::r::Seconds> RUN_PERIOD{"USAGE_TRACKING_PERIOD_SECS", 3600};

const std::shared_ptr<metrics::HistogramVec>& run_seconds() {
  static const std::shared_ptr<metrics::HistogramVec> h = metrics::register_histogram_vec(
      "usage_tracking_worker_run_seconds", "Duration of the usage tracking worker run", {"status"});
  return h;
}

std::shared_ptr<database::FunctionUsageTracker> fresh_tracker() {
  return std::make_shared<database::UsageStatsTracker>();
}

std::vector<events::usage::TableIndexStorage> index_storage_list(
    const database::TableStorageBytes& storage) {
  std::vector<events::usage::TableIndexStorage> out;
  out.reserve(storage.size());
  for (const auto& [key, bytes] : storage) {
    out.push_back({key.second.to_string(), key.first.to_string(), bytes});
  }
  return out;
}

uint64_t sum(const database::TableStorageBytes& storage) {
  uint64_t total = 0;
  for (const auto& entry : storage) total += entry.second;
  return total;
}

}  // namespace

std::chrono::seconds run_period() { return RUN_PERIOD.get(); }

runtime::Duration next_delay(std::chrono::seconds period, runtime::Rng& rng) {
  const runtime::Duration p = period;
  const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  return p / 2 + std::chrono::duration_cast<runtime::Duration>(
                     std::chrono::duration<double, std::nano>(static_cast<double>(p.count()) * u));
}

GaugeTotals GaugeMetrics::compute_totals() const {
  GaugeTotals t;
  for (const auto& [key, entry] : table_usage.user_tables) {
    t.total_document_size_bytes += entry.first.document_size;
    t.total_index_size_bytes += entry.first.index_size;
  }
  t.total_vector_storage_bytes = sum(vector_index_storage);
  t.total_text_storage_bytes = sum(text_index_storage);
  t.total_file_storage_bytes = file_storage_total_bytes;
  t.total_backup_storage_bytes = backup_total_bytes;
  t.total_system_table_document_size_bytes = {{"_storage", 0}, {"_scheduled_functions", 0}};
  for (const auto& [key, entry] : table_usage.virtual_tables) {
    auto it = t.total_system_table_document_size_bytes.find(key.second.to_string());
    if (it != t.total_system_table_document_size_bytes.end()) it->second += entry.first.document_size;
  }
  return t;
}

runtime::Future<uint64_t> fetch_cloud_snapshot_total_size(const database::DatabaseSnapshot& snapshot,
                                                          Identity identity) {
  database::Transaction tx = snapshot.begin_tx(std::move(identity), fresh_tracker(),
                                               database::TextSearchMode::SearchNotEnabled);
  std::vector<model::exports::ParsedExport> backups =
      co_await model::exports::ExportsModel(tx).list_unexpired_cloud_backups();
  uint64_t total = 0;
  for (const auto& e : backups) {
    if (const auto* c = std::get_if<model::exports::Export::Completed>(&e.value().state())) {
      total += c->size;
    }
  }
  co_return total;
}

runtime::Future<StopStates> fetch_backend_state(const database::DatabaseSnapshot& snapshot,
                                                Identity identity) {
  database::Transaction tx = snapshot.begin_tx(std::move(identity), fresh_tracker(),
                                               database::TextSearchMode::SearchNotEnabled);
  auto state = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  const auto& v = state->value();
  co_return StopStates{v.system, v.usage_limit, v.user};
}

runtime::Future<GaugeMetrics> get_gauge_metrics(const database::DatabaseSnapshot& snapshot,
                                                Identity identity,
                                                model::file_storage::FileStorageSizeTracker& tracker) {
  GaugeMetrics m;
  m.table_usage = snapshot.get_document_and_index_storage(identity);
  m.vector_index_storage = snapshot.get_vector_index_storage(identity);
  m.text_index_storage = snapshot.get_text_index_storage(identity);
  m.backup_total_bytes = co_await fetch_cloud_snapshot_total_size(snapshot, identity);
  m.document_counts = snapshot.get_document_counts(identity);
  // The tracker fails a negative total itself.
  m.file_storage_total_bytes = static_cast<uint64_t>(co_await tracker.total_size(snapshot));
  m.stop_states = co_await fetch_backend_state(snapshot, identity);
  co_return m;
}

std::vector<events::usage::UsageEvent> gauge_usage_events(const GaugeMetrics& metrics,
                                                          const GaugeTotals& totals) {
  namespace u = events::usage;
  std::vector<u::UsageEvent> out;
  out.reserve(6);
  out.push_back(u::UsageEvent::from(metrics.table_usage));
  out.push_back(u::CurrentVectorStorage{index_storage_list(metrics.vector_index_storage)});
  out.push_back(u::CurrentTextStorage{index_storage_list(metrics.text_index_storage)});
  out.push_back(u::CurrentFileStorage{
      "dummy_tag", totals.total_file_storage_bytes + totals.total_backup_storage_bytes,
      totals.total_file_storage_bytes, totals.total_backup_storage_bytes, 0});
  u::CurrentDocumentCounts counts;
  for (const auto& entry : metrics.document_counts) {
    u::TableDocumentCount c{entry.table_name.to_string(), entry.component_path.to_string(),
                            entry.count};
    (entry.table_name.is_system() ? counts.system_tables : counts.tables).push_back(std::move(c));
  }
  out.push_back(std::move(counts));
  out.push_back(u::CurrentBackendState{
      std::string(model::backend_state::to_string(metrics.stop_states.system)),
      std::string(model::backend_state::to_string(metrics.stop_states.usage_limit)),
      std::string(common::types::display(metrics.stop_states.user))});
  return out;
}

metrics::StatusTimer usage_gauges_tracking_worker_timer() { return metrics::StatusTimer(*run_seconds()); }

UsageGaugesTrackingWorkerInner::UsageGaugesTrackingWorkerInner(
    runtime::RuntimePtr runtime, database::Database database,
    model::file_storage::FileStorageSizeTracker tracker, std::string instance_name,
    std::shared_ptr<events::usage::UsageEventLogger> usage_logger, events::LogSenderPtr log_sender)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      tracker_(std::move(tracker)),
      instance_name_(std::move(instance_name)),
      usage_logger_(std::move(usage_logger)),
      log_sender_(std::move(log_sender)),
      backoff_(sync_types::Duration::from_secs(1), sync_types::Duration::from_secs(900)) {}

runtime::Future<void> UsageGaugesTrackingWorkerInner::send_usage_events(
    const GaugeMetrics& metrics, const GaugeTotals& totals, runtime::Duration timestamp) {
  events::log_streaming::CurrentStorageUsage storage{
      totals.total_document_size_bytes,  totals.total_index_size_bytes,
      totals.total_vector_storage_bytes, totals.total_text_storage_bytes,
      totals.total_file_storage_bytes,   totals.total_backup_storage_bytes,
      totals.total_system_table_document_size_bytes};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp).count();
  std::vector<events::log_streaming::LogEvent> logs;
  logs.push_back(events::log_streaming::LogEvent{
      runtime::UnixTimestamp::from_parts(static_cast<uint64_t>(nanos / 1'000'000'000),
                                         static_cast<uint32_t>(nanos % 1'000'000'000)),
      std::move(storage)});
  log_sender_->send_logs(std::move(logs));
  co_await usage_logger_->record_async(gauge_usage_events(metrics, totals));
}

runtime::Future<void> UsageGaugesTrackingWorkerInner::send_usage() {
  if (!database_.has_table_counts_bootstrapped()) {
    log::warn(kTarget, "Skipping usage tracking because table summaries are not bootstrapped");
    co_return;
  }
  metrics::StatusTimer timer = usage_gauges_tracking_worker_timer();
  const Identity identity = Identity::system();
  const database::DatabaseSnapshot snapshot = database_.latest_database_snapshot();
  const GaugeMetrics metrics = co_await get_gauge_metrics(snapshot, identity, tracker_);
  const GaugeTotals totals = metrics.compute_totals();
  const runtime::Duration timestamp = runtime_->system_time().time_since_epoch();
  co_await send_usage_events(metrics, totals, timestamp);
  const std::chrono::nanoseconds took = timer.finish();
  if (took > std::chrono::nanoseconds(knobs::USAGE_TRACKING_WORKER_SLOW_TRACE_THRESHOLD.get())) {
    log::warn(kTarget, "Usage tracking worker took longer than expected: {}",
              runtime::format_duration_short(took));
  }
}

runtime::Future<void> UsageGaugesTrackingWorkerInner::run_once() {
  runtime::Duration delay;
  {
    auto rng = runtime_->rng();
    delay = next_delay(run_period(), *rng);
  }
  log::debug(kTarget, "UsageGaugesTrackingWorker waiting for {}.",
             runtime::format_duration_short(delay));
  co_await runtime_->wait(delay);
  log::debug(kTarget, "UsageGaugesTrackingWorker waking up.");
  auto rng = runtime_->rng();
  common::tracing::Span span =
      common::tracing::get_sampled_span(instance_name_, "usage_tracking_worker/send_usage", *rng);
  co_await send_usage();
}

runtime::Future<void> UsageGaugesTrackingWorkerInner::go() {
  log::info(kTarget, "Starting UsageGaugesTrackingWorker");
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await run_once();
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: the task is being stopped
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure) {
      backoff_.reset();
      continue;
    }
    errors::Error error = std::move(*failure).context("UsageGaugesTrackingWorker died");
    co_await errors::report_error(error);
    sync_types::Duration delay;
    {
      auto rng = runtime_->rng();
      delay = backoff_.fail(*rng);
    }
    co_await runtime_->wait(delay.to_chrono());
  }
}

std::unique_ptr<runtime::SpawnHandle> UsageGaugesTrackingWorker::start(
    runtime::RuntimePtr runtime, database::Database database,
    std::shared_ptr<events::usage::UsageEventLogger> usage_logger, events::LogSenderPtr log_sender,
    std::string instance_name) {
  const database::DatabaseSnapshot snapshot = database.latest_database_snapshot();
  model::file_storage::FileStorageSizeTracker tracker(
      model::file_storage::FileStorageDataSync::from_snapshot(snapshot, runtime));
  auto inner = std::make_shared<UsageGaugesTrackingWorkerInner>(
      runtime, std::move(database), std::move(tracker), std::move(instance_name),
      std::move(usage_logger), std::move(log_sender));
  return runtime->spawn(runtime::task_names::kUsageGaugesTrackingWorker,
                        [inner]() -> runtime::Future<void> { co_await inner->go(); });
}

}  // namespace quorva::usage_gauges_tracking_worker
