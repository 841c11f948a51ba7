#include "local_backend/node_action_callbacks.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "application/admin.h"
#include "application/application.h"
#include "application/function_runs.h"
#include "common/component_refs/component_id_text.h"
#include "common/components/component_path.h"
#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/http/request_destination.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "common/tracing/span_helpers.h"
#include "database/transaction.h"
#include "database/usage.h"
#include "errors/error_chain.h"
#include "file_storage/transactional_file_storage.h"
#include "keybroker/tokens.h"
#include "local_backend/authentication.h"
#include "local_backend/callback_args.h"
#include "local_backend/parse.h"
#include "local_backend/public_api.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/session_requests/types.h"
#include "usage_tracking/usage_counter.h"
#include "value/value_json.h"

namespace quorva::local_backend {

using application::RedactedActionError;
using application::RedactedActionReturn;
using application::RedactedMutationError;
using application::RedactedMutationReturn;
using application::RedactedQueryReturn;
using application::function_log::RedactedJsError;
using application::function_log::RedactedLogLines;
using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentId;
using common::execution_context::ExecutionContext;
using common::execution_context::ExecutionId;
using common::execution_context::RequestContext;
using common::execution_context::RequestId;
using common::functions::FunctionCaller;
using common::http::Request;
using common::http::Response;
using common::identity::Identity;

namespace {

// The request's headers are the caller's input: a header that is not readable or does not parse
// is BadRequest "BadCallbackHeader".
errors::ErrorMetadata bad_header(std::string message) {
  return errors::ErrorMetadata::bad_request("BadCallbackHeader", std::move(message));
}

// A header's value when it is present and readable text; `unreadable` is thrown otherwise.
std::optional<std::string> readable_header(const Request& request, std::string_view name,
                                           std::string_view unreadable) {
  std::optional<std::string_view> value = request.header(name);
  if (!value) return std::nullopt;
  if (!common::http::is_visible_ascii(*value)) {
    throw errors::into_error(bad_header(std::string(unreadable)));
  }
  return std::string(*value);
}

// Runs `parse` over a header's value and puts `message` over its failure.
template <typename F>
auto wrapped(std::string_view message, F&& parse) {
  try {
    return parse();
  } catch (errors::Error& e) {
    throw std::move(e).context(bad_header(std::string(message)));
  }
}

// A callback without a valid token is not from a running action: 401 "BadActionCallbackToken"
// with the refusal's message (which never repeats the token).
[[noreturn]] void refuse_token(std::optional<errors::Error> cause, std::string message) {
  errors::ErrorMetadata refusal = errors::ErrorMetadata::unauthenticated("BadActionCallbackToken",
                                                                        std::move(message));
  if (!cause) throw errors::into_error(std::move(refusal));
  throw std::move(*cause).context(std::move(refusal));
}

Response json_answer(json::Value value) {
  return common::http::Json<json::Value>{std::move(value)}.into_response();
}

json::Value object_of(std::string key, json::Value value) {
  json::Object o;
  o.push_back(std::move(key), std::move(value));
  return json::Value(std::move(o));
}

}  // namespace

// ---- token, trace and extractors

ActionTokenCheck check_actions_token(const LocalAppState& state, const Request& request) {
  std::optional<std::string_view> token = request.header(kActionCallbackTokenHeader);
  if (!token) refuse_token(std::nullopt, "Missing callback token - is the call from actions?");
  if (!common::http::is_visible_ascii(*token)) {
    refuse_token(std::nullopt, "Callback token must be an ASCII string");
  }
  const std::chrono::seconds validity =
      std::chrono::duration_cast<std::chrono::seconds>(*common::knobs::V8_ACTION_USER_TIMEOUT) * 2;
  try {
    auto [issued, component] = keybroker::check_action_token(
        state.application.key_broker(), *state.application.runtime(), *token, validity);
    return ActionTokenCheck{issued, component};
  } catch (errors::Error& e) {
    std::string message = e.display();
    refuse_token(std::move(e), std::move(message));
  }
}

std::optional<std::string> get_encoded_span(const Request& request) {
  return readable_header(request, kEncodedParentTraceHeader,
                         "Quorva-Encoded-Parent-Trace must be a string");
}

runtime::Future<ExtractActionIdentity> ExtractActionIdentity::extract(const Request& request,
                                                                      const LocalAppState& state) {
  sync_types::AuthenticationToken token = ExtractAuthenticationToken::extract(request).token;
  const ComponentId component = check_actions_token(state, request).component_id;
  Identity identity = co_await authenticate(state.application, std::move(token));
  {
    Identity tx_identity = identity;
    database::Transaction tx = co_await state.application.begin(std::move(tx_identity));
    // "ComponentNotFound" for a component gone from the tree.
    (void)application::requested_component_path(tx, component);
  }
  co_return ExtractActionIdentity{std::move(identity), component};
}

ExtractExecutionContext ExtractExecutionContext::extract(const Request& request,
                                                         runtime::Runtime& rt) {
  std::optional<std::string> request_id =
      readable_header(request, kRequestIdHeader, "Request id must be a string");
  std::optional<std::string> execution_id =
      readable_header(request, kExecutionIdHeader, "Execution id must be a string");
  ExecutionContext context{
      .request_id = request_id ? wrapped("Invalid request id",
                                         [&] { return RequestId::from_str(*request_id); })
                               : RequestId::new_id(rt),
      .execution_id = execution_id ? wrapped("Invalid execution id",
                                             [&] { return ExecutionId::from_str(*execution_id); })
                                   : ExecutionId::new_id(rt),
      .parent_scheduled_job = std::nullopt,
      .is_root = false,
      .request_metadata = {},
  };
  const std::optional<std::string> root =
      readable_header(request, kRootRequestHeader, "Quorva-Root-Request must be a string");
  context.is_root = root == "true";

  const std::optional<std::string> job_text = readable_header(
      request, kParentScheduledJobHeader, "Parent scheduled job id must be a string");
  std::optional<value::DeveloperDocumentId> job;
  if (job_text) {
    job = wrapped("Invalid scheduled job id",
                  [&] { return value::DeveloperDocumentId::from_str(*job_text); });
  }
  const std::optional<std::string> component_text =
      readable_header(request, kParentScheduledJobComponentIdHeader,
                      "Parent scheduled job component id must be a string");
  const ComponentId job_component = wrapped("Invalid parent scheduled job component id", [&] {
    return common::components::deserialize_from_string(component_text);
  });

  if (std::optional<std::string> ip =
          readable_header(request, kRequestClientIpHeader, "Request client IP must be a string")) {
    context.request_metadata.ip.emplace(*ip);
  }
  if (std::optional<std::string> agent = readable_header(request, kRequestClientUserAgentHeader,
                                                         "Request User-Agent must be a string")) {
    context.request_metadata.user_agent.emplace(*agent);
  }
  if (job) context.parent_scheduled_job = common::functions::ScheduledJobRef{job_component, *job};
  return ExtractExecutionContext{std::move(context)};
}

ExtractActionName ExtractActionName::extract(const Request& request) {
  return ExtractActionName{readable_header(request, kActionFunctionNameHeader,
                                           "Quorva-Action-Function-Name must be a string")};
}

common::http::Middleware action_callbacks_middleware(LocalAppState state) {
  auto shared = std::make_shared<const LocalAppState>(std::move(state));
  return
      [shared](Request& request, const common::http::Handler& next) -> runtime::Future<Response> {
        (void)check_actions_token(*shared, request);
        const common::tracing::EncodedSpan parent{get_encoded_span(request)};
        const std::string path(request.path());
        common::tracing::Span span = common::tracing::initialize_root_from_parent(path, parent);
        Response response = co_await next(request);
        co_return response;
      };
}

// ---- function calls

namespace {

enum class CallKind { Query, Mutation, Action };

// The caller of a function called back from an action.
FunctionCaller action_caller(const ExecutionContext& context) {
  return FunctionCaller::Action{context.parent_scheduled_job, context.execution_id};
}

// A function's outcome as the Node process reads it: values and custom error data in the
// encoded JSON format, whatever the client version; the message of a thrown error with its
// causes ("Server Error" when redacted).
UdfResponse returned(const value::JsonPackedValue<value::QuorvaValue>& value,
                     RedactedLogLines log_lines, const common::version::ClientVersion& version) {
  std::string text = export_value(value, value::ValueFormat::EncodedJson, version);
  return UdfResponse::success(std::move(text), std::move(log_lines));
}

UdfResponse thrown(RedactedJsError error, RedactedLogLines log_lines) {
  std::string message = error.nested_to_string();
  std::optional<json::Value> data;
  if (std::optional<value::QuorvaValue> custom = std::move(error).custom_data_if_any()) {
    data = value::export_value(*custom, value::ValueFormat::EncodedJson);
  }
  return UdfResponse{UdfResponse::Error{std::move(message), std::move(log_lines), std::move(data)}};
}

template <typename Return, typename Failure, typename Outcome>
UdfResponse callback_response(Outcome outcome, const common::version::ClientVersion& version) {
  if (auto* ok = std::get_if<Return>(&outcome)) {
    return returned(ok->value, std::move(ok->log_lines), version);
  }
  auto& failed = std::get<Failure>(outcome);
  return thrown(std::move(failed.error), std::move(failed.log_lines));
}

runtime::Future<Response> call_function(LocalAppState state, Request& request, CallKind kind,
                                        std::string span_name) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  const common::version::ClientVersion client_version =
      common::http::ExtractClientVersion::extract(request).value;
  ExecutionContext context =
      ExtractExecutionContext::extract(request, *state.application.runtime()).value;
  NodeCallbackUdfPostRequest body =
      (co_await common::http::extract_json<NodeCallbackUdfPostRequest>(request)).value;
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(std::move(span_name));

