// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/posthog_error_tracking.h"

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/posthog.h"
#include "log_streaming/sinks/spawn_sink.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::posthog_error_tracking";
constexpr uint64_t kAttempts = 6;

std::string frame_function(const errors::FrameData& f) {
  if (f.function_name) return *f.function_name;
  if (f.method_name) return *f.method_name;
  return "<anonymous>";
}

}  // namespace

std::optional<std::string> posthog_exception_event(const LogEvent& event,
                                                   const LoggingDeploymentMetadata& deployment) {
  const auto* exception = std::get_if<events::log_streaming::Exception>(&event.payload);
  if (exception == nullptr) return std::nullopt;
  const events::log_streaming::FunctionEventSource& source = exception->source;
  static const std::vector<errors::FrameData> kNoFrames;
  const std::vector<errors::FrameData>& frames = exception->frames ? *exception->frames : kNoFrames;

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("event").string("$exception");
  w.key("distinct_id")
      .string(exception->user_identifier ? exception->user_identifier->as_str()
                                         : deployment.deployment_name);
  w.key("timestamp").string(rfc3339_utc(event.timestamp));
  w.key("properties").begin_object();
  w.key("$exception_list").begin_array().begin_object();
  w.key("type").string("Error");
  w.key("value").string(exception->message);
  w.key("mechanism").begin_object().key("handled").boolean(false).key("type").string("generic");
  w.end_object();
  w.key("stacktrace").begin_object().key("type").string("raw").key("frames").begin_array();
  for (const errors::FrameData& f : frames) {
    w.begin_object();
    w.key("platform").string("custom");
    w.key("lang").string("javascript");
    w.key("filename");
    if (f.file_name) {
      w.string(*f.file_name);
    } else {
      w.null();
    }
    w.key("function").string(frame_function(f));
    w.key("lineno");
    if (f.line_number) {
      w.uint64(*f.line_number);
    } else {
      w.null();
    }
    w.key("colno");
    if (f.column_number) {
      w.uint64(*f.column_number);
    } else {
      w.null();
    }
    w.key("in_app").boolean(true);
    w.end_object();
  }
  w.end_array().end_object();
  w.end_object().end_array();
  w.key("$exception_level").string("error");
  w.key("$exception_types").begin_array().string("Error").end_array();
  w.key("$exception_values").begin_array().string(exception->message).end_array();
  w.key("$exception_sources").begin_array();
  for (const errors::FrameData& f : frames) {
    if (f.file_name) w.string(*f.file_name);
  }
  w.end_array();
  w.key("$exception_functions").begin_array();
  for (const errors::FrameData& f : frames) w.string(frame_function(f));
  w.end_array();
  w.key("$lib").string("quorva");
  w.key("$lib_version")
      .string(exception->udf_server_version ? exception->udf_server_version->to_string()
                                            : std::string("unknown"));
  w.key("quorva_function").string(source.udf_path);
  w.key("quorva_function_type").string(common::functions::snake_case_name(source.udf_type));
  w.key("quorva_function_runtime").string(function_runtime_tag(source.environment));
  w.key("quorva_deployment").string(deployment.deployment_name);
  w.key("quorva_deployment_type");
  if (deployment.deployment_type) {
    w.string(common::types::display(*deployment.deployment_type));
  } else {
    w.null();
  }
  w.key("quorva_request_id").string(source.context.request_id.to_string());
  w.end_object();
  w.end_object();
  return out;
}

PostHogErrorTrackingSink::PostHogErrorTrackingSink(
    runtime::RuntimePtr runtime, model::log_sinks::PostHogErrorTrackingConfig config,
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
      filter_(SinkFilter::exceptions_only()),
      failure_reporter_(SinkType::PostHogErrorTracking) {}

runtime::Future<LogSinkClient> PostHogErrorTrackingSink::start(
    runtime::RuntimePtr runtime, model::log_sinks::PostHogErrorTrackingConfig config,
    std::string default_host, common::http::FetchClientPtr fetch_client,
    std::shared_ptr<SharedDeploymentMetadata> deployment,
    std::shared_ptr<std::atomic<uint64_t>> egress_bytes, bool verify) {
  log::info(kTarget, "Starting PostHogErrorTrackingSink");
  if (!fetch_client) throw errors::Error("no outbound HTTP client for the PostHog sink");
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  url::Url endpoint = posthog_url(config.host.value_or(default_host), kPostHogCapturePath);
  auto sink = std::make_shared<PostHogErrorTrackingSink>(
      runtime, std::move(config), std::move(endpoint), std::move(fetch_client),
      std::move(receiver), std::move(deployment), std::move(egress_bytes));
  if (verify) {
    co_await sink->verify_creds();
    log::info(kTarget, "PostHogErrorTrackingSink verified!");
  }
  co_return spawn_sink(*runtime, runtime::task_names::kPosthogEtSink, std::move(sink),
                       std::move(sender));
}

runtime::Future<void> PostHogErrorTrackingSink::verify_creds() {
  co_await verify_posthog_token(*fetch_client_, endpoint_, config_.api_key);
}

runtime::Future<void> PostHogErrorTrackingSink::go() {
  co_await run_batch_loop(events_, BatchLoop{.target = kTarget,
                                             .sink_name = "PostHogErrorTrackingSink",
                                             .batch_size = kPostHogErrorTrackingBatchSize,
                                             .filter = &filter_,
                                             .process = [this](LogEventBatch batch) {
                                               return process_events(std::move(batch));
                                             },
                                             .reporter = &failure_reporter_,
                                             .backoff = &backoff_});
}

runtime::Future<void> PostHogErrorTrackingSink::process_events(LogEventBatch batch) {
  metrics::posthog_et_sink_logs_received(batch.size());
  const LoggingDeploymentMetadata deployment = deployment_->get();
  std::string body;
  json::Writer w(body);
  w.begin_object().key("api_key").string(config_.api_key).key("batch").begin_array();
  size_t built = 0;
  for (const LogEventPtr& event : batch) {
    if (std::optional<std::string> one = posthog_exception_event(*event, deployment)) {
      w.raw(*one);
      ++built;
    }
  }
  w.end_array().end_object();
  if (built == 0) co_return;
  co_await send_batch(std::move(body));
  metrics::posthog_et_sink_logs_sent(built);
}

runtime::Future<void> PostHogErrorTrackingSink::send_batch(std::string body) {
  // Named, not a temporary of the awaited call: g++ 12 mis-copies those.
  JsonDelivery delivery{
      .url = endpoint_.href(),
      .attempts = kAttempts,
      .warn_retry = retry_warning(kTarget, "PostHog Error Tracking"),
      .count_egress = egress_counter(metrics::posthog_et_sink_network_egress_bytes, egress_bytes_)};
  co_await post_json_with_retries(*runtime_, *fetch_client_, backoff_, std::move(body),
                                  std::move(delivery));
}

}  // namespace quorva::log_streaming
