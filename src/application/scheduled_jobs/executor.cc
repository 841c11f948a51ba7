#include "application/scheduled_jobs/executor.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>

#include "application/scheduled_jobs/loop_wait.h"
#include "application/scheduled_jobs/metrics.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span_helpers.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "database/write_log.h"
#include "indexing/index_registry.h"
#include "model/backend_state/backend_state.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::application::scheduled_jobs {

namespace {

using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobsTable;

constexpr std::string_view kTarget = "application::scheduled_jobs";
// The timer of a pass whose next job is already due (it waits for a slot).
constexpr runtime::Duration kDueJobWait = std::chrono::seconds(5);
// Statistics are reported at most this often while the next job time stays put.
constexpr runtime::Duration kStatsInterval = std::chrono::seconds(30);

sync_types::Duration millis(std::chrono::milliseconds ms) {
  return sync_types::Duration::from_millis(static_cast<uint64_t>(ms.count()));
}
sync_types::Duration secs(std::chrono::seconds s) {
  return sync_types::Duration::from_secs(static_cast<uint64_t>(s.count()));
}

runtime::Duration abs_diff(runtime::SystemTime a, runtime::SystemTime b) {
  return a > b ? std::chrono::duration_cast<runtime::Duration>(a - b)
               : std::chrono::duration_cast<runtime::Duration>(b - a);
}

runtime::Future<void> job_task(ExecuteJob execute, ScheduledJobMetadata job,
                               value::ResolvedDocumentId id,
                               runtime::BoundedSender<value::ResolvedDocumentId> done) {
  std::shared_ptr<runtime::AsyncEvent> gone = done.receiver_gone_event();
  const size_t winner = co_await runtime::first_of(gone->wait(), execute(std::move(job), id));
  if (winner == 0) {
    log::error(kTarget, "Scheduled job receiver closed");
    co_return;
  }
  (void)co_await done.send(id);
}

// The enabled indexes of a snapshot's registry, for bringing an index cache forward.
class RegistryLookup final : public database::EnabledIndexLookup {
 public:
  explicit RegistryLookup(const indexing::IndexRegistry& registry) : registry_(registry) {}
  std::optional<common::types::IndexId> enabled_index_id(
      const common::types::TabletIndexName& name) const override {
    const indexing::Index* index = registry_.get_enabled(name);
    if (index == nullptr) return std::nullopt;
    return index->id();
  }

 private:
  const indexing::IndexRegistry& registry_;
};

// A transaction's index cache as the write log brings it forward.
class CacheForward final : public database::IndexCache {
 public:
  explicit CacheForward(indexing::DatabaseIndexSnapshotCache& cache) : cache_(cache) {}
  bool is_index_tracked(const common::types::IndexId& id) const override {
    return cache_.is_index_tracked(id);
  }
  bool apply_write(sync_types::Timestamp ts, const common::types::IndexId& id, bool is_by_id,
                   const common::document_index_keys::DatabaseIndexWrite& write) override {
    return cache_.apply_write(ts, id, is_by_id, write);
  }

 private:
  indexing::DatabaseIndexSnapshotCache& cache_;
};

}  // namespace

// ---- The scan ---------------------------------------------------------------------------------

struct DueJobStream::State {
  using Query = database::SystemQuery<ScheduledJobsTable>;
  struct Key {
    sync_types::Timestamp next_ts;
    value::TableNamespace ns;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    DueJob job;
    std::shared_ptr<Query> query;
  };
  explicit State(database::Transaction& t) : tx(t) {}
  database::Transaction& tx;
  bool started = false;
  bool finished = false;
  std::map<Key, Entry> merge;
  std::optional<std::pair<value::TableNamespace, std::shared_ptr<Query>>> pending;

  runtime::Future<void> advance(value::TableNamespace ns, std::shared_ptr<Query> query) {
    quorva::metrics::StatusTimer timer = metrics::query_scheduled_jobs_timer();
    Query::Page page = co_await query->next_page(1);
    timer.finish();
    if (page.records.empty()) co_return;
    const auto& row = page.records.front();
    if (!row->value().next_ts) {
      throw errors::Error(
          fmt::format("Could not get next_ts to run scheduled job {}", row->id().display()));
    }
    Key key{*row->value().next_ts, ns};
    DueJob job{row->id(), row->value()};
    merge.insert_or_assign(std::move(key), Entry{std::move(job), std::move(query)});
  }
};

DueJobStream::DueJobStream(database::Transaction& tx) : state_(std::make_unique<State>(tx)) {}
DueJobStream::DueJobStream(DueJobStream&&) noexcept = default;
DueJobStream::~DueJobStream() = default;

