#pragma once
// The Axiom sink: batches of up to 10000 events posted to the dataset's ingest endpoint as one
// JSON array of envelopes {"_time", "data" (the event in the sink's format version),
// "attributes", "quorva"}, with the API token as bearer credential. Up to 6 attempts per batch,
// a backoff of 500 ms doubling to 60 s between them; a status not worth retrying ends the batch
// at once, and the last failed attempt gives up without sleeping first.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/url/url.h"
#include "common/http/fetch_client.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "log_streaming/sinks/failure.h"
#include "log_streaming/sinks/utils.h"
#include "model/log_sinks/types/axiom.h"
#include "sync_types/backoff.h"

namespace quorva::log_streaming {

class LogSinkClient;
class SharedDeploymentMetadata;
struct LoggingDeploymentMetadata;

// The Axiom service's ingest host, used when a sink names none.
inline constexpr std::string_view kAxiomDefaultIngestHost = "https://api.axiom.co";
inline constexpr size_t kAxiomBatchSize = 10000;

// "{base}/v1/datasets/{dataset}/ingest" for the default host (compared as text),
// "{base}/v1/ingest/{dataset}" for any other base; "invalid URL" when it does not parse.
url::Url axiom_endpoint(const model::log_sinks::AxiomConfig& config,
                        std::string_view default_host = kAxiomDefaultIngestHost);

// One envelope, appended to `w`.
void write_axiom_event(json::Writer& w, const LogEvent& event,
                       const std::map<std::string, std::string>& attributes,
                       LogEventFormatVersion version, const LoggingDeploymentMetadata& deployment);

class AxiomSink {
 public:
  AxiomSink(runtime::RuntimePtr runtime, model::log_sinks::AxiomConfig config, url::Url endpoint,
            common::http::FetchClientPtr fetch_client,
            runtime::BoundedReceiver<LogEventBatch> events,
            std::shared_ptr<SharedDeploymentMetadata> deployment,
            std::shared_ptr<std::atomic<uint64_t>> egress_bytes);

  // "Starting AxiomSink"; verifies with one test event when `verify` ("AxiomSink verified!"),
  // then spawns "axiom_sink".
  static runtime::Future<LogSinkClient> start(runtime::RuntimePtr runtime,
                                              model::log_sinks::AxiomConfig config,
                                              std::string default_host,
                                              common::http::FetchClientPtr fetch_client,
                                              std::shared_ptr<SharedDeploymentMetadata> deployment,
                                              std::shared_ptr<std::atomic<uint64_t>> egress_bytes,
                                              bool verify);

  runtime::Future<void> go();
  runtime::Future<void> process_events(LogEventBatch batch);
  runtime::Future<void> send_batch(std::string body, bool verification,
                                   bool has_non_egress_events);
  runtime::Future<void> verify();

  const std::map<std::string, std::string>& attributes() const { return attributes_; }

 private:
  runtime::RuntimePtr runtime_;
  model::log_sinks::AxiomConfig config_;
  url::Url endpoint_;
  common::http::FetchClientPtr fetch_client_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  std::shared_ptr<SharedDeploymentMetadata> deployment_;
  std::shared_ptr<std::atomic<uint64_t>> egress_bytes_;
  std::map<std::string, std::string> attributes_;
  sync_types::Backoff backoff_;
  SinkFilter filter_;
  SinkFailureReporter failure_reporter_;
};

}  // namespace quorva::log_streaming
