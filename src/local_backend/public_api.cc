#include "local_backend/public_api.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "application/function_runs.h"
#include "base/text/utf8.h"
#include "base/url/url.h"
#include "common/components/component_path.h"
#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/http/resolved_hostname.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "keybroker/operations.h"
#include "local_backend/args_structs.h"
#include "local_backend/authentication.h"
#include "local_backend/parse.h"

namespace quorva::local_backend {

using application::RedactedActionError;
using application::RedactedActionReturn;
using application::RedactedMutationError;
using application::RedactedMutationReturn;
using application::RedactedQueryReturn;
using application::api::FunctionError;
using application::api::FunctionReturn;
using application::function_log::RedactedJsError;
using application::function_log::RedactedLogLines;
using common::http::Request;
using common::http::Response;
using common::identity::Identity;
using common::version::ClientVersion;

// ---- UdfResponse

UdfResponse UdfResponse::success(std::string value, RedactedLogLines log_lines) {
  return UdfResponse{Success{std::move(value), std::move(log_lines)}};
}

UdfResponse UdfResponse::error(RedactedJsError error, RedactedLogLines log_lines,
                               std::optional<value::ValueFormat> format,
                               const ClientVersion& client_version) {
  std::string message = error.to_string();
  std::optional<json::Value> data;
  if (std::optional<value::QuorvaValue> custom = std::move(error).custom_data_if_any()) {
    data = value::export_value(*custom, format.value_or(client_version.default_format()));
  }
  return UdfResponse{Error{std::move(message), std::move(log_lines), std::move(data)}};
}

namespace {
void write_log_lines(json::Writer& w, const RedactedLogLines& lines) {
  if (lines.lines.empty()) return;
  w.key("logLines").begin_array();
  for (const std::string& line : lines.lines) w.string(line);
  w.end_array();
}
}  // namespace

void write_json(json::Writer& w, const UdfResponse& response) {
  w.begin_object();
  if (const auto* ok = std::get_if<UdfResponse::Success>(&response.result)) {
    w.key("status").string("success");
    w.key("value").raw(ok->value);
    write_log_lines(w, ok->log_lines);
  } else {
    const auto& failed = std::get<UdfResponse::Error>(response.result);
    w.key("status").string("error");
    w.key("errorMessage").string(failed.error_message);
    if (failed.error_data) w.key("errorData").value(*failed.error_data);
    write_log_lines(w, failed.log_lines);
  }
  w.end_object();
}

// ---- value formats

std::string export_value(const value::JsonPackedValue<value::QuorvaValue>& packed,
                         std::optional<value::ValueFormat> format,
                         const ClientVersion& client_version) {
  const value::ValueFormat chosen = format.value_or(client_version.default_format());
  if (chosen == value::ValueFormat::EncodedJson) {
    // The packed text is the encoded form already: only check that it is one JSON value.
    json::Reader r(packed.as_str());
    (void)r.skip_value();
    r.finish();
    return std::string(packed.as_str());
  }
  value::QuorvaValue v;
  try {
    v = value::json_deserialize(packed.as_str());
  } catch (errors::Error& e) {
    throw errors::wrap_error_message(std::move(e), [](std::string msg) {
      return fmt::format("Function return value invalid: {}", msg);
    });
  }
  return json::to_string(value::export_value(v, chosen));
}

std::optional<value::ValueFormat> requested_format(const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  return value::value_format_from_str(*format);
}

// ---- handlers

namespace {

enum class UdfKind { Query, Mutation, Action };

// What every handler takes from the request head, in extractor order.
struct RequestHead {
  common::http::ResolvedHostname host;
  common::execution_context::RequestId request_id;
  common::execution_context::RequestMetadata metadata;
  sync_types::AuthenticationToken token;
  ClientVersion client_version;
};

runtime::Future<RequestHead> extract_head(const RouterState& state, Request& request) {
  common::http::ResolvedHostname host = common::http::ExtractResolvedHostname::extract(request);
  common::execution_context::RequestId request_id =
      common::http::ExtractRequestId::extract(request, *state.runtime).value;
  common::execution_context::RequestMetadata metadata =
      common::http::ExtractRequestMetadata::extract(request).value;
  sync_types::AuthenticationToken token = ExtractAuthenticationToken::extract(request).token;
  ClientVersion client_version = common::http::ExtractClientVersion::extract(request).value;
  RequestHead head{std::move(host), std::move(request_id), std::move(metadata), std::move(token),
                   std::move(client_version)};
  co_return head;
}

Response answer(UdfResponse response) {
  return common::http::Json<UdfResponse>{std::move(response)}.into_response();
}

template <typename Return, typename Failure, typename Outcome>
UdfResponse udf_response(Outcome outcome, std::optional<value::ValueFormat> format,
                         const ClientVersion& client_version) {
  if (auto* ok = std::get_if<Return>(&outcome)) {
    std::string value = export_value(ok->value, format, client_version);
    return UdfResponse::success(std::move(value), std::move(ok->log_lines));
  }
  auto& failed = std::get<Failure>(outcome);
  return UdfResponse::error(std::move(failed.error), std::move(failed.log_lines), format,
                            client_version);
}

common::components::ExportPath parse_export_path(const std::string& text) {
  try {
    return common::components::ExportPath::from_str(text);
  } catch (errors::Error& e) {
    throw bad_udf_path_error(text, std::move(e));
  }
}

// Runs one public query at `ts` and answers it in `format`.
runtime::Future<UdfResponse> run_query(const RouterState& state, const RequestHead& head,
                                       common::execution_context::RequestContext context,
                                       Identity identity, common::components::ExportPath path,
                                       sync_types::SerializedArgs args,
                                       std::optional<value::ValueFormat> format,
                                       application::api::QueryTimestamp ts) {
  common::functions::FunctionCaller caller =
      common::functions::FunctionCaller::HttpApi{head.client_version};
  std::optional<std::string> journal;
  std::optional<uint8_t> reason;
  RedactedQueryReturn out = co_await state.api->execute_public_query(
      head.host, std::move(context), std::move(identity), std::move(path), std::move(args),
      std::move(caller), ts, std::move(journal), reason);
  if (auto* value = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&out.result)) {
    std::string text = export_value(*value, format, head.client_version);
    co_return UdfResponse::success(std::move(text), std::move(out.log_lines));
  }
  co_return UdfResponse::error(std::get<RedactedJsError>(std::move(out.result)),
                               std::move(out.log_lines), format, head.client_version);
}

// Steps shared by the query, mutation and action routes once the request is extracted.
runtime::Future<Response> run_udf(RouterState state, UdfKind kind, RequestHead head,
                                  std::string path_text, udf::UdfArgsJson args,
                                  std::optional<std::string> format_text) {
  common::components::ExportPath path = parse_export_path(path_text);
  common::execution_context::RequestContext context{head.request_id, head.metadata};
  common::execution_context::RequestContext auth_context = context;
  Identity identity =
      co_await state.api->authenticate(head.host, std::move(auth_context), std::move(head.token));
  sync_types::SerializedArgs serialized = std::move(args).into_serialized_args();
  common::functions::FunctionCaller caller =
      common::functions::FunctionCaller::HttpApi{head.client_version};
  const std::optional<value::ValueFormat> format = requested_format(format_text);

  std::optional<UdfResponse> response;
  switch (kind) {
    case UdfKind::Query: {
      UdfResponse answered = co_await run_query(
          state, head, std::move(context), std::move(identity), std::move(path),
          std::move(serialized), format, application::api::QueryTimestamp::latest());
      response.emplace(std::move(answered));
      break;
    }
    case UdfKind::Mutation: {
      std::optional<model::session_requests::types::SessionRequestIdentifier> identifier;
      std::optional<uint64_t> queue_length;
      application::api::MutationOutcome out = co_await state.api->execute_public_mutation(
          head.host, std::move(context), std::move(identity), std::move(path),
          std::move(serialized), std::move(caller), std::move(identifier), queue_length);
      response = udf_response<RedactedMutationReturn, RedactedMutationError>(std::move(out), format,
                                                                             head.client_version);
      break;
    }
    case UdfKind::Action: {
      application::api::ActionOutcome out = co_await state.api->execute_public_action(
          head.host, std::move(context), std::move(identity), std::move(path),
          std::move(serialized), std::move(caller));
      response = udf_response<RedactedActionReturn, RedactedActionError>(std::move(out), format,
                                                                         head.client_version);
      break;
    }
  }
  co_return answer(std::move(*response));
}

// Steps shared by "/function" and the run-by-path route once the caller is known.
runtime::Future<Response> run_any_function(
    RouterState state, RequestHead head, common::execution_context::RequestContext context,
    Identity identity, common::components::CanonicalizedComponentFunctionPath path,
    udf::UdfArgsJson args, std::optional<std::string> format_text) {
  sync_types::SerializedArgs serialized = std::move(args).into_serialized_args();
  common::functions::FunctionCaller caller =
      common::functions::FunctionCaller::HttpApi{head.client_version};
  const std::optional<value::ValueFormat> format = requested_format(format_text);
  application::api::FunctionOutcome out = co_await state.api->execute_any_function(
      head.host, std::move(context), std::move(identity), std::move(path), std::move(serialized),
      std::move(caller));
  UdfResponse response =
      udf_response<FunctionReturn, FunctionError>(std::move(out), format, head.client_version);
  co_return answer(std::move(response));
}

runtime::Future<Identity> authenticate(const RouterState& state, RequestHead& head,
                                       const common::execution_context::RequestContext& context) {
  common::execution_context::RequestContext auth_context = context;
  sync_types::AuthenticationToken token = std::move(head.token);
  Identity identity =
      co_await state.api->authenticate(head.host, std::move(auth_context), std::move(token));
  co_return identity;
}

bool is_admin(const Identity& identity) {
  return std::holds_alternative<Identity::InstanceAdmin>(identity.variant()) ||
         std::holds_alternative<Identity::ActingUser>(identity.variant());
}

// The text the run-by-path route captured, as sent (before any percent-decoding): the request
// path without the segments that precede the rest capture in the matched pattern.
std::string raw_function_identifier(const Request& request) {
  std::string_view path = request.path();
  const std::string pattern = request.matched_route.value_or("");
  const size_t star = pattern.find("/*");
  const size_t fixed_segments =
      star == std::string::npos
          ? 0
          : static_cast<size_t>(std::count(pattern.begin(), pattern.begin() + star + 1, '/'));
  size_t pos = 0;
  for (size_t i = 0; i < fixed_segments; ++i) {
    const size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) return "";
    pos = slash + 1;
  }
  return std::string(path.substr(pos));
}

