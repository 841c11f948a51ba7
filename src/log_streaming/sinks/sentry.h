#pragma once
// The Sentry sink: each exception thrown by a function becomes one Sentry error event, handed to
// the error tracker's client for the sink's DSN, whose own transport delivers, queues and drops.
// The sink takes exceptions only, in batches of 100, and never retries.
//
// The event: level "error", platform "node", the exception's time, one exception laid out after
// the settings' format version, the settings' tags under the function tags ("func", "func_type",
// "func_runtime", "request_id", "cached", "func_component"), the user's id and the client's IP
// address (only when it parses as one), the deployment as server name and its type as
// environment, and the SDK "quorva" with the server library's version (left out for Datadog's
// Sentry-compatible intake).
#include <memory>
#include <string>

#include "base/sentry/client.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "log_streaming/sinks/utils.h"
#include "model/log_sinks/types/sentry.h"

namespace quorva::log_streaming {

class LogSinkClient;
class SharedDeploymentMetadata;
struct LoggingDeploymentMetadata;

inline constexpr size_t kSentryBatchSize = 100;
// A DSN host holding this names Datadog's Sentry-compatible intake, which takes no SDK block.
inline constexpr std::string_view kDatadogSentryIntakeHost = "sentry-intake.datadoghq";

// The event's JSON object, with the given event id (32 hexadecimal digits).
std::string sentry_event_json(const LogEvent& event, const model::log_sinks::SentryConfig& config,
                              const LoggingDeploymentMetadata& deployment,
                              std::string_view event_id);

class SentrySink {
 public:
  SentrySink(model::log_sinks::SentryConfig config, std::shared_ptr<const sentry::Client> client,
             runtime::BoundedReceiver<LogEventBatch> events,
             std::shared_ptr<SharedDeploymentMetadata> deployment);

  // "Starting SentrySink"; a client for the DSN (refused with "Condition failed:
  // `sentry_client.is_enabled()`" when it cannot send); the client check when `verify`
  // ("SentrySink verified!"); then the task "sentry_sink". `client` replaces the standard one
  // (tests).
  static runtime::Future<LogSinkClient> start(
      runtime::RuntimePtr runtime, model::log_sinks::SentryConfig config,
      std::shared_ptr<SharedDeploymentMetadata> deployment, bool verify,
      std::shared_ptr<const sentry::Client> client = nullptr);

  runtime::Future<void> go();
  // Builds and hands over one event per exception; fails when the client cannot send.
  void process_events(const LogEventBatch& batch);
  // Hands the client an empty envelope and waits (blocking this thread) for its queue to drain,
  // at most 2 s. Whether it drained in time; the caller does not look.
  bool verify_creds();

 private:
  model::log_sinks::SentryConfig config_;
  std::shared_ptr<const sentry::Client> client_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  std::shared_ptr<SharedDeploymentMetadata> deployment_;
  SinkFilter filter_;
};

}  // namespace quorva::log_streaming
