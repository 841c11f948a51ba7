// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/posthog_logs.h"

#include <array>

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/posthog.h"
#include "log_streaming/sinks/spawn_sink.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::posthog_logs";
constexpr uint64_t kAttempts = 6;

namespace ls = events::log_streaming;

// The sink's own kind names: the audit log and storage bandwidth kinds differ from their topics.
constexpr std::array<std::string_view, 12> kKindNames = {
    "verification",          "console",           "function_execution", "exception",
    "deployment_audit_log",  "scheduler_stats",   "scheduled_job_lag",  "current_storage_usage",
    "concurrency_stats",     "storage_bandwidth", "log_stream_egress",  "custom_audit",
};

std::pair<std::string_view, uint64_t> severity(const LogEvent& event) {
  if (const auto* console = std::get_if<ls::Console>(&event.payload)) {
    switch (console->log_line.level) {
      case events::log_lines::LogLevel::Debug:
        return {"DEBUG", 5};
      case events::log_lines::LogLevel::Error:
        return {"ERROR", 17};
      case events::log_lines::LogLevel::Warn:
        return {"WARN", 13};
      case events::log_lines::LogLevel::Info:
      case events::log_lines::LogLevel::Log:
        return {"INFO", 9};
    }
  }
  if (const auto* run = std::get_if<ls::FunctionExecution>(&event.payload)) {
    if (run->error) return {"ERROR", 17};
  }
  return {"INFO", 9};
}

void attribute(json::Writer& w, std::string_view key, std::string_view value) {
  w.begin_object().key("key").string(key);
  w.key("value").begin_object().key("stringValue").string(value).end_object();
  w.end_object();
}

}  // namespace

