// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/sinks/axiom.h"
#include "log_streaming/sinks/datadog.h"
#include "log_streaming/sinks/local_sink.h"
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
  if (const auto* webhook = std::get_if<model::log_sinks::WebhookSinkConfig>(&config)) {
    LogSinkClient client = co_await WebhookSink::start(
        args_.runtime, model::log_sinks::WebhookConfig::from_stored(*webhook), args_.fetch_client,
        metadata_, egress_bytes_, verify);
    co_return client;
  }
  if (const auto* axiom = std::get_if<model::log_sinks::AxiomSinkConfig>(&config)) {
    LogSinkClient client = co_await AxiomSink::start(
        args_.runtime, model::log_sinks::AxiomConfig::from_stored(*axiom), args_.fetch_client,
        metadata_, egress_bytes_, verify);
    co_return client;
  }
  if (const auto* datadog = std::get_if<model::log_sinks::DatadogSinkConfig>(&config)) {
    LogSinkClient client = co_await DatadogSink::start(
        args_.runtime, model::log_sinks::DatadogConfig::from_stored(*datadog), args_.fetch_client,
        metadata_, egress_bytes_, verify);
    co_return client;
  }
  // The other outside-service kinds have their settings stored but no delivery yet: their rows fail
  // with a message that says so instead of pretending to stream.
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "LogSinkKindNotAvailable",
      fmt::format("Log streams of kind {} are not available on this server yet.",
                  model::log_sinks::as_str(config.sink_type()))));
}

}  // namespace quorva::log_streaming
