// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/log_manager.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/knobs/knobs.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_names.h"
#include "database/usage_stats.h"
#include "errors/error_metadata.h"
#include "log_streaming/metrics.h"

namespace quorva::log_streaming {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "log_streaming::log_manager";
constexpr runtime::Duration kEgressReportPeriod = std::chrono::seconds(60);
constexpr std::string_view kEgressUsageName = "log_stream_payload";
// The restart backoff's maximum delay; a run of `listen` at least this long resets the backoff.
constexpr runtime::Duration kGoodRun = std::chrono::seconds(30);

void write_optional(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

json::Value optional_value(const std::optional<std::string>& v) {
  if (v) return json::Value(*v);
  return json::Value(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string SendLogBatchError::display() const {
  if (skipped_from_disconnect_) {
    return fmt::format("Dropped {}/{} logs due to overflow. Skipped {}/{} due to disconnect.",
                       dropped_, total_, *skipped_from_disconnect_, total_);
  }
  return fmt::format("Dropped {}/{} logs due to overflow.", dropped_, total_);
}

std::string SendLogBatchError::debug_string() const {
  return fmt::format(
      "SendLogBatchError {{ dropped: {}, total: {}, skipped_from_disconnect: {} }}", dropped_,
      total_,
      skipped_from_disconnect_ ? fmt::format("Some({})", *skipped_from_disconnect_) : "None");
}

json::Value LoggingDeploymentMetadata::to_json() const {
  json::Object o;
  o.push_back("deployment_name", json::Value(deployment_name));
  o.push_back("deployment_type", deployment_type ? common::types::to_json(*deployment_type)
                                                 : json::Value(nullptr));
  o.push_back("deployment_ref", optional_value(deployment_ref));
  o.push_back("project_name", optional_value(project_name));
  o.push_back("project_slug", optional_value(project_slug));
  o.push_back("deployment_region", optional_value(deployment_region));
  return json::Value(std::move(o));
}

void LoggingDeploymentMetadata::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("deployment_name").string(deployment_name);
  w.key("deployment_type");
  if (deployment_type) {
    w.string(common::types::display(*deployment_type));
  } else {
    w.null();
  }
  w.key("deployment_ref");
  write_optional(w, deployment_ref);
  w.key("project_name");
  write_optional(w, project_name);
  w.key("project_slug");
  write_optional(w, project_slug);
  w.key("deployment_region");
  write_optional(w, deployment_region);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------

void RunningSinks::insert_entry(SinkType kind, Entry entry,
                                std::optional<LogSinkClient>& replaced) {
  auto it = sinks_.find(kind);
  if (it != sinks_.end()) {
    replaced.emplace(std::move(it->second.client));
    it->second = std::move(entry);
  } else {
    sinks_.emplace(kind, std::move(entry));
    count_->fetch_add(1);
  }
}

void RunningSinks::insert(SinkType kind, LogSinkClient client) {
  // The replaced client is released after the lock: its task's abort runs outside it.
  std::optional<LogSinkClient> replaced;
  std::unique_lock lock(mu_);
  insert_entry(kind, Entry{std::move(client), std::nullopt}, replaced);
}

void RunningSinks::insert(SinkType kind, LogSinkClient client,
                          const value::DeveloperDocumentId& row, sync_types::Timestamp read_at) {
  std::optional<LogSinkClient> replaced;
  std::unique_lock lock(mu_);
  if (const std::shared_ptr<SigningSecret>& secret = client.signing_secret()) {
    // The secret the sink started with is as new as the row it was read from: a rotation that
    // reaches the sink late, committed before that read, must not bring an older secret back.
    secret->offer(secret->get(), read_at);
  }
  insert_entry(kind, Entry{std::move(client), row}, replaced);
}

void RunningSinks::remove(SinkType kind) {
  std::optional<LogSinkClient> removed;
  std::unique_lock lock(mu_);
  auto it = sinks_.find(kind);
  if (it == sinks_.end()) return;
  removed.emplace(std::move(it->second.client));
  sinks_.erase(it);
  count_->fetch_sub(1);
}

void RunningSinks::remove_for_row(SinkType kind, const value::DeveloperDocumentId& row) {
  std::optional<LogSinkClient> removed;
  std::unique_lock lock(mu_);
  auto it = sinks_.find(kind);
  if (it == sinks_.end() || (it->second.row && *it->second.row != row)) return;
  removed.emplace(std::move(it->second.client));
  sinks_.erase(it);
  count_->fetch_sub(1);
}

bool RunningSinks::contains(SinkType kind) const {
  std::shared_lock lock(mu_);
  return sinks_.contains(kind);
}

std::vector<SinkType> RunningSinks::kinds() const {
  std::shared_lock lock(mu_);
  std::vector<SinkType> out;
  for (const auto& [kind, entry] : sinks_) out.push_back(kind);
  return out;
}

void RunningSinks::rotate_secret(const value::DeveloperDocumentId& row, std::string secret,
                                 sync_types::Timestamp as_of) {
  std::shared_lock lock(mu_);
  for (auto& [kind, entry] : sinks_) {
    if (entry.row == row && entry.client.signing_secret()) {
      entry.client.signing_secret()->offer(std::move(secret), as_of);
      return;
    }
  }
}

std::vector<SinkType> RunningSinks::offer(const LogEventBatch& batch) {
  std::vector<SinkType> closed;
  std::shared_lock lock(mu_);
  for (auto& [kind, entry] : sinks_) {
    LogEventBatch copy = batch;
    switch (entry.client.try_send(copy)) {
      case runtime::TrySendStatus::Sent:
        break;
      case runtime::TrySendStatus::Full:
        log::info(kTarget, "Sink receive buffer full for {}, dropping logs.",
                  model::log_sinks::debug_name(kind));
        break;
      case runtime::TrySendStatus::Closed:
        closed.push_back(kind);
        break;
    }
  }
  return closed;
}

// ---------------------------------------------------------------------------------------------

void LogManagerClient::send_logs(std::vector<LogEvent> events) {
  if (running_sink_count_->load() == 0) return;
  const uint64_t total = events.size();
  if (total > 0) {
    std::vector<LogEventPtr> shared;
    shared.reserve(events.size());
    for (LogEvent& event : events) {
      shared.push_back(std::make_shared<const LogEvent>(std::move(event)));
    }
    // One lock and one wake for the lot; what finds no room stays with us.
    const size_t placed = sender_.try_send_some(shared.begin(), shared.end());
    if (placed < shared.size()) {
      const uint64_t rest = shared.size() - placed;
      if (sender_.is_closed()) {
        metrics::log_event_dropped_disconnected_error(rest);
        errors::Error error = errors::Error(SendLogBatchError(0, total, rest))
                                  .context(errors::ErrorMetadata::operational_internal_server_error());
        errors::report_error_sync(error);
        log::error(kTarget, "Log event(s) skipped from disconnect: {}",
                   error.find<SendLogBatchError>()->display());
      } else {
        quorva::metrics::log_counter(metrics::log_event_dropped_overflow_error_total(), rest);
      }
    }
  }
  quorva::metrics::log_counter(metrics::log_event_total(), total);
}

void LogManagerClient::rotate_webhook_secret(const value::DeveloperDocumentId& row,
                                             std::string secret, sync_types::Timestamp as_of) {
  if (std::shared_ptr<RunningSinks> sinks = running_sinks_.lock()) {
    sinks->rotate_secret(row, std::move(secret), as_of);
  }
}

std::unique_ptr<runtime::SpawnHandle> LogManagerClient::take_task() {
  std::lock_guard lock(task_mu_);
  return std::move(task_);
}

void LogManagerClient::shutdown() {
  std::unique_ptr<runtime::SpawnHandle> task = take_task();
  if (task) task->shutdown();
}

runtime::Future<void> LogManagerClient::shutdown_and_join() {
  std::unique_ptr<runtime::SpawnHandle> task = take_task();
  if (!task) co_return;
  task->shutdown();
  try {
    co_await task->join();
  } catch (const errors::Error& e) {
    const runtime::JoinError* join = e.find<runtime::JoinError>();
    if (join != nullptr && join->is_canceled()) co_return;
    throw;
  }
}

// ---------------------------------------------------------------------------------------------

LogManager::LogManager(LogManagerArgs args, runtime::BoundedReceiver<LogEventPtr> receiver,
                       runtime::BoundedSender<LogEventPtr> own_sender,
                       std::shared_ptr<RunningSinks> running_sinks,
                       std::shared_ptr<std::atomic<uint64_t>> egress_bytes,
                       std::shared_ptr<SharedDeploymentMetadata> metadata)
    : args_(std::move(args)),
      receiver_(std::move(receiver)),
      own_sender_(std::move(own_sender)),
      running_sinks_(std::move(running_sinks)),
      egress_bytes_(std::move(egress_bytes)),
      metadata_(std::move(metadata)),
      backoff_(sync_types::Duration::from_secs(1), sync_types::Duration::from_secs(30)) {}

namespace {

runtime::Future<void> run_manager(std::unique_ptr<LogManager> manager) { co_await manager->go(); }

}  // namespace

LogManager::Started LogManager::start_with_handles(LogManagerArgs args) {
  const size_t capacity = *common::knobs::LOG_MANAGER_EVENT_RECV_BUFFER_SIZE;
  if (capacity == 0) {
    throw errors::Error("LOG_MANAGER_EVENT_RECV_BUFFER_SIZE must be at least 1");
  }
  auto [sender, receiver] = runtime::bounded_channel<LogEventPtr>(capacity);
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  auto egress = std::make_shared<std::atomic<uint64_t>>(0);
  auto sinks = std::make_shared<RunningSinks>(count);
  auto metadata = std::make_shared<SharedDeploymentMetadata>(LoggingDeploymentMetadata{
      .deployment_name = args.deployment_name,
      .deployment_region = args.deployment_region,
  });
  runtime::RuntimePtr rt = args.runtime;
  auto manager = std::make_unique<LogManager>(std::move(args), std::move(receiver), sender, sinks,
                                              egress, metadata);
  std::unique_ptr<runtime::SpawnHandle> task =
      rt->spawn(runtime::task_names::kLogManager, run_manager(std::move(manager)));
  Started out;
  out.running_sinks = sinks;
  out.egress_bytes = egress;
  out.metadata = metadata;
  out.client = std::make_shared<LogManagerClient>(std::move(task), std::move(sender), count, sinks);
  return out;
}

std::shared_ptr<LogManagerClient> LogManager::start(LogManagerArgs args) {
  return start_with_handles(std::move(args)).client;
}

runtime::Future<void> LogManager::go() {
  log::info(kTarget, "Starting LogManager");
  for (;;) {
    log::info(kTarget, "Starting listening for logs");
    const runtime::Instant started = args_.runtime->monotonic_now();
    std::optional<errors::Error> failure;
    try {
      co_await listen();
      failure.emplace("log manager workers ended");
    } catch (const errors::Error& e) {
      failure.emplace(e);
    }
    // A run that outlasted the longest delay was no failure loop: the next failure starts the
    // delays from the bottom again instead of waiting up to 30 s for the rest of the process.
    if (args_.runtime->monotonic_now() - started >= kGoodRun) backoff_.reset();
    std::unique_ptr<runtime::Rng> rng = args_.runtime->rng();
    const runtime::Duration delay = backoff_.fail(*rng).to_chrono();
    log::error(kTarget, "LogManager failed, sleeping {}", runtime::format_duration_short(delay));
    co_await errors::report_error(*failure);
    co_await args_.runtime->wait(delay);
  }
}

runtime::Future<void> LogManager::listen() {
  auto ex = co_await asio::this_coro::executor;
  // The first to end cancels the other two; the order is the poll order of the workers.
  auto [order, startup_error, egress_error, listener_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, sink_startup_worker(), asio::deferred),
          asio::co_spawn(ex, egress_emission_worker(), asio::deferred),
          asio::co_spawn(ex, log_event_listener(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const std::exception_ptr ended[] = {startup_error, egress_error, listener_error};
  if (ended[order[0]]) std::rethrow_exception(ended[order[0]]);
  throw errors::Error("log manager worker ended");
}

namespace {

// Takes queued events into `buffer` until it holds `limit` or the queue is closed and empty.
runtime::Future<void> gather(runtime::BoundedReceiver<LogEventPtr>& receiver,
                             std::vector<LogEventPtr>& buffer, size_t limit) {
  for (;;) {
    while (buffer.size() < limit) {
      std::optional<LogEventPtr> event = receiver.try_recv();
      if (!event) break;
      buffer.push_back(std::move(*event));
    }
    if (buffer.size() >= limit) co_return;
    if (receiver.is_finished()) throw errors::Error("log manager receive channel closed");
    std::vector<std::shared_ptr<runtime::AsyncEvent>> ready;
    ready.push_back(receiver.ready_event());
    co_await runtime::AsyncEvent::wait_any(std::move(ready));
  }
}

}  // namespace

runtime::Future<void> LogManager::log_event_listener() {
  const size_t limit = *common::knobs::LOG_MANAGER_EVENT_RECV_BUFFER_SIZE;
  const runtime::Duration interval =
      std::chrono::milliseconds(*common::knobs::LOG_MANAGER_AGGREGATION_INTERVAL_MILLIS);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<LogEventPtr> buffer;
    // The timer counts from here; gathering ends it early once `limit` events are in.
    auto [order, timer_error, gather_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, args_.runtime->wait(interval), asio::deferred),
            asio::co_spawn(ex, gather(receiver_, buffer, limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && gather_error) std::rethrow_exception(gather_error);
    if (order[0] == 0 && timer_error) std::rethrow_exception(timer_error);
    if (!buffer.empty()) {
      metrics::log_manager_logs_received(buffer.size());
      route_event_batch(buffer);
    }
  }
}

void LogManager::route_event_batch(const LogEventBatch& batch) {
  std::vector<SinkType> closed = running_sinks_->offer(batch);
  if (closed.empty()) return;
  // A sink whose queue closed is gone: dropping its entry lets the others go on receiving and
  // lets the startup worker start it again.
  for (SinkType kind : closed) running_sinks_->remove(kind);
  throw errors::Error(fmt::format("Sink receive buffer for {} closed unexpectedly.",
                                  model::log_sinks::debug_name(closed.front())));
}

runtime::Future<void> LogManager::egress_emission_worker() {
  runtime::Runtime& rt = *args_.runtime;
  for (;;) {
    co_await rt.wait(kEgressReportPeriod);
    const uint64_t bytes = egress_bytes_->exchange(0);
    if (bytes == 0) continue;
    // A wall clock before the epoch gives no time stamp: the event is left out, the usage kept.
    if (std::optional<runtime::UnixTimestamp> now =
            runtime::UnixTimestamp::from_system_time(rt.system_time())) {
      LogEventPtr event = std::make_shared<const LogEvent>(
          LogEvent{*now, events::log_streaming::LogStreamEgress{bytes}});
      // Full or closed: only the report event is lost.
      (void)own_sender_.try_send(event);
    }
    if (!args_.usage_counter) continue;
    // The bytes as the fetch egress of the system job, like an action's fetches.
    std::shared_ptr<database::UsageStatsTracker> tracker = database::UsageStatsTracker::make();
    tracker->track_fetch_egress(std::string(kEgressUsageName), bytes);
    database::FunctionUsageStats stats = tracker->gather_user_stats();
    // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
    common::functions::UdfIdentifier job(
        common::functions::UdfIdentifier::SystemJob{std::string(kEgressUsageName)});
    common::execution_context::ExecutionId execution_id =
        common::execution_context::ExecutionId::new_id(rt);
    common::execution_context::RequestId request_id =
        common::execution_context::RequestId::new_id(rt);
    events::usage::CallType type = events::usage::CallType::LogStreamPayload{};
    co_await args_.usage_counter->track_call(std::move(job), std::move(execution_id),
                                             std::move(request_id), std::move(type),
                                             /*success=*/true, std::move(stats));
  }
}

}  // namespace quorva::log_streaming