std::string log_event_to_otlp_record(const LogEvent& event) {
  // Whole milliseconds times 10^6, written in decimal: the milliseconds followed by six zeros
  // (a product that may pass 64 bits, so it is never computed as a number).
  const uint64_t ms = event.timestamp.as_ms_since_epoch();
  const std::string nano_text = ms == 0 ? std::string("0") : std::to_string(ms) + "000000";
  const auto [severity_text, severity_number] = severity(event);
  const std::string body = json::to_string(json::Value(event.to_json_map(LogEventFormatVersion::V2)));

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("timeUnixNano").string(nano_text);
  w.key("severityText").string(severity_text);
  w.key("severityNumber").uint64(severity_number);
  w.key("body").begin_object().key("stringValue").string(body).end_object();
  w.key("attributes").begin_array();
  attribute(w, "quorva.topic", kKindNames[event.payload.index()]);
  const ls::FunctionEventSource* source = nullptr;
  if (const auto* console = std::get_if<ls::Console>(&event.payload)) source = &console->source;
  if (const auto* run = std::get_if<ls::FunctionExecution>(&event.payload)) source = &run->source;
  if (source != nullptr) {
    attribute(w, "quorva.function.path", source->udf_path);
    attribute(w, "quorva.function.type", common::functions::snake_case_name(source->udf_type));
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string build_resource_attributes(const std::string& service_name,
                                      const LoggingDeploymentMetadata& deployment) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  attribute(w, "service.name", service_name);
  attribute(w, "quorva.deployment.name", deployment.deployment_name);
  if (deployment.deployment_type) {
    attribute(w, "quorva.deployment.type", common::types::display(*deployment.deployment_type));
  }
  if (deployment.deployment_region) {
    attribute(w, "quorva.deployment.region", *deployment.deployment_region);
  }
  w.end_array();
  return out;
}

PostHogLogsSink::PostHogLogsSink(runtime::RuntimePtr runtime, url::Url endpoint,
                                 std::string api_key, std::string service_name, SinkFilter filter,
                                 common::http::FetchClientPtr fetch_client,
                                 runtime::BoundedReceiver<LogEventBatch> events,
                                 std::shared_ptr<SharedDeploymentMetadata> deployment,
                                 std::shared_ptr<std::atomic<uint64_t>> egress_bytes)
    : runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      service_name_(std::move(service_name)),
      filter_(std::move(filter)),
      fetch_client_(std::move(fetch_client)),
      events_(std::move(events)),
      deployment_(std::move(deployment)),
      egress_bytes_(std::move(egress_bytes)),
      backoff_(sync_types::Duration::from_millis(500), sync_types::Duration::from_secs(60)),
      failure_reporter_(SinkType::PostHogLogs) {}

runtime::Future<LogSinkClient> PostHogLogsSink::start(
    runtime::RuntimePtr runtime, model::log_sinks::PostHogLogsConfig config,
    std::string default_host, common::http::FetchClientPtr fetch_client,
    std::shared_ptr<SharedDeploymentMetadata> deployment,
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify) {
  log::info(kTarget, "Starting PostHogLogsSink");
  if (!fetch_client) throw errors::Error("no outbound HTTP client for the PostHog sink");
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  std::string service_name =
      config.service_name ? *config.service_name : deployment->get().deployment_name;
  url::Url endpoint = posthog_url(config.host.value_or(default_host), kPostHogLogsPath);
  SinkFilter filter = SinkFilter::for_version(LogEventFormatVersion::V2, config.topics);
  auto sink = std::make_shared<PostHogLogsSink>(
      runtime, std::move(endpoint), std::move(config.api_key), std::move(service_name),
      std::move(filter), std::move(fetch_client), std::move(receiver), std::move(deployment),
      std::move(egress_bytes));
  if (verify) {
    co_await sink->verify_creds();
    log::info(kTarget, "PostHogLogsSink verified!");
  }
  co_return spawn_sink(*runtime, runtime::task_names::kPosthogLogsSink, std::move(sink),
                       std::move(sender));
}

runtime::Future<void> PostHogLogsSink::verify_creds() {
  co_await verify_posthog_token(*fetch_client_, endpoint_, api_key_);
}

runtime::Future<void> PostHogLogsSink::go() {
  co_await run_batch_loop(events_, BatchLoop{.target = kTarget,
                                             .sink_name = "PostHogLogsSink",
                                             .batch_size = kPostHogLogsBatchSize,
                                             .filter = &filter_,
                                             .process = [this](LogEventBatch batch) {
                                               return process_events(std::move(batch));
                                             },
                                             .reporter = &failure_reporter_,
                                             .backoff = &backoff_});
}

runtime::Future<void> PostHogLogsSink::process_events(LogEventBatch batch) {
  const bool has_non_egress = batch_has_non_egress_events(batch);
  metrics::posthog_logs_sink_logs_received(batch.size());
  std::string records;
  size_t made = 0;
  for (const LogEventPtr& event : batch) {
    std::string record;
    try {
      record = log_event_to_otlp_record(*event);
    } catch (const errors::Error& e) {
      log::warn(kTarget, "Failed to convert log to OTLP record: {}", e.chain());
      continue;
    }
    if (made > 0) records.push_back(',');
    records += record;
    ++made;
  }
  if (made == 0) {
    throw errors::Error("Skipping an entire batch due to logs that failed to be serialized");
  }
  const std::string resource = build_resource_attributes(service_name_, deployment_->get());
  std::string body = R"({"resourceLogs":[{"resource":{"attributes":)" + resource +
                     R"(},"scopeLogs":[{"scope":{"name":"quorva"},"logRecords":[)" + records +
                     "]}]}]}";
  co_await send_batch(std::move(body), has_non_egress);
  metrics::posthog_logs_sink_logs_sent(made);
}

runtime::Future<void> PostHogLogsSink::send_batch(std::string body, bool has_non_egress_events) {
  // Named, not a temporary of the awaited call: g++ 12 mis-copies those.
  JsonDelivery delivery{
      .url = endpoint_.href(),
      .headers = {{"Authorization", "Bearer " + api_key_}},
      .attempts = kAttempts,
      .warn_retry = retry_warning(kTarget, "PostHog Logs"),
      .count_egress =
          has_non_egress_events
              ? egress_counter(metrics::posthog_logs_sink_network_egress_bytes, egress_bytes_)
              : nullptr};
  co_await post_json_with_retries(*runtime_, *fetch_client_, backoff_, std::move(body),
                                  std::move(delivery));
}

}  // namespace quorva::log_streaming