runtime::Future<std::optional<DueJob>> DueJobStream::next() {
  State& s = *state_;
  if (s.finished) co_return std::nullopt;
  try {
    if (!s.started) {
      s.started = true;
      s.tx.take_table_mapping_dep();
      std::vector<value::TableNamespace> namespaces =
          s.tx.table_mapping().namespaces_for_name(ScheduledJobsTable::table_name());
      for (const value::TableNamespace& ns : namespaces) {
        auto query = std::make_shared<State::Query>(
            database::query_system(s.tx, ns, model::scheduled_jobs::SCHEDULED_JOBS_INDEX())
                .range(database::SystemQueryBound::excluded({value::QuorvaValue::null()}),
                       database::SystemQueryBound::unbounded())
                .build());
        co_await s.advance(ns, std::move(query));
      }
    } else if (s.pending) {
      auto [ns, query] = std::move(*s.pending);
      s.pending.reset();
      co_await s.advance(std::move(ns), std::move(query));
    }
  } catch (...) {
    s.finished = true;
    s.merge.clear();
    throw;
  }
  if (s.merge.empty()) {
    s.finished = true;
    co_return std::nullopt;
  }
  auto first = s.merge.begin();
  value::TableNamespace ns = first->first.ns;
  State::Entry entry = std::move(first->second);
  s.merge.erase(first);
  s.pending.emplace(std::move(ns), std::move(entry.query));
  co_return std::move(entry.job);
}

// ---- The executor -------------------------------------------------------------------------------

size_t execution_parallelism() {
  static const size_t p = [] {
    const size_t knob = *common::knobs::SCHEDULED_JOB_EXECUTION_PARALLELISM;
    if (knob > 0) return knob;
    log::warn(kTarget,
              "SCHEDULED_JOB_EXECUTION_PARALLELISM is 0: job executors run one job at a time");
    return size_t{1};
  }();
  return p;
}

ScheduledJobExecutor::ScheduledJobExecutor(runtime::RuntimePtr runtime, std::string instance_name,
                                           database::Database database, ExecuteJob execute_job,
                                           LogJobStats log_stats)
    : ScheduledJobExecutor(std::move(runtime), std::move(instance_name), std::move(database),
                           std::move(execute_job), std::move(log_stats),
                           runtime::bounded_channel<value::ResolvedDocumentId>(
                               execution_parallelism())) {}

ScheduledJobExecutor::ScheduledJobExecutor(
    runtime::RuntimePtr runtime, std::string instance_name, database::Database database,
    ExecuteJob execute_job, LogJobStats log_stats,
    std::pair<runtime::BoundedSender<value::ResolvedDocumentId>,
              runtime::BoundedReceiver<value::ResolvedDocumentId>>
        channel)
    : runtime_(std::move(runtime)),
      instance_name_(std::move(instance_name)),
      database_(std::move(database)),
      execute_job_(std::move(execute_job)),
      log_stats_(std::move(log_stats)),
      parallelism_(execution_parallelism()),
      job_done_tx_(std::move(channel.first)),
      job_done_rx_(std::move(channel.second)),
      next_job_ready_time_(std::nullopt),
      last_stats_next_job_time_(runtime::SystemTime{}),
      last_stats_time_(runtime_->system_time()),
      backoff_(millis(*common::knobs::SCHEDULED_JOB_INITIAL_BACKOFF),
               secs(*common::knobs::SCHEDULED_JOB_MAX_BACKOFF)) {}

