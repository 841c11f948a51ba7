// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/axiom.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/webhook.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::axiom";
constexpr uint64_t kAttempts = 6;

// A header value may hold no control character but tab.
void check_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw errors::Error("invalid HTTP header value");
  }
}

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
  w.key("data").value(json::Value(event.to_json_map(version)));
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
    runtime::RuntimePtr runtime, model::log_sinks::AxiomConfig config,
    common::http::FetchClientPtr fetch_client, std::shared_ptr<SharedDeploymentMetadata> deployment,
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify) {
  log::info(kTarget, "Starting AxiomSink");
  if (!fetch_client) throw errors::Error("no outbound HTTP client for the Axiom sink");
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  url::Url endpoint = axiom_endpoint(config);
  auto sink = std::make_shared<AxiomSink>(runtime, std::move(config), std::move(endpoint),
                                          std::move(fetch_client), std::move(receiver),
                                          std::move(deployment), std::move(egress_bytes));
  if (verify) {
    co_await sink->verify();
    log::info(kTarget, "AxiomSink verified!");
  }
  std::unique_ptr<runtime::SpawnHandle> task = runtime->spawn(
      runtime::task_names::kAxiomSink, [sink]() -> runtime::Future<void> { co_await sink->go(); });
  co_return LogSinkClient(std::move(task), std::move(sender));
}

runtime::Future<void> AxiomSink::verify() {
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(runtime_->system_time());
  if (!now) throw errors::Error("the system clock is before the Unix epoch");
  LogEvent event{*now, events::log_streaming::Verification{}};
  std::string body;
  json::Writer w(body);
  w.begin_array();
  write_axiom_event(w, event, attributes_, config_.version, deployment_->get());
  w.end_array();
  co_await send_batch(std::move(body), /*verification=*/true, /*has_non_egress_events=*/false);
}

runtime::Future<void> AxiomSink::go() {
  for (;;) {
    std::optional<LogEventBatch> input = co_await events_.recv();
    if (!input) {
      log::warn(kTarget, "Stopping AxiomSink. Sender was closed.");
      co_return;
    }
    for (LogEventBatch& batch : build_event_batches(std::move(*input), kAxiomBatchSize, filter_)) {
      std::optional<errors::Error> failure;
      try {
        co_await process_events(std::move(batch));
      } catch (const errors::Error& e) {
        failure.emplace(e);
      }
      if (failure) {
        co_await failure_reporter_.record_failure(std::move(*failure));
        continue;
      }
      backoff_.reset();
      failure_reporter_.delivered();
    }
  }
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
  const std::string authorization = "Bearer " + config_.api_key;
  check_header_value(authorization);
  std::optional<SinkEgressFailure> last;
  for (uint64_t attempt = 1;; ++attempt) {
    common::http::HttpRequest request;
    request.method = "POST";
    request.url = endpoint_.href();
    request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
    request.body = body;
    FetchOutcome outcome = co_await fetch_outcome(*fetch_client_, std::move(request));
    if (auto* response = std::get_if<common::http::HttpResponseStream>(&outcome)) {
      if (!verification && has_non_egress_events && response->request_size) {
        const uint64_t bytes = response->request_size->load();
        metrics::axiom_sink_network_egress_bytes(bytes);
        egress_bytes_->fetch_add(bytes);
      }
    }
    std::optional<SinkEgressFailure> failure = classify_sink_response(std::move(outcome));
    if (!failure) co_return;
    if (failure->is_rejected()) throw failure->to_error();
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const runtime::Duration delay = backoff_.fail(*rng).to_chrono();
    last = std::move(failure);
    if (attempt >= kAttempts) throw SinkEgressFailure::retries_exhausted(kAttempts, last).to_error();
    log::warn(kTarget, "Failed to send in Axiom sink: {}. Waiting {} before retrying.",
              last->display(), runtime::format_duration_short(delay));
    co_await runtime_->wait(delay);
  }
}

}  // namespace quorva::log_streaming
