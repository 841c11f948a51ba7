#include "application/table_summary_worker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <bit>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "application/metrics.h"
#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "database/table_summary/table_summary.h"

namespace quorva::application {

namespace knobs = common::knobs;
namespace ts = database::table_summary;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "application::table_summary_worker";
constexpr runtime::Duration kIteration = std::chrono::seconds(10);

struct LastCheckpoint {
  uint64_t commits = 0;
  runtime::UnixTimestamp time;
};

struct Worker {
  runtime::RuntimePtr runtime;
  database::Database database;
  common::persistence::PersistencePtr persistence;
  runtime::ShutdownSignal shutdown;
  runtime::OneShotReceiver<std::monostate> stop;

  std::optional<LastCheckpoint> last_checkpoint;
  bool bootstrapped = false;
  runtime::Duration max_age{};

  bool checkpoint_due(uint64_t commits, runtime::UnixTimestamp now) const {
    if (!bootstrapped || !last_checkpoint.has_value()) return true;
    const uint64_t commits_since = commits - last_checkpoint->commits;
    const runtime::Duration age =
        now.checked_sub(last_checkpoint->time).value_or(runtime::Duration::zero());
    return (commits_since != 0 && age >= std::chrono::duration_cast<runtime::Duration>(
                                             knobs::TABLE_SUMMARY_MAX_STALENESS.get())) ||
           commits_since >= *knobs::DATABASE_WORKERS_MIN_COMMITS || age >= max_age;
  }

  runtime::Future<void> checkpoint_table_summaries(uint64_t commits, runtime::UnixTimestamp now) {
    metrics::log_table_summary_checkpoint(!bootstrapped);
    ts::TableSummarySnapshot snapshot =
        co_await database.table_summaries_at(database.now_ts_for_reads());
    co_await ts::TableSummaryWriter::checkpoint(*persistence, snapshot);
    database.publish_table_shapes(
        std::make_shared<const ts::TableShapes>(ts::TableShapes::from(snapshot)));
    if (!bootstrapped) {
      const double lag = (static_cast<double>(database.now_ts_for_reads().ts().nanos()) -
                          static_cast<double>(snapshot.ts.nanos())) /
                         1e9;
      const double threshold =
          static_cast<double>(knobs::TABLE_SUMMARY_BOOTSTRAP_RECENT_THRESHOLD.get().count());
      if (lag < threshold) {
        log::info(kTarget, "Finishing table summary bootstrap");
        co_await database.finish_table_summary_bootstrap();
        bootstrapped = true;
        log::info(kTarget, "Table summary bootstrap finished");
      }
    }
    last_checkpoint = LastCheckpoint{commits, now};
    max_age = TableSummaryWorker::jittered_max_age(*runtime);
  }

  // Waits one iteration; true when asked to stop (a message, or the sender gone).
  runtime::Future<bool> wait_or_stop() {
    if (stop.ready()) co_return true;
    auto stopped = [](runtime::OneShotReceiver<std::monostate>& rx) -> runtime::Future<void> {
      co_await rx.recv();
    };
    const size_t first = co_await runtime::first_of(runtime->wait(kIteration), stopped(stop));
    co_return first == 1;
  }

  runtime::Future<void> go() {
    log::info(kTarget, "Starting background table summary worker");
    std::optional<quorva::metrics::StatusTimer> bootstrap_timer(
        metrics::table_summary_bootstrap_timer());
    max_age = TableSummaryWorker::jittered_max_age(*runtime);
    for (;;) {
      std::optional<Error> failure;
      {
        metrics::AppWorkerStatus status = metrics::log_worker_starting("TableSummaryWorker");
        const uint64_t commits = database.commit_count();
        const runtime::UnixTimestamp now = runtime->unix_timestamp();
        if (checkpoint_due(commits, now)) {
          try {
            co_await checkpoint_table_summaries(commits, now);
          } catch (const boost::system::system_error&) {
            throw;
          } catch (...) {
            failure.emplace(errors::current_exception_as_error());
          }
        }
      }
      if (bootstrapped && bootstrap_timer.has_value()) {
        bootstrap_timer->finish();
        bootstrap_timer.reset();
      }
      if (failure.has_value()) {
        co_await errors::report_error(*failure);
        if (failure->is<errors::LeaseLostError>()) {
          shutdown.signal(
              errors::lease_lost_error().context("Failed to write table summary checkpoint"));
        }
      }
      if (co_await wait_or_stop()) {
        log::info(kTarget, "Shutting down table summary worker...");
        co_return;
      }
    }
  }
};

runtime::Future<void> run(std::shared_ptr<Worker> worker) { co_await worker->go(); }

}  // namespace

runtime::Duration TableSummaryWorker::jittered_max_age(runtime::Runtime& rt) {
  const auto base_d = knobs::TABLE_SUMMARY_MAX_CHECKPOINT_AGE.get();
  const float base = static_cast<float>(base_d.count());
  const float spread = std::min(*knobs::TABLE_SUMMARY_AGE_JITTER_SECONDS, base / 2.0f);
  // A float in [1, 2) from the top 23 random bits as its mantissa, then [0, 1), then [-1, 1).
  const uint32_t bits = (rt.rng()->next_u32() >> 9) | 0x3f800000u;
  float unit;
  std::memcpy(&unit, &bits, sizeof unit);
  const float u = 2.0f * (unit - 1.0f) - 1.0f;
  const float seconds = base + spread * u;
  if (!(seconds > 0.0f)) return runtime::Duration::zero();
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

TableSummaryClient TableSummaryWorker::start(runtime::RuntimePtr runtime,
                                             database::Database database,
                                             common::persistence::PersistencePtr persistence,
                                             runtime::ShutdownSignal shutdown) {
  auto [tx, rx] = runtime::oneshot<std::monostate>();
  auto worker = std::make_shared<Worker>(
      Worker{runtime, std::move(database), std::move(persistence), std::move(shutdown),
             std::move(rx), std::nullopt, false, runtime::Duration{}});
  std::unique_ptr<runtime::SpawnHandle> handle =
      runtime->spawn(runtime::task_names::kTableSummaryWorker, run(std::move(worker)));
  auto inner = std::make_shared<std::pair<std::mutex, std::optional<TableSummaryClient::Inner>>>();
  inner->second.emplace(TableSummaryClient::Inner{std::move(handle), std::move(tx)});
  return TableSummaryClient(std::move(inner));
}

runtime::Future<void> TableSummaryClient::shutdown() const {
  std::optional<Inner> inner;
  {
    std::lock_guard lock(inner_->first);
    inner.swap(inner_->second);
  }
  if (!inner.has_value()) co_return;
  inner->stop.send(std::monostate{});
  try {
    co_await inner->handle->join();
  } catch (const Error&) {
    // Stopped before it finished its iteration.
  }
}

}  // namespace quorva::application
