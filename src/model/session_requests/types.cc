#include "model/session_requests/types.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "value/object_fields.h"

namespace quorva::model::session_requests::types {

namespace {

using value::FieldMap;
using value::QuorvaValue;

std::optional<QuorvaValue> take(FieldMap& fields, std::string_view key) {
  return value::remove_field(fields, key);
}

// The debug form of an optional value, as the messages show what was found under a key.
std::string debug_found(const std::optional<QuorvaValue>& v) {
  return v ? "Some(" + v->debug_string() + ")" : "None";
}

// The keys not yet taken out, as an object in debug form.
std::string debug_rest(const FieldMap& fields) {
  return value::QuorvaObject::try_from(fields).debug_string();
}

value::FieldName key(std::string_view text) { return value::FieldName::from_str(text); }

}  // namespace

std::string SessionRequestIdentifier::debug_string() const {
  return fmt::format("SessionRequestIdentifier {{ session_id: {}, request_id: {} }}",
                     session_id.to_string(), request_id);
}

SessionRequestOutcome SessionRequestOutcome::from_object(value::QuorvaObject object) {
  FieldMap fields = std::move(object).into_map();
  std::optional<QuorvaValue> type = take(fields, "type");
  if (!type || type->as_string() == nullptr) {
    throw errors::Error(
        fmt::format("Missing `type` field for SessionRequestOutcome: {}", debug_rest(fields)));
  }
  if (type->as_string()->as_str() != "mutation") {
    throw errors::Error(
        fmt::format("Invalid `type` field for SessionRequestOutcome: {}", debug_rest(fields)));
  }
  std::optional<QuorvaValue> result = take(fields, "result");
  if (!result || result->as_string() == nullptr) {
    throw errors::Error(
        fmt::format("Invalid result field for SessionRequestOutcome: {}", debug_found(result)));
  }
  std::optional<QuorvaValue> lines = take(fields, "logLines");
  if (!lines || lines->as_array() == nullptr) {
    throw errors::Error(
        fmt::format("Invalid logLines field for SessionRequestOutcome: {}", debug_found(lines)));
  }
  events::log_lines::LogLines log_lines;
  for (const QuorvaValue& element : lines->as_array()->elements()) {
    try {
      log_lines.push(events::log_lines::LogLine::from_value(element));
    } catch (errors::Error& e) {
      throw std::move(e).context(
          fmt::format("Invalid log line inside SessionRequestOutcome: {}", element.debug_string()));
    }
  }
  return SessionRequestOutcome{
      Mutation{value::JsonPackedValue<value::PendingValue>::from_stored_text(
                   std::string(result->as_string()->as_str())),
               std::move(log_lines)}};
}

value::QuorvaObject SessionRequestOutcome::to_object() const {
  std::vector<QuorvaValue> lines;
  lines.reserve(mutation.log_lines.lines().size());
  for (const auto& line : mutation.log_lines.lines()) lines.push_back(line.to_value());
  FieldMap fields;
  fields.emplace(key("type"), QuorvaValue::string("mutation"));
  fields.emplace(key("result"), QuorvaValue::string(mutation.result.as_str()));
  fields.emplace(key("logLines"), QuorvaValue::array(std::move(lines)));
  return value::QuorvaObject::try_from(std::move(fields));
}

SessionRequestRecord SessionRequestRecord::from_object(value::QuorvaObject object) {
  FieldMap fields = std::move(object).into_map();

  std::optional<QuorvaValue> session = take(fields, "sessionId");
  if (!session || session->as_string() == nullptr) {
    throw errors::Error(
        fmt::format("Invalid sessionId field for SessionRequest: {}", debug_found(session)));
  }
  sync_types::SessionId session_id =
      sync_types::SessionId::from_str(session->as_string()->as_str());

  std::optional<QuorvaValue> request = take(fields, "requestId");
  if (!request || !request->as_int64()) {
    throw errors::Error(
        fmt::format("Invalid requestId field for SessionRequest: {}", debug_found(request)));
  }
  const int64_t request_number = *request->as_int64();
  if (request_number < 0 || request_number > std::numeric_limits<uint32_t>::max()) {
    throw errors::Error("out of range integral type conversion attempted");
  }

  std::optional<QuorvaValue> outcome = take(fields, "outcome");
  if (!outcome || outcome->as_object() == nullptr) {
    // The stored outcome is the mutation's result: the message has always named it so.
    throw errors::Error(
        fmt::format("Invalid result field for SessionRequest: {}", debug_found(outcome)));
  }
  SessionRequestOutcome parsed_outcome = SessionRequestOutcome::from_object(*outcome->as_object());

  std::optional<QuorvaValue> identity = take(fields, "identity");
  if (!identity || identity->as_string() == nullptr) {
    throw errors::Error(
        fmt::format("Invalid identity field for SessionRequest: {}", debug_found(identity)));
  }
  common::identity::InertIdentity inert =
      common::identity::InertIdentity::parse(identity->as_string()->as_str());

  return SessionRequestRecord{session_id, static_cast<uint32_t>(request_number),
                              std::move(parsed_outcome), std::move(inert)};
}

value::QuorvaObject SessionRequestRecord::to_object() const {
  FieldMap fields;
  fields.emplace(key("sessionId"), QuorvaValue::string(session_id.to_string()));
  fields.emplace(key("requestId"), QuorvaValue::int64(static_cast<int64_t>(request_id)));
  fields.emplace(key("outcome"), QuorvaValue(outcome.to_object()));
  fields.emplace(key("identity"), QuorvaValue::string(identity.to_string()));
  return value::QuorvaObject::try_from(std::move(fields));
}

}  // namespace quorva::model::session_requests::types
