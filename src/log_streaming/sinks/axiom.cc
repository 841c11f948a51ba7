// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/axiom.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/spawn_sink.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::axiom";
constexpr uint64_t kAttempts = 6;

}  // namespace

url::Url axiom_endpoint(const model::log_sinks::AxiomConfig& config,
                        std::string_view default_host) {
  const std::string base = config.ingest_url.value_or(std::string(default_host));
  const std::string text = base == default_host
                               ? fmt::format("{}/v1/datasets/{}/ingest", base, config.dataset_name)
                               : fmt::format("{}/v1/ingest/{}", base, config.dataset_name);
  std::optional<url::Url> parsed = url::Url::parse(text);
  if (!parsed) throw errors::Error("invalid URL");
  return std::move(*parsed);
}

void write_axiom_event(json::Writer& w, const LogEvent& event,
                       const std::map<std::string, std::string>& attributes,
                       LogEventFormatVersion version, const LoggingDeploymentMetadata& deployment) {
  w.begin_object();
  w.key("_time").uint64(event.timestamp.as_ms_since_epoch());
  event.to_json_serializer(version, w.key("data"));
  w.key("attributes").begin_object();
  for (const auto& [k, v] : attributes) w.key(k).string(v);
  w.end_object();
  w.key("quorva");
  deployment.write_json(w);
  w.end_object();
}

AxiomSink::AxiomSink(runtime::RuntimePtr runtime, model::log_sinks::AxiomConfig config,
                     url::Url endpoint, common::http::FetchClientPtr fetch_client,
                     runtime::BoundedReceiver<LogEventBatch> events,
                     std::shared_ptr<SharedDeploymentMetadata> deployment,
                     std::shared_ptr<std::atomic<uint64_t>> egress_bytes)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      fetch_client_(std::move(fetch_client)),
      events_(std::move(events)),
      deployment_(std::move(deployment)),
      egress_bytes_(std::move(egress_bytes)),
      backoff_(sync_types::Duration::from_millis(500), sync_types::Duration::from_secs(60)),
      filter_(SinkFilter::for_version(config_.version, config_.topics)),
      failure_reporter_(SinkType::Axiom) {
  // One entry per key, the last of the list winning.
  for (const model::log_sinks::AxiomAttribute& a : config_.attributes) {
    attributes_.insert_or_assign(a.key, a.value);
  }
}

runtime::Future<LogSinkClient> AxiomSink::start(
    runtime::RuntimePtr runtime, model::log_sinks::AxiomConfig config, std::string default_host,
    common::http::FetchClientPtr fetch_client, std::shared_ptr<SharedDeploymentMetadata> deployment,
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify) {
  log::info(kTarget, "Starting AxiomSink");
  if (!fetch_client) throw errors::Error("no outbound HTTP client for the Axiom sink");
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  url::Url endpoint = axiom_endpoint(config, default_host);
  auto sink = std::make_shared<AxiomSink>(runtime, std::move(config), std::move(endpoint),
                                          std::move(fetch_client), std::move(receiver),
                                          std::move(deployment), std::move(egress_bytes));
  if (verify) {
    co_await sink->verify();
    log::info(kTarget, "AxiomSink verified!");
  }
  co_return spawn_sink(*runtime, runtime::task_names::kAxiomSink, std::move(sink),
                       std::move(sender));
}

runtime::Future<void> AxiomSink::verify() {
  const LogEvent event = verification_event(*runtime_);
  std::string body;
  json::Writer w(body);
  w.begin_array();
  write_axiom_event(w, event, attributes_, config_.version, deployment_->get());
  w.end_array();
  co_await send_batch(std::move(body), /*verification=*/true, /*has_non_egress_events=*/false);
}

runtime::Future<void> AxiomSink::go() {
  co_await run_batch_loop(events_, BatchLoop{.target = kTarget,
                                             .sink_name = "AxiomSink",
                                             .batch_size = kAxiomBatchSize,
                                             .filter = &filter_,
                                             .process = [this](LogEventBatch batch) {
                                               return process_events(std::move(batch));
                                             },
                                             .reporter = &failure_reporter_,
                                             .backoff = &backoff_});
}

runtime::Future<void> AxiomSink::process_events(LogEventBatch batch) {
  const bool has_non_egress = batch_has_non_egress_events(batch);
  const std::string_view version = events::log_streaming::to_string(config_.version);
  metrics::axiom_sink_logs_received(batch.size(), version);
  const LoggingDeploymentMetadata deployment = deployment_->get();
  std::string body;
  json::Writer w(body);
  w.begin_array();
  size_t sent = 0;
  for (const LogEventPtr& event : batch) {
    // An envelope is rendered apart first, so one that fails leaves nothing in the body.
    std::string one;
    try {
      json::Writer ew(one);
      write_axiom_event(ew, *event, attributes_, config_.version, deployment);
    } catch (const errors::Error& e) {
      log::warn(kTarget, "failed to convert log to JSON: {}", e.chain());
      continue;
    }
    w.raw(one);
    ++sent;
  }
  w.end_array();
  if (sent == 0) {
    throw errors::Error("skipping an entire batch due to logs that failed to be serialized");
  }
  co_await send_batch(std::move(body), /*verification=*/false, has_non_egress);
  metrics::axiom_sink_logs_sent(sent, version);
}

runtime::Future<void> AxiomSink::send_batch(std::string body, bool verification,
                                            bool has_non_egress_events) {
  const bool counts = !verification && has_non_egress_events;
  // Named, not a temporary of the awaited call: g++ 12 mis-copies those.
  JsonDelivery delivery{
      .url = endpoint_.href(),
      .headers = {{"Authorization", "Bearer " + config_.api_key}},
      .attempts = kAttempts,
      .warn_retry = retry_warning(kTarget, "Axiom"),
      .count_egress = counts
                          ? egress_counter(metrics::axiom_sink_network_egress_bytes, egress_bytes_)
                          : nullptr};
  co_await post_json_with_retries(*runtime_, *fetch_client_, backoff_, std::move(body),
                                  std::move(delivery));
}

}  // namespace quorva::log_streaming