  std::optional<model::session_requests::types::SessionRequestIdentifier> identifier;
  if (kind == CallKind::Mutation && body.mutation_identifier) {
    identifier.emplace(model::session_requests::types::SessionRequestIdentifier{
        client_value(
            "InvalidSessionId",
            [&] { return sync_types::SessionId::from_str(body.mutation_identifier->session_id); },
            [](const std::string& reason) { return "Invalid session ID: " + reason; }),
        body.mutation_identifier->request_id});
  }
  Identity path_identity = who.identity;
  CanonicalizedComponentFunctionPath path = co_await state.application.canonicalized_function_path(
      std::move(path_identity), who.component_id, std::move(body.path), std::move(body.reference),
      std::move(body.function_handle));
  sync_types::SerializedArgs args = std::move(body.args).into_serialized_args();
  FunctionCaller caller = action_caller(context);
  // Refused before the run, so that nothing a refused call would do has happened.
  if (body.format) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "BadJsonBody", "req.format cannot be provided to action callbacks"));
  }

  RequestContext request_context = RequestContext::of(context);
  common::components::PublicFunctionPath public_path(std::move(path));
  std::optional<UdfResponse> response;
  switch (kind) {
    case CallKind::Query: {
      const common::types::RepeatableTimestamp ts = state.application.database().now_ts_for_reads();
      std::optional<std::string> journal;
      RedactedQueryReturn out = co_await state.application.read_only_udf_at_ts(
          std::move(request_context), std::move(public_path), std::move(args),
          std::move(who.identity), ts, std::move(journal), std::move(caller), 0);
      if (auto* value = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&out.result)) {
        response = returned(*value, std::move(out.log_lines), client_version);
      } else {
        response =
            thrown(std::get<RedactedJsError>(std::move(out.result)), std::move(out.log_lines));
      }
      break;
    }
    case CallKind::Mutation: {
      std::optional<uint64_t> queue_length;
      application::RedactedMutationResult out = co_await state.application.mutation_udf(
          std::move(request_context), std::move(public_path), std::move(args),
          std::move(who.identity), std::move(identifier), std::move(caller), queue_length);
      response = callback_response<RedactedMutationReturn, RedactedMutationError>(std::move(out),
                                                                                  client_version);
      break;
    }
    case CallKind::Action: {
      application::RedactedActionResult out = co_await state.application.action_udf(
          std::move(request_context), std::move(public_path), std::move(args),
          std::move(who.identity), std::move(caller));
      response = callback_response<RedactedActionReturn, RedactedActionError>(std::move(out),
                                                                              client_version);
      break;
    }
  }
  co_return common::http::Json<UdfResponse>{std::move(*response)}.into_response();
}

}  // namespace

