#pragma once
// Reading push requests: the JSON body, read as the common body extractor reads one (content
// type, the route's size limit, the "parse_json" span, "BadJsonBody" refusals naming the JSON
// path) except that a map key given twice keeps its last value (records still refuse a field
// given twice themselves); records whose members are read by hand; where the request came from;
// the endpoints as route handlers.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/extract/extract.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"
#include "local_backend/app_state.h"
#include "model/components/types/json_records.h"
#include "model/deployment_audit_log/events.h"

namespace quorva::local_backend {

// A push endpoint as a route handler over a copy of the state.
using PushEndpoint = runtime::Future<common::http::Response> (*)(LocalAppState, common::http::Request&);
inline common::http::Handler push_route(const LocalAppState& state, PushEndpoint endpoint) {
  return [state, endpoint](common::http::Request& request) { return endpoint(state, request); };
}

// Where a push request came from (client address and user agent, as `ExtractRequestMetadata`
// reads them), in the form the audit log records.
inline model::deployment_audit_log::RequestMetadata push_request_metadata(
    const common::http::Request& request) {
  common::execution_context::RequestMetadata m =
      common::http::ExtractRequestMetadata::extract(request).value;
  model::deployment_audit_log::RequestMetadata out;
  if (m.ip) out.client_ip = m.ip->as_str();
  if (m.user_agent) out.client_user_agent = m.user_agent->as_str();
  return out;
}

// Reads a record whose members are read by hand: an object (unknown members skipped, a member
// given twice refused, the first missing one of `required` reported after the closing brace) or
// an array of all its values in field order. `read_field(index, step)` reads the value of field
// `index` at `step`.
template <typename ReadField>
void read_struct_record(json::Reader& r, const json::PathStep& step, std::string_view record,
                        std::span<const std::string_view> fields,
                        std::initializer_list<size_t> required, ReadField&& read_field) {
  if (json::at_step(step, [&] { return r.peek(); }) == json::Kind::kArray) {
    model::components::read_array_record(r, step, record, fields.size(), read_field);
    return;
  }
  json::at_step(step, [&] { json::expect_object(r, record); });
  json::StructReader members(r, fields);
  while (std::optional<size_t> f = json::at_step(step, [&] { return members.next(); })) {
    const std::string key = members.key();
    read_field(*f, step.name(key));
  }
  json::at_step(step, [&] {
    for (size_t i : required) members.require(i);
  });
}

// One whole JSON text as a `T`, map keys given twice keeping their last value. Throws the
// reader's and the record's errors (with their paths).
template <typename T>
T parse_push_body(std::string_view text) {
  json::ReadOptions options;
  options.refuse_duplicate_keys = false;
  json::Reader r(text, options);
  const json::PathStep root;
  T value = T::read(r, root);
  r.finish();
  return value;
}

template <typename T>
runtime::Future<T> read_push_body(common::http::Request& request) {
  namespace detail = common::http::extract_detail;
  detail::check_json_content_type(request);
  std::string body = co_await common::http::buffer_body(request);
  std::optional<T> value;
  {
    common::tracing::Span span = common::tracing::Span::enter_with_local_parent("parse_json");
    try {
      value.emplace(parse_push_body<T>(body));
    } catch (const errors::Error& e) {
      detail::refuse_json(e);
    }
  }
  co_return std::move(*value);
}

}  // namespace quorva::local_backend
