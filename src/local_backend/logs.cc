// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/logs.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "sync_types/user_identifier.h"

namespace quorva::local_backend {

namespace http = common::http;
namespace ls = events::log_streaming;
namespace fl = application::function_log;
using common::functions::UdfType;
using common::identity::Identity;

namespace {

double seconds_of(runtime::UnixTimestamp t) {
  return static_cast<double>(t.seconds()) + static_cast<double>(t.subsec_nanos()) / 1e9;
}

ls::IdentityTypeJson identity_type_of(const common::identity::InertIdentity& identity) {
  // The two enumerations list the kinds in the same order.
  return static_cast<ls::IdentityTypeJson>(identity.variant().index());
}

std::optional<std::string> component_path_text(const common::components::ComponentPath& path) {
  if (path.is_root()) return std::nullopt;
  return path.to_string();
}

ls::UsageStatsJson usage_of(const fl::UsageTotals& u, uint64_t memory_used_mb) {
  ls::UsageStatsJson out;
  out.database_read_bytes = u.database_read_bytes;
  out.database_write_bytes = u.database_write_bytes;
  out.database_io_read_bytes = u.database_io_read_bytes;
  out.database_io_write_bytes = u.database_io_write_bytes;
  out.database_read_documents = u.database_read_documents;
  out.database_write_documents = u.database_write_documents;
  out.database_write_index_rows = u.database_write_index_rows;
  out.storage_read_bytes = u.file_storage_read_bytes;
  out.storage_write_bytes = u.file_storage_write_bytes;
  out.vector_index_read_bytes = u.vector_index_read_bytes;
  out.vector_index_write_bytes = u.vector_index_write_bytes;
  out.text_index_query_bytes = u.text_search_query_bytes;
  out.text_index_write_query_bytes = u.text_search_write_query_bytes;
  out.vector_index_read_query_bytes = u.vector_search_query_bytes;
  out.vector_index_write_query_bytes = u.vector_search_write_query_bytes;
  out.network_egress_bytes = u.network_egress_bytes;
  out.memory_used_mb = memory_used_mb;
  return out;
}

// The query record of a tail: its reader's refusal becomes 400 "BadQueryArgs".
template <typename T>
T tail_query(const http::Request& request) {
  try {
    return T::from_query(request.query().value_or(""));
  } catch (const errors::Error& e) {
    http::extract::QueryParams::fail_unkeyed(e.display());
  }
}

bool structured_for(const common::version::ClientVersion& client) {
  const auto kind = client.client.kind();
  return kind == common::version::ClientType::Kind::NpmCli || kind == common::version::ClientType::Kind::Dashboard;
}

[[noreturn]] void shutting_down() {
  errors::Error e = errors::into_error(errors::ErrorMetadata::operational_internal_server_error());
  throw std::move(e).context("Shutting down long poll request");
}

// Waits for the log, the time limit and the shutdown, in that order of precedence: the log's
// answer, or none when the limit passed first. Throws when the server shuts down first.
template <typename T>
runtime::Future<std::optional<T>> wait_for_entries(const LocalAppState& state,
                                                   runtime::Future<T> wait) {
  using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
  if (state.shutdown_rx.sent()) shutting_down();
  auto outcome = co_await (std::move(wait) || state.application.runtime()->wait(kLogPollLimit) ||
                           state.shutdown_rx.recv());
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (outcome.index() == 1) co_return std::nullopt;
  shutting_down();
}

http::Response answer(ls::StreamUdfExecutionResponse response) {
  return http::json_body_response(response.to_json_string());
}

}  // namespace

ls::FunctionExecutionCompletion execution_to_json(const fl::FunctionExecution& e,
                                                  bool structured_log_lines) {
  ls::FunctionExecutionCompletion out;
  out.udf_type = common::functions::to_udf_type_json(e.udf_type);
  if (const auto* f = e.params.function()) out.component_path = component_path_text(f->identifier.component);
  out.identifier = e.params.identifier_str();
  out.log_lines = e.log_lines.to_jsons(structured_log_lines, false);
  out.timestamp = seconds_of(e.unix_timestamp);
  out.cached_result = e.cached_result;
  out.caller = e.caller;
  out.execution_time = e.execution_time;
  if (e.user_execution_time) {
    out.user_execution_time =
        std::chrono::duration_cast<std::chrono::duration<double>>(*e.user_execution_time).count();
  }
  if (const auto* h = e.params.http()) {
    if (const auto* status = std::get_if<fl::HttpActionStatusCode>(&h->result)) {
      out.success = status->to_json();
    }
  }
  if (const errors::JsError* error = e.params.error()) out.error = error->to_string();
  out.request_id = e.context.request_id.to_string();
  out.execution_id = e.context.execution_id.to_string();
  out.usage_stats = usage_of(e.usage_stats, e.memory_used_mb);
  if (!e.params.http()) out.return_bytes = e.return_bytes;
  if (e.occ_info) out.occ_info = ls::OccInfoJson::from(*e.occ_info);
  out.will_retry = e.will_retry;
  out.execution_timestamp = seconds_of(e.execution_timestamp);
  out.identity_type = identity_type_of(e.identity);
  out.environment = e.environment;
  return out;
}

ls::FunctionExecutionProgress progress_to_json(const fl::FunctionExecutionProgress& p,
                                               bool structured_log_lines) {
  ls::FunctionExecutionProgress out;
  const ls::FunctionEventSource& source = p.event_source;
  out.udf_type = common::functions::to_udf_type_json(source.udf_type);
  if (source.udf_type != UdfType::HttpAction) {
    out.component_path = component_path_text(source.component_path);
  }
  out.identifier = source.udf_path;
  out.timestamp = seconds_of(p.timestamp);
  out.log_lines = p.log_lines.to_jsons(structured_log_lines, false);
  out.request_id = source.context.request_id.to_string();
  out.execution_id = source.context.execution_id.to_string();
  return out;
}

runtime::Future<http::Response> stream_udf_execution(LocalAppState state,
                                                     http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const auto args = tail_query<ls::StreamUdfExecutionQueryArgs>(request);
  require_operation(state, identity, keybroker::DeploymentOp::ViewLogs);

  auto ready = co_await wait_for_entries(state, state.application.function_log().stream(args.cursor));
  ls::StreamUdfExecutionResponse response;
  if (!ready) {
    response.new_cursor = args.cursor;
    co_return answer(std::move(response));
  }
  for (const fl::FunctionExecution& e : ready->first) {
    response.entries.emplace_back(execution_to_json(e, false));
  }
  response.new_cursor = ready->second;
  co_return answer(std::move(response));
}

runtime::Future<http::Response> stream_function_logs(LocalAppState state,
                                                     http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const common::version::ClientVersion client = http::ExtractClientVersion::extract(request).value;
  const auto args = tail_query<ls::StreamFunctionLogs>(request);
  require_operation(state, identity, keybroker::DeploymentOp::ViewLogs);

  std::optional<common::execution_context::RequestId> session_request;
  if (args.session_id && args.client_request_counter) {
    sync_types::SessionId session;
    try {
      session = sync_types::SessionId::from_str(*args.session_id);
    } catch (const errors::Error& e) {
      http::extract::QueryParams(request.query().value_or(""))
          .fail("sessionId", "Invalid session ID: " + e.display());
    }
    session_request = common::execution_context::RequestId::new_for_ws_session(
        session, *args.client_request_counter);
  }
  const bool structured = structured_for(client);

  auto ready =
      co_await wait_for_entries(state, state.application.function_log().stream_parts(args.cursor));
  ls::StreamUdfExecutionResponse response;
  if (!ready) {
    response.new_cursor = args.cursor;
    co_return answer(std::move(response));
  }
  for (const fl::FunctionExecutionPart& part : ready->first) {
    const common::execution_context::ExecutionContext& context =
        std::holds_alternative<fl::FunctionExecution>(part)
            ? std::get<fl::FunctionExecution>(part).context
            : std::get<fl::FunctionExecutionProgress>(part).event_source.context;
    if (session_request && (context.request_id != *session_request || !context.is_root)) continue;
    if (const auto* e = std::get_if<fl::FunctionExecution>(&part)) {
      response.entries.emplace_back(execution_to_json(*e, structured));
    } else {
      response.entries.emplace_back(
          progress_to_json(std::get<fl::FunctionExecutionProgress>(part), structured));
    }
  }
  response.new_cursor = ready->second;
  co_return answer(std::move(response));
}

}  // namespace quorva::local_backend