[[noreturn]] void missing_identifier() {
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "MissingIdentifier",
      "Path or function name not provided in path, e.g. /api/run/messages/list"));
}

}  // namespace

runtime::Future<Response> public_query_get(RouterState state, Request& request) {
  UdfArgsQuery query = common::http::extract::Query<UdfArgsQuery>::extract(request).value;
  RequestHead head = co_await extract_head(state, request);
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::public_api::public_query_get::{{closure}}");
  Response response =
      co_await run_udf(std::move(state), UdfKind::Query, std::move(head), std::move(query.path),
                       std::move(query.args), std::move(query.format));
  co_return response;
}

namespace {
runtime::Future<Response> post_udf(RouterState state, Request& request, UdfKind kind,
                                   std::string span_name) {
  RequestHead head = co_await extract_head(state, request);
  UdfPostRequest body = (co_await common::http::extract_json<UdfPostRequest>(request)).value;
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(std::move(span_name));
  Response response =
      co_await run_udf(std::move(state), kind, std::move(head), std::move(body.path),
                       std::move(body.args), std::move(body.format));
  co_return response;
}
}  // namespace

runtime::Future<Response> public_query_post(RouterState state, Request& request) {
  return post_udf(std::move(state), request, UdfKind::Query,
                  "local_backend::public_api::public_query_post::{{closure}}");
}