runtime::Future<Response> internal_query_post(LocalAppState state, Request& request) {
  return call_function(std::move(state), request, CallKind::Query,
                       "local_backend::node_action_callbacks::internal_query_post");
}

runtime::Future<Response> internal_mutation_post(LocalAppState state, Request& request) {
  return call_function(std::move(state), request, CallKind::Mutation,
                       "local_backend::node_action_callbacks::internal_mutation_post");
}

runtime::Future<Response> internal_action_post(LocalAppState state, Request& request) {
  return call_function(std::move(state), request, CallKind::Action,
                       "local_backend::node_action_callbacks::internal_action_post");
}

// ---- scheduling and function handles

namespace {

// A resolver failure of the scheduling and handle routes: BadRequest "InvalidUdfPath" with the
// failure's own message, whatever its kind.
runtime::Future<CanonicalizedComponentFunctionPath> resolve_udf_path(
    const LocalAppState& state, const ExtractActionIdentity& who, std::optional<std::string> path,
    std::optional<std::string> reference, std::optional<std::string> function_handle) {
  std::optional<errors::Error> failure;
  try {
    Identity identity = who.identity;
    CanonicalizedComponentFunctionPath resolved =
        co_await state.application.canonicalized_function_path(
            std::move(identity), who.component_id, std::move(path), std::move(reference),
            std::move(function_handle));
    co_return resolved;
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  const std::string message = errors::find_metadata(*failure) != nullptr
                                  ? std::string(errors::msg(*failure))
                                  : failure->display();
  throw std::move(*failure).context(errors::ErrorMetadata::bad_request("InvalidUdfPath", message));
}

}  // namespace

runtime::Future<Response> schedule_job(LocalAppState state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  ExecutionContext context =
      ExtractExecutionContext::extract(request, *state.application.runtime()).value;
  ScheduleJobRequest body =
      (co_await common::http::extract_json<ScheduleJobRequest>(request)).value;
  std::optional<runtime::UnixTimestamp> scheduled_ts;
  try {
    scheduled_ts = runtime::UnixTimestamp::from_secs_f64(body.scheduled_ts);
  } catch (errors::Error& e) {
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        "InvalidTimestamp", "Requested scheduled_ts is invalid"));
  }
  CanonicalizedComponentFunctionPath path =
      co_await resolve_udf_path(state, who, std::move(body.udf_path), std::move(body.reference),
                                std::move(body.function_handle));
  sync_types::SerializedArgs args = std::move(body.udf_args).into_serialized_args();
  const value::DeveloperDocumentId job = co_await state.application.runner()->schedule_job(
      std::move(who.identity), who.component_id, std::move(path), std::move(args), *scheduled_ts,
      std::move(context));
  co_return json_answer(object_of("jobId", json::Value(job.to_string())));
}

