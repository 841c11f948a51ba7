#pragma once
// The PostHog logs sink: each admitted event becomes one OpenTelemetry log record (OTLP, JSON
// encoding), up to 400 in one logs request whose resource describes the deployment, posted to
// "{host}/i/v1/logs" with the project API key as bearer credential. Up to 6 attempts per
// request, a backoff of 500 ms doubling to 60 s between them; a status not worth retrying ends
// the batch at once, and the last failed attempt gives up without sleeping first.
#include <atomic>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "base/url/url.h"
#include "common/http/fetch_client.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "log_streaming/sinks/failure.h"
#include "log_streaming/sinks/utils.h"
#include "model/log_sinks/types/posthog.h"
#include "sync_types/backoff.h"

namespace quorva::log_streaming {

class LogSinkClient;
class SharedDeploymentMetadata;
struct LoggingDeploymentMetadata;

inline constexpr size_t kPostHogLogsBatchSize = 400;

// The record of one event: its time in whole milliseconds as nanoseconds, the severity, the
// event's version-"2" object as the body's text and the topic (and function) attributes.
std::string log_event_to_otlp_record(const LogEvent& event);
// "service.name", "quorva.deployment.name", then the type and the region when known, each as
// {"key", "value": {"stringValue"}}.
std::string build_resource_attributes(const std::string& service_name,
                                      const LoggingDeploymentMetadata& deployment);

class PostHogLogsSink {
 public:
  PostHogLogsSink(runtime::RuntimePtr runtime, url::Url endpoint, std::string api_key,
                  std::string service_name, SinkFilter filter,
                  common::http::FetchClientPtr fetch_client,
                  runtime::BoundedReceiver<LogEventBatch> events,
                  std::shared_ptr<SharedDeploymentMetadata> deployment,
                  std::shared_ptr<std::atomic<uint64_t>> egress_bytes);

  // "Starting PostHogLogsSink"; the endpoint from the host (else `default_host`); the service
  // name (else the deployment's); the token check when `verify` ("PostHogLogsSink verified!");
  // then "posthog_logs_sink".
  static runtime::Future<LogSinkClient> start(runtime::RuntimePtr runtime,
                                              model::log_sinks::PostHogLogsConfig config,
                                              std::string default_host,
                                              common::http::FetchClientPtr fetch_client,
                                              std::shared_ptr<SharedDeploymentMetadata> deployment,
                                              std::shared_ptr<std::atomic<uint64_t>> egress_bytes,
                                              bool verify);

  runtime::Future<void> go();
  runtime::Future<void> process_events(LogEventBatch batch);
  runtime::Future<void> send_batch(std::string body, bool has_non_egress_events);
  runtime::Future<void> verify_creds();

 private:
  runtime::RuntimePtr runtime_;
  url::Url endpoint_;
  std::string api_key_;
  std::string service_name_;
  SinkFilter filter_;
  common::http::FetchClientPtr fetch_client_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  std::shared_ptr<SharedDeploymentMetadata> deployment_;
  std::shared_ptr<std::atomic<uint64_t>> egress_bytes_;
  sync_types::Backoff backoff_;
  SinkFailureReporter failure_reporter_;
};

}  // namespace quorva::log_streaming