runtime::Future<Response> public_mutation_post(RouterState state, Request& request) {
  return post_udf(std::move(state), request, UdfKind::Mutation,
                  "local_backend::public_api::public_mutation_post::{{closure}}");
}

runtime::Future<Response> public_action_post(RouterState state, Request& request) {
  return post_udf(std::move(state), request, UdfKind::Action,
                  "local_backend::public_api::public_action_post::{{closure}}");
}

runtime::Future<Response> public_function_post(RouterState state, Request& request) {
  RequestHead head = co_await extract_head(state, request);
  UdfPostRequestWithComponent body =
      (co_await common::http::extract_json<UdfPostRequestWithComponent>(request)).value;
  common::execution_context::RequestContext context{head.request_id, head.metadata};
  Identity identity = co_await authenticate(state, head, context);
  if (!is_admin(identity)) throw errors::Error(keybroker::bad_admin_key_error(std::nullopt));
  common::components::ComponentPath component =
      common::components::ComponentPath::deserialize(body.component_path);
  sync_types::CanonicalizedUdfPath udf_path = parse_udf_path(body.path);
  common::components::CanonicalizedComponentFunctionPath path{std::move(component),
                                                              std::move(udf_path)};
  Response response = co_await run_any_function(
      std::move(state), std::move(head), std::move(context), std::move(identity), std::move(path),
      std::move(body.args), std::move(body.format));
  co_return response;
}

runtime::Future<Response> public_function_post_with_path(RouterState state, Request& request) {
  RequestHead head = co_await extract_head(state, request);
  const std::string identifier = raw_function_identifier(request);
  UdfPostRequestArgsOnly body =
      (co_await common::http::extract_json<UdfPostRequestArgsOnly>(request)).value;
  common::execution_context::RequestContext context{head.request_id, head.metadata};
  Identity identity = co_await authenticate(state, head, context);

  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = identifier.find('/', start);
    std::string piece = url::percent_decode(
        std::string_view(identifier)
            .substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (!text::is_valid_utf8(piece)) missing_identifier();
    pieces.push_back(std::move(piece));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2) missing_identifier();
  const std::string function_name = std::move(pieces.back());
  pieces.pop_back();
  std::string module_path;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) module_path += '/';
    module_path += pieces[i];
  }
  sync_types::CanonicalizedUdfPath udf_path =
      parse_udf_path(fmt::format("{}:{}", module_path, function_name));
  common::components::CanonicalizedComponentFunctionPath path{common::components::ComponentPath(),
                                                              std::move(udf_path)};
  Response response = co_await run_any_function(
      std::move(state), std::move(head), std::move(context), std::move(identity), std::move(path),
      std::move(body.args), std::move(body.format));
  co_return response;
}

