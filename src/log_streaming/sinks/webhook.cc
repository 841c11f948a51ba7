// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/webhook.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::webhook";
constexpr runtime::Duration kRequestTimeout = std::chrono::seconds(30);
constexpr uint64_t kDeliveryAttempts = 6;
constexpr uint64_t kVerificationAttempts = 3;

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &len) == nullptr) {
    throw errors::Error("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

json::Object webhook_log_event(const LogEvent& event, const LoggingDeploymentMetadata& deployment) {
  json::Object out = event.to_json_map(LogEventFormatVersion::V2);
  out.push_back("quorva", deployment.to_json());
  return out;
}

std::string webhook_body(model::log_sinks::WebhookFormat format,
                         const std::vector<json::Object>& events) {
  std::string body;
  json::Writer w(body);
  if (format == model::log_sinks::WebhookFormat::Json) {
    w.begin_array();
    for (const json::Object& e : events) w.value(json::Value(e));
    w.end_array();
    return body;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body.push_back('\n');
    body += json::to_string(json::Value(events[i]));
  }
  return body;
}

WebhookSink::WebhookSink(runtime::RuntimePtr runtime, model::log_sinks::WebhookConfig config,
                         common::http::FetchClientPtr fetch_client,
                         runtime::BoundedReceiver<LogEventBatch> events,
                         std::shared_ptr<SharedDeploymentMetadata> deployment,
                         std::shared_ptr<std::atomic<uint64_t>> egress_bytes)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      fetch_client_(std::move(fetch_client)),
      events_(std::move(events)),
      deployment_(std::move(deployment)),
      egress_bytes_(std::move(egress_bytes)),
      backoff_(sync_types::Duration::from_secs(1), sync_types::Duration::from_secs(60)),
      filter_(SinkFilter::for_version(LogEventFormatVersion::V2, config_.topics)),
      failure_reporter_(SinkType::Webhook) {}

runtime::Future<LogSinkClient> WebhookSink::start(
    runtime::RuntimePtr runtime, model::log_sinks::WebhookConfig config,
    common::http::FetchClientPtr fetch_client, std::shared_ptr<SharedDeploymentMetadata> deployment,
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify) {
  log::info(kTarget, "Starting WebhookSink");
  if (!fetch_client) throw errors::Error("no outbound HTTP client for the webhook sink");
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  auto sink = std::make_shared<WebhookSink>(runtime, std::move(config), std::move(fetch_client),
                                            std::move(receiver), std::move(deployment),
                                            std::move(egress_bytes));
  if (verify) {
    co_await sink->verify();
    log::info(kTarget, "WebhookSink verified!");
  }
  std::unique_ptr<runtime::SpawnHandle> task = runtime->spawn(
      runtime::task_names::kWebhookSink, [sink]() -> runtime::Future<void> { co_await sink->go(); });
  co_return LogSinkClient(std::move(task), std::move(sender));
}

runtime::Future<void> WebhookSink::verify() {
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(runtime_->system_time());
  if (!now) throw errors::Error("the system clock is before the Unix epoch");
  LogEvent event{*now, events::log_streaming::Verification{}};
  std::vector<json::Object> events;
  events.push_back(webhook_log_event(event, deployment_->get()));
  co_await send_batch(events, /*verification=*/true, /*has_non_egress_events=*/false);
}

runtime::Future<void> WebhookSink::go() {
  for (;;) {
    std::optional<LogEventBatch> input = co_await events_.recv();
    if (!input) {
      log::warn(kTarget, "Stopping WebhookSink. Sender was closed.");
      co_return;
    }
    for (LogEventBatch& batch : build_event_batches(std::move(*input), kWebhookBatchSize, filter_)) {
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

runtime::Future<void> WebhookSink::process_events(LogEventBatch batch) {
  const bool has_non_egress = batch_has_non_egress_events(batch);
  metrics::webhook_sink_logs_received(batch.size());
  const LoggingDeploymentMetadata deployment = deployment_->get();
  std::vector<json::Object> events;
  events.reserve(batch.size());
  for (const LogEventPtr& event : batch) {
    try {
      events.push_back(webhook_log_event(*event, deployment));
    } catch (const errors::Error& e) {
      log::warn(kTarget, "failed to convert log to JSON: {}", e.chain());
    }
  }
  if (events.empty()) {
    throw errors::Error("skipping an entire batch due to logs that failed to be processed");
  }
  co_await send_batch(events, /*verification=*/false, has_non_egress);
  metrics::webhook_sink_logs_sent(events.size());
}

runtime::Future<void> WebhookSink::send_batch(const std::vector<json::Object>& events,
                                              bool verification, bool has_non_egress_events) {
  const std::string body = webhook_body(config_.format, events);
  const std::string signature = "sha256=" + hmac_sha256_hex(config_.hmac_secret, body);
  const uint64_t limit = verification ? kVerificationAttempts : kDeliveryAttempts;
  std::optional<SinkEgressFailure> last;
  for (uint64_t attempt = 1;; ++attempt) {
    // The timestamped signature is made per attempt, so a retry carries a fresh one.
    const std::string timestamp = std::to_string(runtime_->unix_timestamp().seconds());
    common::http::HttpRequest request;
    request.method = "POST";
    request.url = config_.url.href();
    request.headers = {
        {"Content-Type", "application/json"},
        {"x-webhook-signature", signature},
        {"x-webhook-timestamp", timestamp},
        {"x-webhook-signature-v2",
         "sha256=" + hmac_sha256_hex(config_.hmac_secret, timestamp + "." + body)},
    };
    request.body = body;
    FetchOutcome outcome = errors::Error("no attempt made");
    try {
      outcome = co_await runtime::with_timeout(*runtime_, "webhook_sink_request", kRequestTimeout,
                                               fetch_outcome(*fetch_client_, std::move(request)));
    } catch (const errors::Error& e) {
      outcome = e;
    }
    if (auto* response = std::get_if<common::http::HttpResponseStream>(&outcome)) {
      if (!verification && has_non_egress_events && response->request_size) {
        const uint64_t sent = response->request_size->load();
        metrics::webhook_sink_network_egress_bytes(sent);
        egress_bytes_->fetch_add(sent);
      }
    }
    std::optional<SinkEgressFailure> failure = classify_sink_response(std::move(outcome));
    if (!failure) co_return;
    if (failure->is_rejected()) throw failure->to_error();
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const runtime::Duration delay = backoff_.fail(*rng).to_chrono();
    last = std::move(failure);
    if (attempt >= limit) throw SinkEgressFailure::retries_exhausted(limit, last).to_error();
    log::warn(kTarget, "Failed to send in Webhook sink, waiting {} before retrying: {}",
              runtime::format_duration_short(delay), last->display());
    co_await runtime_->wait(delay);
  }
}

}  // namespace quorva::log_streaming
