#include "usage_limits/worker.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/backend_state/backend_state.h"
#include "model/deployment_audit_log/events.h"
#include "model/usage_limits/usage_limits.h"

namespace quorva::usage_limits {

namespace {

constexpr std::string_view kTarget = "usage_limits";
constexpr uint64_t kPrimingPageSize = 100;

using model::backend_state::UsageLimitStopState;
using model::deployment_audit_log::DeploymentAuditLogEvent;
namespace audit_events = model::deployment_audit_log::audit_events;

uint64_t millis_since_epoch(runtime::SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

std::vector<events::log_streaming::LogEvent> log_events_at(
    const std::vector<DeploymentAuditLogEvent>& events, sync_types::Timestamp ts) {
  constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  std::vector<events::log_streaming::LogEvent> out;
  out.reserve(events.size());
  for (const DeploymentAuditLogEvent& e : events) {
    out.push_back(e.to_log_event(ts.nanos() / kNanosPerSecond,
                                 static_cast<uint32_t>(ts.nanos() % kNanosPerSecond)));
  }
  return out;
}

}  // namespace

UsageLimitWorker::UsageLimitWorker(runtime::RuntimePtr runtime, database::Database database,
                                   events::LogSenderPtr log_sender,
                                   std::shared_ptr<UsageLimitNotifier> notifier,
                                   std::shared_ptr<UsageMeter> meter)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      log_sender_(std::move(log_sender)),
      notifier_(std::move(notifier)),
      meter_(std::move(meter)),
      backoff_(sync_types::Duration::from_secs(1), sync_types::Duration::from_secs(60)) {}

std::unique_ptr<runtime::SpawnHandle> UsageLimitWorker::start(
    runtime::RuntimePtr runtime, database::Database database, events::LogSenderPtr log_sender,
    std::shared_ptr<UsageLimitNotifier> notifier, std::shared_ptr<UsageMeter> meter) {
  auto worker = std::make_shared<UsageLimitWorker>(runtime, std::move(database),
                                                   std::move(log_sender), std::move(notifier),
                                                   std::move(meter));
  return runtime->spawn(runtime::task_names::kUsageLimitWorker,
                        [worker]() -> runtime::Future<void> { co_await worker->go(); });
}

runtime::Future<void> UsageLimitWorker::go() {
  log::info(kTarget, "Starting UsageLimitWorker");
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await run();
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: the task is being stopped
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure) {
      backoff_.reset();
      continue;
    }
    co_await errors::report_error(*failure);
    auto rng = runtime_->rng();
    const sync_types::Duration delay = backoff_.fail(*rng);
    co_await runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<database::Token> UsageLimitWorker::refresh_limits() {
  database::Transaction tx = co_await database_.begin_system();
  using model::usage_limits::UsageLimitsTable;
  std::vector<database::SystemRecordPtr<UsageLimitsTable>> rows =
      co_await database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<UsageLimitsTable>::by_id())
          .all();
  database::Token token = std::move(tx).into_token();
  std::vector<UsageLimitRow> configs;
  configs.reserve(rows.size());
  std::map<std::string, UsageReportingWatermark> kept;
  for (const auto& row : rows) {
    const std::string id = row->id().developer_id.encode();
    if (auto it = reported_.find(id); it != reported_.end()) kept.emplace(id, it->second);
    configs.emplace_back(row->id(), row->value());
  }
  reported_ = std::move(kept);
  meter_->refresh_configs(std::move(configs));
  co_return token;
}

runtime::Future<void> UsageLimitWorker::run() {
  database::Token token = co_await refresh_limits();
  runtime::JoinHandle<std::optional<sync_types::Timestamp>> invalidation =
      runtime::executor_spawn<std::optional<sync_types::Timestamp>>(
          runtime::task_names::kUsageLimitWorker,
          database_.subscribe_and_wait_for_invalidation(std::move(token)));
  struct AbortInvalidation {
    runtime::JoinHandle<std::optional<sync_types::Timestamp>>* h;
    ~AbortInvalidation() { h->abort(); }
  } abort_invalidation{&invalidation};

  const runtime::Duration interval = *common::knobs::USAGE_LIMIT_EVALUATE_INTERVAL;
  for (;;) {
    co_await evaluate_once();
    if (!invalidation.is_finished()) {
      using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
      std::shared_ptr<runtime::AsyncEvent> done = invalidation.shared()->done;
      co_await (runtime_->wait(interval) || done->wait());
    }
    // A change of the limits takes precedence over the next evaluation.
    if (invalidation.is_finished()) {
      (void)co_await invalidation.join();
      co_return;
    }
  }
}

bool UsageLimitWorker::is_reported(const ExceededUsageLimit& e) const {
  auto it = reported_.find(e.id.developer_id.encode());
  if (it == reported_.end()) return false;
  const UsageReportingWatermark& w = it->second;
  if (e.window_start > w.window_start) return false;
  if (e.window_start == w.window_start && e.config.limit > w.limit) return false;
  return true;
}

void UsageLimitWorker::mark_reported(const std::string& id, runtime::SystemTime window_start,
                                     uint64_t limit) {
  auto [it, inserted] = reported_.try_emplace(id, UsageReportingWatermark{window_start, limit});
  if (inserted) return;
  UsageReportingWatermark& w = it->second;
  if (window_start == w.window_start) {
    w.limit = std::max(w.limit, limit);
  } else if (window_start > w.window_start) {
    w = UsageReportingWatermark{window_start, limit};
  }
}

runtime::Future<void> UsageLimitWorker::prime_reported(runtime::SystemTime now) {
  const uint64_t from = millis_since_epoch(window_range(UsageLimitWindow::Month, now).first);
  std::optional<common::query::Cursor> cursor;
  for (;;) {
    database::Transaction tx = co_await database_.begin_system();
    model::deployment_audit_log::DeploymentAuditLogPage page =
        co_await model::deployment_audit_log::DeploymentAuditLogModel(tx).list_events_from_time(
            from, model::deployment_audit_log::DeploymentAuditLogEventKind::UsageLimitExceeded,
            kPrimingPageSize, cursor);
    for (const auto& entry : page.entries) {
      const auto* exceeded = std::get_if<audit_events::UsageLimitExceeded>(&entry.event.payload);
      if (exceeded == nullptr) continue;
      std::string id;
      try {
        id = value::DeveloperDocumentId::from_str(exceeded->id).encode();
      } catch (const errors::Error&) {
        continue;  // not a document id: nothing to restore
      }
      const runtime::SystemTime created{std::chrono::milliseconds(entry.create_time)};
      const auto [start, end] = window_range(exceeded->config.window, created);
      mark_reported(id, start, exceeded->config.limit);
    }
    if (!page.cursor) break;
    cursor = std::move(page.cursor);
  }
}

runtime::Future<void> UsageLimitWorker::evaluate_once() {
  co_await evaluate_at(runtime_->system_time());
}

runtime::Future<void> UsageLimitWorker::evaluate_at(runtime::SystemTime now) {
  UsageMeter::Evaluation evaluation = meter_->evaluate(now);

  std::vector<ExceededUsageLimit> to_report;
  for (ExceededUsageLimit& e : evaluation.exceeded) {
    if (!is_reported(e)) to_report.push_back(std::move(e));
  }
  if (!to_report.empty() && !primed_) {
    co_await prime_reported(now);
    primed_ = true;
    std::erase_if(to_report, [this](const ExceededUsageLimit& e) { return is_reported(e); });
  }

  database::Transaction tx = co_await database_.begin_system();
  const UsageLimitStopState desired =
      evaluation.any_disable ? UsageLimitStopState::Disabled : UsageLimitStopState::None;
  std::optional<UsageLimitStopState> previous =
      co_await model::backend_state::BackendStateModel(tx).set_usage_limit_stop_state(desired);

  std::vector<DeploymentAuditLogEvent> events;
  for (const ExceededUsageLimit& e : to_report) {
    events.push_back(DeploymentAuditLogEvent{
        audit_events::UsageLimitExceeded{e.id.developer_id.encode(), e.config}});
  }
  if (previous) {
    if (desired == UsageLimitStopState::Disabled) {
      log::warn(kTarget, "Usage limit exceeded: deployment disabled");
    } else {
      log::info(kTarget, "Usage back under all limits: deployment re-enabled");
    }
    events.push_back(
        DeploymentAuditLogEvent{audit_events::ChangeUsageLimitStopState{*previous, desired}});
  }
  if (events.empty()) co_return;

  {
    std::vector<DeploymentAuditLogEvent> copy = events;
    (void)co_await model::deployment_audit_log::DeploymentAuditLogModel(tx)
        .insert_with_member_override(std::move(copy), std::nullopt, model::deployment_audit_log::RequestMetadata{});
  }
  const sync_types::Timestamp ts =
      co_await database_.commit_with_write_source(std::move(tx), "usage_limit_enforcement");

  for (const ExceededUsageLimit& e : to_report) {
    mark_reported(e.id.developer_id.encode(), e.window_start, e.config.limit);
  }
  if (!to_report.empty()) {
    std::vector<UsageLimitNotification> notifications;
    notifications.reserve(to_report.size());
    for (const ExceededUsageLimit& e : to_report) {
      notifications.push_back(UsageLimitNotification{
          e.config.metric, e.config.window, e.config.limit_type, e.config.limit,
          window_range(e.config.window, now).second});
    }
    notifier_->notify_exceeded(std::move(notifications));
  }
  log_sender_->send_logs(log_events_at(events, ts));
}

}  // namespace quorva::usage_limits