void write_json(json::Writer& w, const QueryBatchResponse& response) {
  w.begin_object();
  w.key("results").begin_array();
  for (const UdfResponse& result : response.results) write_json(w, result);
  w.end_array();
  w.end_object();
}

runtime::Future<Response> public_get_query_ts(RouterState state, Request& request) {
  const common::http::ResolvedHostname host =
      common::http::ExtractResolvedHostname::extract(request);
  const common::execution_context::RequestId request_id =
      common::http::ExtractRequestId::extract(request, *state.runtime).value;
  const common::types::RepeatableTimestamp ts =
      co_await state.api->latest_timestamp(host, request_id);
  co_return common::http::Json<Ts>{Ts{SerializedTs::from_timestamp(ts.ts())}}.into_response();
}

runtime::Future<Response> public_query_at_ts_post(RouterState state, Request& request) {
  RequestHead head = co_await extract_head(state, request);
  UdfPostWithTsRequest body =
      (co_await common::http::extract_json<UdfPostWithTsRequest>(request)).value;
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::public_api::public_query_at_ts_post::{{closure}}");
  common::components::ExportPath path = parse_export_path(body.path);
  common::execution_context::RequestContext context{head.request_id, head.metadata};
  Identity identity = co_await authenticate(state, head, context);
  const sync_types::Timestamp ts = client_value(
      "InvalidTimestamp", [&] { return body.ts.to_timestamp(); },
      [](const std::string& reason) { return "Invalid ts: " + reason; });
  sync_types::SerializedArgs args = std::move(body.args).into_serialized_args();
  // Checked before the run, so that a refused format has run nothing.
  const std::optional<value::ValueFormat> format = requested_format(body.format);
  UdfResponse response =
      co_await run_query(state, head, std::move(context), std::move(identity), std::move(path),
                         std::move(args), format, application::api::QueryTimestamp::at_ts(ts));
  co_return answer(std::move(response));
}

runtime::Future<Response> public_query_batch_post(RouterState state, Request& request) {
  RequestHead head = co_await extract_head(state, request);
  QueryBatchArgs body = (co_await common::http::extract_json<QueryBatchArgs>(request)).value;
  const common::types::RepeatableTimestamp ts =
      co_await state.api->latest_timestamp(head.host, head.request_id);
  common::execution_context::RequestContext context{head.request_id, head.metadata};
  Identity identity = co_await authenticate(state, head, context);
  QueryBatchResponse response;
  for (UdfPostRequest& query : body.queries) {
    const std::optional<value::ValueFormat> format = requested_format(query.format);
    common::components::ExportPath path = parse_export_path(query.path);
    sync_types::SerializedArgs args = std::move(query.args).into_serialized_args();
    common::execution_context::RequestContext run_context = context;
    Identity run_identity = identity;
    UdfResponse result = co_await run_query(
        state, head, std::move(run_context), std::move(run_identity), std::move(path),
        std::move(args), format, application::api::QueryTimestamp::at_ts(ts.ts()));
    response.results.push_back(std::move(result));
  }
  co_return common::http::Json<QueryBatchResponse>{std::move(response)}.into_response();
}

common::http::Router public_api_router(RouterState state) {
  using Handler = runtime::Future<Response> (*)(RouterState, Request&);
  const auto bind = [&state](Handler handler) {
    return [state, handler](Request& request) { return handler(state, request); };
  };
  common::http::Router router;
  router.get("/query", bind(&public_query_get));
  router.post("/query", bind(&public_query_post));
  router.post("/mutation", bind(&public_mutation_post));
  router.post("/action", bind(&public_action_post));
  router.post("/function", bind(&public_function_post));
  router.post("/run/*functionIdentifier", bind(&public_function_post_with_path));
  router.post("/query_ts", bind(&public_get_query_ts));
  router.post("/query_at_ts", bind(&public_query_at_ts_post));
  router.post("/query_batch", bind(&public_query_batch_post));
  router.body_limit(*common::knobs::MAX_BACKEND_PUBLIC_API_REQUEST_SIZE);
  return router;
}

}  // namespace quorva::local_backend
