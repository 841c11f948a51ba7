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
#include "log_streaming/sinks/spawn_sink.h"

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
      secret_(std::make_shared<SigningSecret>(config_.hmac_secret)),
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
  std::shared_ptr<SigningSecret> secret = sink->signing_secret();
  co_return spawn_sink(*runtime, runtime::task_names::kWebhookSink, std::move(sink),
                       std::move(sender), std::move(secret));
}

runtime::Future<void> WebhookSink::verify() {
  const LogEvent event = verification_event(*runtime_);
  std::vector<json::Object> events;
  events.push_back(webhook_log_event(event, deployment_->get()));
  co_await send_batch(events, /*verification=*/true, /*has_non_egress_events=*/false);
}

runtime::Future<void> WebhookSink::go() {
  co_await run_batch_loop(events_, BatchLoop{.target = kTarget,
                                             .sink_name = "WebhookSink",
                                             .batch_size = kWebhookBatchSize,
                                             .filter = &filter_,
                                             .process = [this](LogEventBatch batch) {
                                               return process_events(std::move(batch));
                                             },
                                             .reporter = &failure_reporter_,
                                             .backoff = &backoff_});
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
  DeliveryAttempts attempts{
      .limit = verification ? kVerificationAttempts : kDeliveryAttempts,
      .timeout = kRequestTimeout,
      .timeout_name = "webhook_sink_request",
      // Signed per attempt: with the secret held now (a rotation signs the next attempt), and the
      // timestamped signature fresh for a retry.
      .make_request =
          [&]() {
            const std::string secret = secret_->get();
            const std::string timestamp = std::to_string(runtime_->unix_timestamp().seconds());
            common::http::HttpRequest request;
            request.method = "POST";
            request.url = config_.url.href();
            request.headers = {
                {"Content-Type", "application/json"},
                {"x-webhook-signature", "sha256=" + hmac_sha256_hex(secret, body)},
                {"x-webhook-timestamp", timestamp},
                {"x-webhook-signature-v2",
                 "sha256=" + hmac_sha256_hex(secret, timestamp + "." + body)},
            };
            request.body = body;
            return request;
          },
      .warn_retry =
          [](const SinkEgressFailure& failure, runtime::Duration delay) {
            log::warn(kTarget, "Failed to send in Webhook sink, waiting {} before retrying: {}",
                      runtime::format_duration_short(delay), failure.display());
          },
  };
  if (!verification && has_non_egress_events) {
    attempts.count_egress =
        egress_counter(metrics::webhook_sink_network_egress_bytes, egress_bytes_);
  }
  co_await send_with_retries(*runtime_, *fetch_client_, backoff_, std::move(attempts));
}

}  // namespace quorva::log_streaming