runtime::Future<void> ScheduledJobExecutor::run() {
  log::info(kTarget, "Starting scheduled job executor");
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await run_once();
      backoff_.reset();
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (!failure) continue;
    metrics::log_scheduled_job_executor_error();
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const sync_types::Duration delay = backoff_.fail(*rng);
    log::error(kTarget, "Scheduled job executor failed, sleeping {}",
               runtime::format_duration_short(delay.to_chrono()));
    co_await errors::report_error(*failure);
    co_await runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<void> ScheduledJobExecutor::run_once() {
  quorva::metrics::Timer pass_timer = metrics::run_scheduled_jobs_loop();
  ++passes_;
  database::Transaction tx = co_await begin_pass();
  auto state = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  if (!state->value().is_running()) {
    next_job_ready_time_.reset();
  } else if (running_job_ids_.size() < parallelism_) {
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    common::tracing::Span span = common::tracing::get_sampled_span(
        instance_name_, "scheduler/query_and_start_jobs", *rng);
    next_job_ready_time_ = co_await query_and_start_jobs(tx);
  }

  const runtime::SystemTime now = runtime_->system_time();
  std::optional<runtime::SystemTime> next;
  if (next_job_ready_time_) next = next_job_ready_time_->to_system_time();
  const uint64_t running = running_job_ids_.size();
  metrics::log_running_jobs(running);

  // Statistics: on every move of the next job time by 30 s or more, and every 30 s while a due
  // job waits.
  bool changed = false;
  if (last_stats_next_job_time_.has_value() != next.has_value()) {
    changed = true;
  } else if (next) {
    changed = abs_diff(*last_stats_next_job_time_, *next) >= kStatsInterval;
  }
  const bool waiting_due = next && *next <= now && now - last_stats_time_ >= kStatsInterval;
  if (changed || waiting_due) {
    metrics::log_num_running_jobs(running);
    runtime::Duration lag{0};
    if (next && *next <= now) lag = std::chrono::duration_cast<runtime::Duration>(now - *next);
    metrics::log_scheduled_job_execution_lag(lag);
    metrics::log_scheduled_job_backlog(lag);
    if (log_stats_) log_stats_(next, now, running);
    last_stats_next_job_time_ = next;
    last_stats_time_ = now;
  }

  // A next job that is due already (its time equal to now included) waits for a slot: a zero
  // timer would only start a pass that skips the scan and sets the same timer again.
  std::optional<runtime::Duration> timer;
  if (next) {
    timer = *next > now ? std::chrono::duration_cast<runtime::Duration>(*next - now) : kDueJobWait;
  }
  database::TokenAndIndexCache out = std::move(tx).into_token_and_index_cache();
  index_cache_.emplace(std::move(out.cache), out.begin_timestamp.ts());
  co_await wait_for_wake(std::move(out.token), timer);
}

runtime::Future<database::Transaction> ScheduledJobExecutor::begin_pass() {
  std::optional<std::pair<indexing::DatabaseIndexSnapshotCache, sync_types::Timestamp>> kept =
      std::move(index_cache_);
  index_cache_.reset();
  if (kept) {
    auto [ts, snapshot] = database_.latest_ts_and_snapshot();
    if (kept->second < ts.ts()) {
      RegistryLookup lookup(snapshot.index_registry);
      CacheForward forward(kept->first);
      if (!database_.log_reader().fast_forward_index_cache(lookup, forward, kept->second.succ(),
                                                           ts.ts())) {
        kept.reset();
      }
    } else if (ts.ts() < kept->second) {
      kept.reset();
    }
    if (kept) {
      co_return co_await database_.begin_with_repeatable_ts(
          common::identity::Identity::unknown(), ts, database::UsageStatsTracker::make(),
          std::move(kept->first));
    }
  }
  co_return co_await database_.begin(common::identity::Identity::unknown());
}

runtime::Future<void> ScheduledJobExecutor::drop_index_cache_later() {
  co_await runtime_->wait(*common::knobs::MAX_TRANSACTION_WINDOW);
  index_cache_.reset();
  std::shared_ptr<runtime::AsyncEvent> never = runtime::AsyncEvent::make();
  co_await never->wait();
}

runtime::Future<std::optional<sync_types::Timestamp>> ScheduledJobExecutor::query_and_start_jobs(
    database::Transaction& tx) {
  const sync_types::Timestamp now = sync_types::Timestamp::from_system_time(runtime_->system_time());
  DueJobStream stream(tx);
  for (;;) {
    std::optional<DueJob> item = co_await stream.next();
    if (!item) break;
    if (running_job_ids_.contains(item->id)) continue;
    if (!item->job.next_ts) throw errors::Error("Could not get next_ts to run scheduled job at");
    const sync_types::Timestamp next_ts = *item->job.next_ts;
    if (next_ts > now) co_return next_ts;
    if (running_job_ids_.size() >= parallelism_) co_return next_ts;
    const value::ResolvedDocumentId id = item->id;
    start_job(std::move(*item));
    running_job_ids_.insert(id);
  }
  co_return std::nullopt;
}

void ScheduledJobExecutor::start_job(DueJob job) {
  std::unique_ptr<runtime::Rng> rng = runtime_->rng();
  // The span covers the start only: the job's own work is traced by the runs it makes.
  common::tracing::Span span =
      common::tracing::get_sampled_span(instance_name_, "scheduler/execute_job", *rng);
  runtime_->spawn_background(runtime::task_names::kSpawnScheduledJob,
                             job_task(execute_job_, std::move(job.job), job.id, job_done_tx_));
}

runtime::Future<void> ScheduledJobExecutor::wait_for_wake(database::Token token,
                                                           std::optional<runtime::Duration> timer) {
  std::shared_ptr<runtime::AsyncEvent> results = job_done_rx_.ready_event();
  runtime::Future<void> invalidation = first_of_both(
      wait_for_invalidation(runtime_, database_, std::move(token)), drop_index_cache_later());
  runtime::Future<void> others =
      timer ? first_of_both(runtime_->wait(*timer), std::move(invalidation)) : std::move(invalidation);
  (void)co_await runtime::first_of(scheduled_jobs::wait_for_event(results), std::move(others));
  // The results come first whatever woke the wait: every id waiting now, at most P.
  for (size_t i = 0; i < parallelism_; ++i) {
    std::optional<value::ResolvedDocumentId> id = job_done_rx_.try_recv();
    if (!id) break;
    running_job_ids_.erase(*id);
  }
  if (job_done_rx_.is_finished()) {
    throw errors::Error("Job results channel closed, this is unexpected!");
  }
}

}  // namespace quorva::application::scheduled_jobs
