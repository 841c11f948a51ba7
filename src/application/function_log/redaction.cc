#include "application/function_log/redaction.h"

#include <fmt/format.h>

#include "value/value_json.h"

namespace quorva::application::function_log {

runtime::Future<bool> RedactLogsToClient::should_redact_logs_and_error(
    database::Transaction& /*tx*/, common::identity::Identity /*identity*/,
    common::functions::AllowedVisibility /*allowed_visibility*/) {
  co_return redact_logs_to_client_;
}

std::string RedactedJsError::to_string() const {
  std::string out = fmt::format("[Request ID: {}] Server Error", request_id_.as_str());
  if (!redacted_) {
    out += '\n';
    out += error_.display();
  }
  return out;
}

std::string RedactedJsError::nested_to_string() const {
  return redacted_ ? std::string("Server Error") : error_.display();
}

void RedactedJsError::deduplication_hash(value::Sha256& hasher) const {
  hasher.write(error_.display());
  const uint8_t flag = redacted_ ? 1 : 0;
  hasher.write(std::span<const uint8_t>(&flag, 1));
}

std::optional<value::QuorvaValue> RedactedJsError::custom_data_if_any() && {
  return std::move(error_.custom_data);
}

sync_types::ErrorPayload RedactedJsError::into_error_payload() && {
  sync_types::ErrorPayload payload{to_string(), std::nullopt};
  if (error_.custom_data) payload.data = sync_types::PackedValue::pack(*error_.custom_data);
  return payload;
}

std::vector<udf::HttpActionResponsePart> RedactedJsError::to_http_response_parts() && {
  const std::string message =
      redacted_ ? std::string("Server Error") : fmt::format("Server Error: {}", error_.message);
  json::Object body;
  body.push_back("code", fmt::format("[Request ID: {}] {}", request_id_.as_str(), message));
  if (!redacted_) body.push_back("trace", error_.display());
  if (error_.custom_data) body.push_back("data", value::to_internal_json(*error_.custom_data));
  return udf::HttpActionResponsePart::from_json(500, json::Value(std::move(body)));
}

RedactedLogLines RedactedLogLines::from_log_lines(const events::log_lines::LogLines& log_lines,
                                                  bool redacted) {
  RedactedLogLines out;
  if (redacted) return out;
  for (const auto& line : log_lines.lines()) {
    auto strings = line.to_pretty_strings();
    std::move(strings.begin(), strings.end(), std::back_inserter(out.lines));
  }
  return out;
}

json::Value RedactedLogLines::to_json() const {
  json::Array a;
  a.reserve(lines.size());
  for (const auto& l : lines) a.push_back(json::Value(l));
  return json::Value(std::move(a));
}

}  // namespace quorva::application::function_log
