#pragma once
// The webhook sink: batches of up to 128 events posted to the user's URL as one JSON array or as
// JSON lines, each event its format-"2" object followed by the deployment under "quorva".
//
// Signing: "x-webhook-signature" is "sha256=" and the HMAC-SHA256 of the body, keyed with the
// secret text. That signature alone lets a request be replayed for ever, so every attempt also
// carries "x-webhook-timestamp" (Unix seconds) and "x-webhook-signature-v2", the HMAC-SHA256 of
// "{timestamp}.{body}": a receiver that checks the second can refuse stale requests. Each attempt
// is signed with the secret held at that moment (`SigningSecret`), so a rotated secret signs the
// next attempt, a retry of a batch signed before the rotation included.
//
// Attempts: up to 6 per batch (3 for the start-up verification), each bounded by 30 s; a status
// not worth retrying ends the batch at once; between attempts a backoff of 1 s doubling to 60 s.
// The last failed attempt gives up at once instead of sleeping first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/http/fetch_client.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "log_streaming/sinks/failure.h"
#include "log_streaming/sinks/signing_secret.h"
#include "log_streaming/sinks/utils.h"
#include "model/log_sinks/types/webhook.h"
#include "sync_types/backoff.h"

namespace quorva::log_streaming {

class LogSinkClient;
class SharedDeploymentMetadata;
struct LoggingDeploymentMetadata;

inline constexpr size_t kWebhookBatchSize = 128;

// HMAC-SHA256 of `message` keyed with `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// One event on the wire: its format-"2" object, then "quorva" with the deployment metadata.
json::Object webhook_log_event(const LogEvent& event, const LoggingDeploymentMetadata& deployment);

// The body of a batch in the format: a compact JSON array, or compact objects joined by "\n".
std::string webhook_body(model::log_sinks::WebhookFormat format,
                         const std::vector<json::Object>& events);

class WebhookSink {
 public:
  WebhookSink(runtime::RuntimePtr runtime, model::log_sinks::WebhookConfig config,
              common::http::FetchClientPtr fetch_client,
              runtime::BoundedReceiver<LogEventBatch> events,
              std::shared_ptr<SharedDeploymentMetadata> deployment,
              std::shared_ptr<std::atomic<uint64_t>> egress_bytes);

  // "Starting WebhookSink"; verifies with one signed test event when `verify` ("WebhookSink
  // verified!"), then spawns "webhook_sink". A failed verification spawns nothing.
  static runtime::Future<LogSinkClient> start(runtime::RuntimePtr runtime,
                                              model::log_sinks::WebhookConfig config,
                                              common::http::FetchClientPtr fetch_client,
                                              std::shared_ptr<SharedDeploymentMetadata> deployment,
                                              std::shared_ptr<std::atomic<uint64_t>> egress_bytes,
                                              bool verify);

  // Until the queue closes ("Stopping WebhookSink. Sender was closed.").
  runtime::Future<void> go();
  // Renders and sends one batch of admitted events.
  runtime::Future<void> process_events(LogEventBatch batch);
  // Sends the rendered events with retries.
  runtime::Future<void> send_batch(const std::vector<json::Object>& events, bool verification,
                                   bool has_non_egress_events);
  // The verification: one test event, sent as a delivery is.
  runtime::Future<void> verify();
  // What the sink signs with; its client hands it to the log manager for rotations.
  const std::shared_ptr<SigningSecret>& signing_secret() const { return secret_; }

 private:
  runtime::RuntimePtr runtime_;
  model::log_sinks::WebhookConfig config_;
  std::shared_ptr<SigningSecret> secret_;
  common::http::FetchClientPtr fetch_client_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  std::shared_ptr<SharedDeploymentMetadata> deployment_;
  std::shared_ptr<std::atomic<uint64_t>> egress_bytes_;
  sync_types::Backoff backoff_;
  SinkFilter filter_;
  SinkFailureReporter failure_reporter_;
};

}  // namespace quorva::log_streaming
