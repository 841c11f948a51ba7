// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/sinks/axiom.h"
#include "log_streaming/sinks/datadog.h"
#include "log_streaming/sinks/local_sink.h"
#include "log_streaming/sinks/posthog_error_tracking.h"
#include "log_streaming/sinks/posthog_logs.h"
#include "log_streaming/sinks/sentry.h"
#include "log_streaming/sinks/webhook.h"
#include "model/log_sinks/types/axiom.h"
#include "model/log_sinks/types/datadog.h"
#include "model/log_sinks/types/webhook.h"

namespace quorva::log_streaming {

runtime::Future<LogSinkClient> LogManager::config_to_log_sink_client(
    model::log_sinks::SinkConfig config, model::log_sinks::SinkState status) {
  // Only a new sink is checked against its destination; a restarted one starts quietly.
  const bool verify = std::holds_alternative<model::log_sinks::SinkPending>(status);
  if (const auto* local = std::get_if<model::log_sinks::LocalSinkConfig>(&config)) {
    co_return LocalSink::start(args_.runtime, local->path);
  }
  // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
  runtime::RuntimePtr rt = args_.runtime;
  common::http::FetchClientPtr fetch = args_.fetch_client;
  if (const auto* webhook = std::get_if<model::log_sinks::WebhookConfig>(&config)) {
    model::log_sinks::WebhookConfig settings = *webhook;
    LogSinkClient client = co_await WebhookSink::start(rt, std::move(settings), fetch, metadata_,
                                                       egress_bytes_, verify);
    co_return client;
  }
  if (const auto* axiom = std::get_if<model::log_sinks::AxiomConfig>(&config)) {
    model::log_sinks::AxiomConfig settings = *axiom;
    std::string default_host = args_.vendor_origins.axiom();
    LogSinkClient client = co_await AxiomSink::start(rt, std::move(settings), std::move(default_host),
                                                     fetch, metadata_, egress_bytes_, verify);
    co_return client;
  }
  if (const auto* datadog = std::get_if<model::log_sinks::DatadogConfig>(&config)) {
    model::log_sinks::DatadogConfig settings = *datadog;
    url::Url endpoint = args_.vendor_origins.datadog(settings.site_location);
    LogSinkClient client = co_await DatadogSink::start(rt, std::move(settings), std::move(endpoint),
                                                       fetch, metadata_, egress_bytes_, verify);
    co_return client;
  }
  if (const auto* sentry = std::get_if<model::log_sinks::SentryConfig>(&config)) {
    model::log_sinks::SentryConfig settings = *sentry;
    LogSinkClient client = co_await SentrySink::start(rt, std::move(settings), metadata_, verify);
    co_return client;
  }
  if (const auto* logs = std::get_if<model::log_sinks::PostHogLogsConfig>(&config)) {
    model::log_sinks::PostHogLogsConfig settings = *logs;
    std::string default_host = args_.vendor_origins.posthog();
    LogSinkClient client =
        co_await PostHogLogsSink::start(rt, std::move(settings), std::move(default_host), fetch,
                                        metadata_, egress_bytes_, verify);
    co_return client;
  }
  if (const auto* errors_config =
          std::get_if<model::log_sinks::PostHogErrorTrackingConfig>(&config)) {
    model::log_sinks::PostHogErrorTrackingConfig settings = *errors_config;
    std::string default_host = args_.vendor_origins.posthog();
    LogSinkClient client =
        co_await PostHogErrorTrackingSink::start(rt, std::move(settings), std::move(default_host),
                                                 fetch, metadata_, egress_bytes_, verify);
    co_return client;
  }
  // Every kind is handled above; a kind added without its delivery fails its row with this
  // message instead of pretending to stream.
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "LogSinkKindNotAvailable",
      fmt::format("Log streams of kind {} are not available on this server yet.",
                  model::log_sinks::as_str(config.sink_type()))));
}

}  // namespace quorva::log_streaming
