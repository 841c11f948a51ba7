#pragma once
// The PostHog error tracking sink: each exception thrown by a function becomes one "$exception"
// event, posted in batches of up to 100 to PostHog's batch capture endpoint as {"api_key",
// "batch"} (the key travels in the body alone). Up to 6 attempts per batch, a backoff of 500 ms
// doubling to 60 s between them; a status not worth retrying ends the batch at once, and the last
// failed attempt gives up without sleeping first.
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

inline constexpr size_t kPostHogErrorTrackingBatchSize = 100;

// One exception event as a "$exception" event; none for an event of another kind.
std::optional<std::string> posthog_exception_event(const LogEvent& event,
                                                   const LoggingDeploymentMetadata& deployment);

class PostHogErrorTrackingSink {
 public:
  PostHogErrorTrackingSink(runtime::RuntimePtr runtime,
                           model::log_sinks::PostHogErrorTrackingConfig config, url::Url endpoint,
                           common::http::FetchClientPtr fetch_client,
                           runtime::BoundedReceiver<LogEventBatch> events,
                           std::shared_ptr<SharedDeploymentMetadata> deployment,
                           std::shared_ptr<std::atomic<uint64_t>> egress_bytes);

  // "Starting PostHogErrorTrackingSink"; the endpoint from the host (else `default_host`); the
  // token check when `verify` ("PostHogErrorTrackingSink verified!"); then "posthog_et_sink".
  static runtime::Future<LogSinkClient> start(
      runtime::RuntimePtr runtime, model::log_sinks::PostHogErrorTrackingConfig config,
      std::string default_host, common::http::FetchClientPtr fetch_client,
      std::shared_ptr<SharedDeploymentMetadata> deployment,
      std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify);

  runtime::Future<void> go();
  runtime::Future<void> process_events(LogEventBatch batch);
  runtime::Future<void> send_batch(std::string body);
  runtime::Future<void> verify_creds();
  const url::Url& endpoint() const { return endpoint_; }

 private:
  runtime::RuntimePtr runtime_;
  model::log_sinks::PostHogErrorTrackingConfig config_;
  url::Url endpoint_;
  common::http::FetchClientPtr fetch_client_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  std::shared_ptr<SharedDeploymentMetadata> deployment_;
  std::shared_ptr<std::atomic<uint64_t>> egress_bytes_;
  sync_types::Backoff backoff_;
  SinkFilter filter_;
  SinkFailureReporter failure_reporter_;
};

}  // namespace quorva::log_streaming
