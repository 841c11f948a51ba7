// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/sentry.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <map>

#include "base/json/json.h"
#include "base/sentry/envelope.h"
#include "base/log/log.h"
#include "common/errors/frame_data.h"
#include "common/errors/report.h"
#include "common/runtime/block_in_place.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/sinks/posthog.h"
#include "log_streaming/sinks/spawn_sink.h"
#include "value/value_json.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::sentry";
constexpr std::chrono::milliseconds kShutdownTimeout{2000};

using model::log_sinks::ExceptionFormatVersion;

bool is_ip_address(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

void write_frames(json::Writer& w, const std::vector<errors::FrameData>& frames) {
  w.begin_object().key("frames").begin_array();
  // The outermost call first.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    const sentry::Frame f = errors::to_sentry_frame(*it);
    w.begin_object();
    if (f.function) w.key("function").string(*f.function);
    if (f.filename) w.key("filename").string(*f.filename);
    if (f.lineno) w.key("lineno").uint64(*f.lineno);
    if (f.colno) w.key("colno").uint64(*f.colno);
    if (f.in_app) w.key("in_app").boolean(*f.in_app);
    w.end_object();
  }
  w.end_array().end_object();
}

}  // namespace

std::string sentry_event_json(const LogEvent& event, const model::log_sinks::SentryConfig& config,
                              const LoggingDeploymentMetadata& deployment,
                              std::string_view event_id) {
  const auto* exception = std::get_if<events::log_streaming::Exception>(&event.payload);
  if (exception == nullptr) throw errors::Error("a Sentry event is made of an exception only");
  const events::log_streaming::FunctionEventSource& source = exception->source;

  std::map<std::string, std::string> tags;
  if (config.tags) tags = *config.tags;
  tags.insert_or_assign("func", source.udf_path);
  tags.insert_or_assign("func_type", std::string(common::functions::snake_case_name(source.udf_type)));
  tags.insert_or_assign("func_runtime", std::string(function_runtime_tag(source.environment)));
  tags.insert_or_assign("request_id", source.context.request_id.to_string());
  if (source.cached) tags.insert_or_assign("cached", *source.cached ? "true" : "false");
  if (!source.component_path.is_root()) {
    tags.insert_or_assign("func_component", source.component_path.to_string());
  }

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("event_id").string(event_id);
  w.key("level").string("error");
  w.key("platform").string("node");
  w.key("timestamp").number(static_cast<double>(event.timestamp.seconds()) +
                            event.timestamp.subsec_nanos() / 1e9);
  w.key("exception").begin_object().key("values").begin_array().begin_object();
  if (config.version == ExceptionFormatVersion::V1) {
    w.key("type").string(exception->message);
    if (exception->frames) {
      std::string text;
      for (size_t i = 0; i < exception->frames->size(); ++i) {
        if (i > 0) text.push_back('\n');
        text += (*exception->frames)[i].to_string();
      }
      w.key("value").string(text);
    }
  } else {
    w.key("type").string("Error");
    w.key("value").string(exception->message);
    if (exception->frames) write_frames(w.key("stacktrace"), *exception->frames);
  }
  w.end_object().end_array().end_object();
  w.key("tags").begin_object();
  for (const auto& [k, v] : tags) w.key(k).string(v);
  w.end_object();
  // What the code attached to a thrown application error, in the values' JSON form.
  if (exception->custom_data) {
    w.key("contexts").begin_object().key("QuorvaError").begin_object().key("data");
    value::write_internal_json(*exception->custom_data, w);
    w.end_object().end_object();
  }
  const auto& ip = source.context.request_metadata.ip;
  const bool has_ip = ip && is_ip_address(ip->as_str());
  if (exception->user_identifier || has_ip) {
    w.key("user").begin_object();
    if (exception->user_identifier) w.key("id").string(exception->user_identifier->as_str());
    if (has_ip) w.key("ip_address").string(ip->as_str());
    w.end_object();
  }
  w.key("server_name").string(deployment.deployment_name);
  if (deployment.deployment_type) {
    w.key("environment").string(common::types::as_sentry_tag(*deployment.deployment_type));
  }
  if (config.dsn.host().find(kDatadogSentryIntakeHost) == std::string::npos) {
    w.key("sdk").begin_object().key("name").string("quorva").key("version");
    w.string(exception->udf_server_version ? exception->udf_server_version->to_string()
                                           : std::string("unknown"));
    w.end_object();
  }
  w.end_object();
  return out;
}

SentrySink::SentrySink(model::log_sinks::SentryConfig config,
                       std::shared_ptr<const sentry::Client> client,
                       runtime::BoundedReceiver<LogEventBatch> events,
                       std::shared_ptr<SharedDeploymentMetadata> deployment)
    : config_(std::move(config)),
      client_(std::move(client)),
      events_(std::move(events)),
      deployment_(std::move(deployment)),
      filter_(SinkFilter::exceptions_only()) {}

runtime::Future<LogSinkClient> SentrySink::start(runtime::RuntimePtr runtime,
                                                 model::log_sinks::SentryConfig config,
                                                 std::shared_ptr<SharedDeploymentMetadata> deployment,
                                                 bool verify,
                                                 std::shared_ptr<const sentry::Client> client) {
  log::info(kTarget, "Starting SentrySink");
  if (!client) {
    sentry::ClientOptions options;
    options.dsn = config.dsn;
    client = std::make_shared<const sentry::Client>(std::move(options));
  }
  if (!client->is_enabled()) {
    throw errors::Error("Condition failed: `sentry_client.is_enabled()`");
  }
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kRemoteSinkChannelCapacity);
  auto sink = std::make_shared<SentrySink>(std::move(config), std::move(client),
                                           std::move(receiver), std::move(deployment));
  if (verify) {
    sink->verify_creds();
    log::info(kTarget, "SentrySink verified!");
  }
  co_return spawn_sink(*runtime, runtime::task_names::kSentrySink, std::move(sink),
                       std::move(sender));
}

bool SentrySink::verify_creds() {
  client_->options().transport->send(sentry::Envelope{});
  return runtime::block_in_place([&] { return client_->flush(kShutdownTimeout); });
}

runtime::Future<void> SentrySink::go() {
  for (;;) {
    std::optional<LogEventBatch> input = co_await events_.recv();
    if (!input) {
      log::warn(kTarget, "Stopping SentrySink. Sender was closed.");
      co_return;
    }
    for (LogEventBatch& batch : build_event_batches(std::move(*input), kSentryBatchSize, filter_)) {
      std::optional<errors::Error> failure;
      try {
        process_events(batch);
      } catch (const errors::Error& e) {
        failure.emplace(e);
      }
      if (failure) {
        log::error(kTarget, "Error emitting log event batch in SentrySink.");
        co_await errors::report_error(*failure);
      }
    }
  }
}

void SentrySink::process_events(const LogEventBatch& batch) {
  metrics::sentry_sink_logs_received(batch.size());
  const sentry::ClientOptions& options = client_->options();
  for (const LogEventPtr& event : batch) {
    const sentry::Uuid id = sentry::Uuid::v4(options.random(), options.random());
    // The metadata is copied whole under its lock, so one event never mixes two versions.
    const std::string payload = sentry_event_json(*event, config_, deployment_->get(), id.simple());
    if (!client_->is_enabled()) {
      throw errors::Error("Condition failed: `self.sentry_client.is_enabled()`");
    }
    options.transport->send(sentry::event_envelope(id, payload, options.dsn));
  }
  metrics::sentry_sink_logs_sent(batch.size());
}

}  // namespace quorva::log_streaming