runtime::Future<Response> cancel_developer_job(LocalAppState state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  CancelDeveloperJobRequest body =
      (co_await common::http::extract_json<CancelDeveloperJobRequest>(request)).value;
  std::optional<value::DeveloperDocumentId> id;
  try {
    id = value::DeveloperDocumentId::from_str(body.id);
  } catch (errors::Error& e) {
    throw std::move(e).context(
        errors::ErrorMetadata::bad_request("InvalidArgument", "Invalid scheduled function ID"));
  }
  co_await state.application.runner()->cancel_job(std::move(who.identity), *id);
  co_return json_answer(json::Value());
}

runtime::Future<Response> create_function_handle(LocalAppState state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  CreateFunctionHandleRequest body =
      (co_await common::http::extract_json<CreateFunctionHandleRequest>(request)).value;
  std::optional<std::string> no_handle;
  CanonicalizedComponentFunctionPath path = co_await resolve_udf_path(
      state, who, std::move(body.udf_path), std::move(body.reference), std::move(no_handle));
  const common::components::FunctionHandle handle =
      co_await state.application.runner()->create_function_handle(std::move(who.identity),
                                                                  std::move(path));
  co_return json_answer(object_of("handle", json::Value(handle.to_string())));
}

// ---- file storage

runtime::Future<Response> storage_generate_upload_url(LocalAppState state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  // The issue time is taken first, as the token issuer dates it.
  const runtime::UnixTimestamp issued = state.application.runtime()->unix_timestamp();
  Identity tx_identity = who.identity;
  database::Transaction tx = co_await state.application.begin(std::move(tx_identity));
  const keybroker::FunctionRunnerKeyBroker broker =
      state.application.key_broker().function_runner_keybroker();
  model::canonical_urls::CanonicalUrlMap urls =
      co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  std::optional<std::string> origin;
  if (auto it = urls.find(common::http::RequestDestination::QuorvaCloud); it != urls.end()) {
    origin = it->second.value().url;
  }
  std::string url = state.application.file_storage()->generate_upload_url_with_origin(
      std::move(origin), broker, issued, who.component_id);
  co_return json_answer(object_of("url", json::Value(std::move(url))));
}

