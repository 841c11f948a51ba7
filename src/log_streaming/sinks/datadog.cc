// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/datadog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/spawn_sink.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::datadog";
constexpr uint64_t kAttempts = 6;

}  // namespace

DatadogMetadata DatadogMetadata::make(const std::vector<std::string>& tags, std::string hostname,
                                      std::optional<std::string> service) {
  DatadogMetadata m;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) m.ddtags.push_back(',');
    m.ddtags += tags[i];
  }
  m.hostname = std::move(hostname);
  m.service = std::move(service);
  return m;
}

std::string datadog_event_text(const LogEvent& event, const DatadogMetadata& metadata,
                               LogEventFormatVersion version,
                               const LoggingDeploymentMetadata& deployment) {
  json::Object own = event.to_json_map(version);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ddsource").string("quorva");
  w.key("ddtags").string(metadata.ddtags);
  w.key("hostname").string(metadata.hostname);
  w.key("service");
  if (metadata.service) {
    w.string(*metadata.service);
  } else {
    w.null();
  }
  for (const json::Member& m : own) w.key(m.key).value(m.value);
  w.key("quorva");
  deployment.write_json(w);
  w.end_object();
  return out;
}

DatadogSink::DatadogSink(runtime::RuntimePtr runtime, model::log_sinks::DatadogConfig config,
                         url::Url endpoint, DatadogMetadata metadata,
                         common::http::FetchClientPtr fetch_client,
                         runtime::BoundedReceiver<LogEventBatch> events,
                         std::shared_ptr<SharedDeploymentMetadata> deployment,
                         std::shared_ptr<std::atomic<uint64_t>> egress_bytes)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      metadata_(std::move(metadata)),
      fetch_client_(std::move(fetch_client)),
      events_(std::move(events)),
      deployment_(std::move(deployment)),
      egress_bytes_(std::move(egress_bytes)),
      backoff_(sync_types::Duration::from_millis(500), sync_types::Duration::from_secs(60)),
      filter_(SinkFilter::for_version(config_.version, config_.topics)),
      failure_reporter_(SinkType::Datadog) {}

runtime::Future<LogSinkClient> DatadogSink::start(
    runtime::RuntimePtr runtime, model::log_sinks::DatadogConfig config, url::Url endpoint,
    common::http::FetchClientPtr fetch_client, std::shared_ptr<SharedDeploymentMetadata> deployment,
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify) {
  log::info(kTarget, "Starting DatadogSink");
  if (!fetch_client) throw errors::Error("no outbound HTTP client for the Datadog sink");
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  DatadogMetadata metadata =
      DatadogMetadata::make(config.dd_tags, deployment->get().deployment_name, config.service);
  auto sink = std::make_shared<DatadogSink>(runtime, std::move(config), std::move(endpoint),
                                            std::move(metadata), std::move(fetch_client),
                                            std::move(receiver), std::move(deployment),
                                            std::move(egress_bytes));
  if (verify) {
    co_await sink->verify();
    log::info(kTarget, "DatadogSink verified!");
  }
  co_return spawn_sink(*runtime, runtime::task_names::kDatadogSink, std::move(sink),
                       std::move(sender));
}

runtime::Future<void> DatadogSink::verify() {
  const LogEvent event = verification_event(*runtime_);
  std::vector<SerializedEvent> one;
  one.push_back({datadog_event_text(event, metadata_, config_.version, deployment_->get()), false});
  co_await send_batch(one, /*verification=*/true, /*has_non_egress_events=*/false);
}

runtime::Future<void> DatadogSink::go() {
  for (;;) {
    std::optional<LogEventBatch> input = co_await events_.recv();
    if (!input) {
      log::warn(kTarget, "Stopping DatadogSink. Sender was closed.");
      co_return;
    }
    LogEventBatch kept;
    for (LogEventPtr& e : *input) {
      if (filter_.allows(*e)) kept.push_back(std::move(e));
    }
    if (kept.empty()) continue;
    std::optional<errors::Error> failure;
    try {
      co_await process_events(std::move(kept));
    } catch (const errors::Error& e) {
      failure.emplace(e);
    }
    if (failure) co_await failure_reporter_.record_failure(std::move(*failure));
  }
}

runtime::Future<void> DatadogSink::process_events(LogEventBatch events) {
  const std::string_view version = events::log_streaming::to_string(config_.version);
  metrics::datadog_sink_logs_received(events.size(), version);
  const LoggingDeploymentMetadata deployment = deployment_->get();
  std::vector<SerializedEvent> serialized;
  serialized.reserve(events.size());
  for (const LogEventPtr& event : events) {
    try {
      serialized.push_back({datadog_event_text(*event, metadata_, config_.version, deployment),
                            event->topic() == LogTopic::LogStreamEgress});
    } catch (const errors::Error& e) {
      log::warn(kTarget, "failed to convert log to JSON: {}", e.chain());
    }
  }
  if (serialized.empty()) {
    throw errors::Error("skipping an entire drain due to logs that failed to be serialized");
  }
  for (std::span<const SerializedEvent> batch :
       build_sized_batches(std::span<const SerializedEvent>(serialized), kDatadogMaxBatchEvents,
                           kDatadogMaxBatchBytes,
                           [](const SerializedEvent& e) { return e.text.size(); })) {
    const bool has_non_egress = std::any_of(batch.begin(), batch.end(),
                                            [](const SerializedEvent& e) { return !e.is_egress; });
    if (co_await deliver_reporting(send_batch(batch, /*verification=*/false, has_non_egress),
                                   failure_reporter_, backoff_)) {
      metrics::datadog_sink_logs_sent(batch.size(), version);
    }
  }
}

runtime::Future<void> DatadogSink::send_batch(std::span<const SerializedEvent> batch,
                                              bool verification, bool has_non_egress_events) {
  std::string body;
  body.reserve(128);
  body.push_back('[');
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body.push_back(',');
    body += batch[i].text;
  }
  body.push_back(']');
  const bool counts = !verification && has_non_egress_events;
  // Named, not a temporary of the awaited call: g++ 12 mis-copies those.
  JsonDelivery delivery{
      .url = endpoint_.href(),
      .headers = {{"dd-api-key", config_.dd_api_key}},
      .attempts = kAttempts,
      .warn_retry = retry_warning(kTarget, "Datadog"),
      .count_egress =
          counts ? egress_counter(metrics::datadog_sink_network_egress_bytes, egress_bytes_)
                 : nullptr};
  co_await post_json_with_retries(*runtime_, *fetch_client_, backoff_, std::move(body),
                                  std::move(delivery));
}

}  // namespace quorva::log_streaming
