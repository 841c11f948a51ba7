#pragma once
// The Datadog sink: each event becomes one object of Datadog's reserved attributes ("ddsource"
// "quorva", "ddtags", "hostname", "service"), the event's own members in the sink's format
// version and "quorva" with the deployment; the events of an input are serialized once and cut
// into requests of at most 1000 events and 4 MiB. Up to 6 attempts per request, a backoff of
// 500 ms doubling to 60 s between them; a status not worth retrying ends the request at once, and
// the last failed attempt gives up without sleeping first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url/url.h"
#include "common/http/fetch_client.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "log_streaming/sinks/failure.h"
#include "log_streaming/sinks/utils.h"
#include "model/log_sinks/types/datadog.h"
#include "sync_types/backoff.h"

namespace quorva::log_streaming {

class LogSinkClient;
class SharedDeploymentMetadata;
struct LoggingDeploymentMetadata;

inline constexpr size_t kDatadogMaxBatchEvents = 1000;
inline constexpr size_t kDatadogMaxBatchBytes = 4194304;

struct DatadogMetadata {
  std::string ddtags;
  std::string hostname;
  std::optional<std::string> service;
  // The tags joined by commas.
  static DatadogMetadata make(const std::vector<std::string>& tags, std::string hostname,
                              std::optional<std::string> service);
};

// One event's wire text.
std::string datadog_event_text(const LogEvent& event, const DatadogMetadata& metadata,
                               LogEventFormatVersion version,
                               const LoggingDeploymentMetadata& deployment);

class DatadogSink {
 public:
  struct SerializedEvent {
    std::string text;
    bool is_egress = false;
  };

  DatadogSink(runtime::RuntimePtr runtime, model::log_sinks::DatadogConfig config,
              url::Url endpoint, DatadogMetadata metadata, common::http::FetchClientPtr fetch_client,
              runtime::BoundedReceiver<LogEventBatch> events,
              std::shared_ptr<SharedDeploymentMetadata> deployment,
              std::shared_ptr<std::atomic<uint64_t>> egress_bytes);

  // "Starting DatadogSink"; `endpoint` is the site's intake. Verifies with one test event when `verify` ("DatadogSink
  // verified!"), then spawns "datadog_sink".
  static runtime::Future<LogSinkClient> start(runtime::RuntimePtr runtime,
                                              model::log_sinks::DatadogConfig config,
                                              url::Url endpoint,
                                              common::http::FetchClientPtr fetch_client,
                                              std::shared_ptr<SharedDeploymentMetadata> deployment,
                                              std::shared_ptr<std::atomic<uint64_t>> egress_bytes,
                                              bool verify);

  runtime::Future<void> go();
  // The admitted events of one input: serialized, cut and sent; a failed request is reported
  // and the next one still goes.
  runtime::Future<void> process_events(LogEventBatch events);
  runtime::Future<void> send_batch(std::span<const SerializedEvent> batch, bool verification,
                                   bool has_non_egress_events);
  runtime::Future<void> verify();

 private:
  runtime::RuntimePtr runtime_;
  model::log_sinks::DatadogConfig config_;
  url::Url endpoint_;
  DatadogMetadata metadata_;
  common::http::FetchClientPtr fetch_client_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  std::shared_ptr<SharedDeploymentMetadata> deployment_;
  std::shared_ptr<std::atomic<uint64_t>> egress_bytes_;
  sync_types::Backoff backoff_;
  SinkFilter filter_;
  SinkFailureReporter failure_reporter_;
};

}  // namespace quorva::log_streaming