namespace {

struct StorageRequest {
  ExtractActionIdentity who;
  model::file_storage::types::FileStorageId id;
};

// The caller and the file a storage route names (BadRequest "InvalidStorageId" before any
// storage call).
runtime::Future<StorageRequest> storage_request(const LocalAppState& state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  GetParams body = (co_await common::http::extract_json<GetParams>(request)).value;
  model::file_storage::types::FileStorageId id =
      model::file_storage::types::FileStorageId::from_str(body.storage_id);
  co_return StorageRequest{std::move(who), std::move(id)};
}

}  // namespace

runtime::Future<Response> storage_get_url(LocalAppState state, Request& request) {
  StorageRequest r = co_await storage_request(state, request);
  std::optional<std::string> url = co_await state.application.runner()->storage_get_url(
      std::move(r.who.identity), r.who.component_id, std::move(r.id));
  json::Value value = url ? json::Value(std::move(*url)) : json::Value();
  co_return json_answer(object_of("url", std::move(value)));
}

runtime::Future<Response> storage_get_metadata(LocalAppState state, Request& request) {
  StorageRequest r = co_await storage_request(state, request);
  std::optional<udf::ComponentFileEntry> file =
      co_await state.application.runner()->storage_get_file_entry(
          std::move(r.who.identity), r.who.component_id, std::move(r.id));
  if (!file) co_return json_answer(json::Value());
  const model::file_storage::types::FileStorageEntry& entry = file->entry;
  json::Object o;
  o.push_back("storageId", json::Value(entry.storage_id.to_string()));
  o.push_back("sha256", json::Value(entry.sha256.as_hex()));
  o.push_back("size", json::Value(entry.size));
  o.push_back("contentType", entry.content_type ? json::Value(*entry.content_type) : json::Value());
  co_return json_answer(json::Value(std::move(o)));
}

runtime::Future<Response> storage_delete(LocalAppState state, Request& request) {
  StorageRequest r = co_await storage_request(state, request);
  co_await state.application.runner()->storage_delete(std::move(r.who.identity), r.who.component_id,
                                                      std::move(r.id));
  co_return json_answer(json::Value());
}

