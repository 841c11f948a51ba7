// g++ 12 warns falsely that a moved-from document value may be uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "model/log_sinks/types/posthog.h"

#include <fmt/format.h>

#include "base/text/quote.h"
#include "model/log_sinks/types/stored_text.h"

namespace quorva::model::log_sinks {

namespace {

value::QuorvaValue text_or_null(const std::optional<std::string>& text) {
  return text ? value::QuorvaValue::string(*text) : value::QuorvaValue();
}

std::string effective_host(const std::optional<std::string>& host) {
  return text::debug_quote(host ? std::string_view(*host) : kPostHogDefaultHost);
}

}  // namespace

PostHogLogsConfig PostHogLogsConfig::from_stored(const PostHogLogsSinkConfig& stored) {
  return PostHogLogsConfig{.api_key = required_text(stored.api_key, "apiKey"),
                           .host = optional_text(stored.host, "host"),
                           .service_name = optional_text(stored.service_name, "serviceName"),
                           .topics = stored.topics};
}

PostHogLogsSinkConfig PostHogLogsConfig::to_stored() const {
  PostHogLogsSinkConfig out;
  out.api_key = value::QuorvaValue::string(api_key);
  out.host = text_or_null(host);
  out.service_name = text_or_null(service_name);
  out.topics = topics;
  return out;
}

std::string PostHogLogsConfig::display() const {
  return fmt::format("PostHogLogsConfig {{ host: {} }}", effective_host(host));
}

PostHogErrorTrackingConfig PostHogErrorTrackingConfig::from_stored(
    const PostHogErrorTrackingSinkConfig& stored) {
  return PostHogErrorTrackingConfig{.api_key = required_text(stored.api_key, "apiKey"),
                                    .host = optional_text(stored.host, "host")};
}

PostHogErrorTrackingSinkConfig PostHogErrorTrackingConfig::to_stored() const {
  PostHogErrorTrackingSinkConfig out;
  out.api_key = value::QuorvaValue::string(api_key);
  out.host = text_or_null(host);
  return out;
}

std::string PostHogErrorTrackingConfig::display() const {
  return fmt::format("PostHogErrorTrackingConfig {{ host: {} }}", effective_host(host));
}

}  // namespace quorva::model::log_sinks