// ---- audit log

runtime::Future<Response> audit_log(LocalAppState state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  (void)(co_await common::http::extract_json<AuditLogParams>(request));
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "AuditLogNotSupportedInAction", "Audit logging is not yet supported in actions"));
}

// ---- vector search

namespace {

// A 32-bit score as its shortest decimal form, so 0.1f is written 0.1.
json::Value score_value(float score) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, score).ptr;
  return json::Value(std::strtod(std::string(buf, end).c_str(), nullptr));
}

}  // namespace

runtime::Future<Response> vector_search(LocalAppState state, Request& request) {
  ExtractActionIdentity who = co_await ExtractActionIdentity::extract(request, state);
  const std::optional<std::string> action_name = ExtractActionName::extract(request).value;
  ExecutionContext context =
      ExtractExecutionContext::extract(request, *state.application.runtime()).value;
  VectorSearchRequest body =
      (co_await common::http::extract_json<VectorSearchRequest>(request)).value;

  Identity search_identity = who.identity;
  // Parsing the query ("InvalidVectorQuery") and the retries of an overloaded search are the
  // runner's.
  udf::VectorSearchResponse found = co_await state.application.runner()->vector_search(
      std::move(search_identity), std::move(body.query));

  if (action_name) {
    Identity tx_identity = who.identity;
    database::Transaction tx = co_await state.application.begin(std::move(tx_identity));
    std::optional<common::components::ComponentPath> component =
        tx.component_registry().get_component_path(who.component_id, tx.reads());
    if (!component) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "MissingComponent", fmt::format("Failed to find a component for id {}",
                                          common::components::debug_string(who.component_id))));
    }
    std::optional<sync_types::CanonicalizedUdfPath> udf_path;
    udf_path = wrapped(fmt::format("Unexpected udf path format, got {}", *action_name),
                       [&] { return sync_types::CanonicalizedUdfPath::from_str(*action_name); });
    const CanonicalizedComponentFunctionPath function{std::move(*component), std::move(*udf_path)};
    // The search's traffic, charged to the calling action; the action's own call is counted
    // when it ends.
    std::vector<events::usage::UsageEvent> usage_events;
    usage_tracking::UsageCounter::_track_function_usage(
        common::functions::UdfIdentifier(function), std::move(found.usage), context.execution_id,
        context.request_id, true, usage_events);
    if (!usage_events.empty()) {
      co_await state.application.usage_tracking()->logger()->record_async(std::move(usage_events));
    }
  }

  json::Array results;
  for (const vector::PublicVectorSearchQueryResult& hit : found.results) {
    json::Object o;
    o.push_back("_id", json::Value(hit.id));
    o.push_back("_score", score_value(hit.score));
    results.push_back(json::Value(std::move(o)));
  }
  co_return json_answer(object_of("results", json::Value(std::move(results))));
}

// ---- routes

common::http::Router action_callbacks_router(LocalAppState state) {
  const auto bind = [&state](CallbackHandler handler) {
    return [state, handler](Request& request) { return handler(state, request); };
  };
  common::http::Router router;
  router.post("/query", bind(&internal_query_post));
  router.post("/mutation", bind(&internal_mutation_post));
  router.post("/action", bind(&internal_action_post));
  router.post("/schedule_job", bind(&schedule_job));
  router.post("/vector_search", bind(&vector_search));
  router.post("/cancel_job", bind(&cancel_developer_job));
  router.post("/create_function_handle", bind(&create_function_handle));
  router.post("/storage_generate_upload_url", bind(&storage_generate_upload_url));
  router.post("/storage_get_url", bind(&storage_get_url));
  router.post("/storage_get_metadata", bind(&storage_get_metadata));
  router.post("/storage_delete", bind(&storage_delete));
  router.post("/audit_log", bind(&audit_log));
  return router;
}

}  // namespace quorva::local_backend
