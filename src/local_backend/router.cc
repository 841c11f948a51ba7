#include "local_backend/router.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "application/api/application_api.h"
#include "base/error/error.h"
#include "common/http/body_limit.h"
#include "common/http/middleware.h"
#include "common/http/push_layers.h"
#include "common/knobs/knobs.h"
#include "local_backend/admin_routes_doc.h"
#include "local_backend/app_state.h"
#include "local_backend/deploy_config/deploy_config.h"
#include "local_backend/app_metrics.h"
#include "local_backend/canonical_urls.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/deploy2.h"
#include "local_backend/deployment_audit_log.h"
#include "local_backend/deployment_info.h"
#include "local_backend/deployment_state.h"
#include "local_backend/environment_variables.h"
#include "local_backend/http_actions.h"
#include "local_backend/log_sinks/log_sinks.h"
#include "local_backend/logs.h"
#include "local_backend/node_action_callbacks.h"
#include "local_backend/openapi.h"
#include "local_backend/public_api.h"
#include "local_backend/scheduling.h"
#include "local_backend/snapshot_export.h"
#include "local_backend/snapshot_import.h"
#include "local_backend/schema/schema.h"
#include "local_backend/storage/storage.h"
#include "local_backend/streaming_export/streaming_export.h"
#include "local_backend/streaming_import/streaming_import.h"
#include "local_backend/subs.h"
#include "local_backend/usage_limits/usage_limits.h"
#include "metrics/reporting.h"

namespace quorva::local_backend {

namespace http = common::http;
using http::Handler;
using http::Middleware;
using http::Request;
using http::Response;
using http::Router;

namespace {

// ---------------------------------------------------------------------------------------------

Handler fixed_text(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  return [shared](Request&) -> runtime::Future<Response> { co_return Response::text(*shared); };
}

// The echo's body: the request body as it arrives, failing past `limit` bytes so that the
// answer is cut off (the connection closes mid-body) instead of being sent whole.
class CappedBody final : public http::BodyStream {
 public:
  CappedBody(http::BodyStreamPtr inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  runtime::Future<std::optional<std::string>> next() override {
    std::optional<std::string> piece = co_await inner_->next();
    if (piece) {
      total_ += piece->size();
      if (over_limit()) {
        throw errors::Error(fmt::format("echo body is over its limit of {} bytes", limit_));
      }
    }
    co_return piece;
  }
  bool over_limit() const { return limit_ != http::kNoBodyLimit && total_ > limit_; }

 private:
  http::BodyStreamPtr inner_;
  uint64_t limit_;
  uint64_t total_ = 0;
};

// How much of the body the echo reads before its answer's head goes out. A body that fails
// within it (it stops arriving, is malformed or passes the limit) is answered as such, not with
// a 200 cut short; past it the body streams back as it arrives, and a later failure cuts the
// answer.
constexpr size_t kEchoLookAhead = 1 << 20;

runtime::Future<Response> echo(Request& request) {
  const uint64_t limit = request.effective_body_limit();
  if (http::declared_over_limit(request)) {
    co_return http::payload_too_large(http::declared_length(request), limit);
  }
  Response res(http::Status::ok);
  http::BodyStreamPtr body = request.take_body();
  if (!body) co_return res;
  auto capped = std::make_shared<CappedBody>(std::move(body), limit);
  std::optional<errors::Error> failure;
  try {
    while (res.body.size() < kEchoLookAhead) {
      std::optional<std::string> piece = co_await capped->next();
      if (!piece) co_return res;
      res.body += *piece;
    }
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure) {
    if (capped->over_limit()) co_return http::payload_too_large(std::nullopt, limit);
    throw std::move(*failure);
  }
  res.stream = std::move(capped);
  co_return res;
}

runtime::Future<Response> not_found(Request&) { co_return Response(http::Status::not_found); }

}  // namespace

uint64_t action_callback_body_limit() { return *common::knobs::MAX_BACKEND_RPC_REQUEST_SIZE; }

RouterState make_router_state(const LocalAppState& state) {
  RouterState rs;
  rs.runtime = state.application.runtime();
  rs.api = std::make_shared<application::api::ApplicationApiImpl>(state.application);
  rs.stopping = state.shutdown_rx.event();
  rs.sync_sessions = state.sync_sessions;
  return rs;
}

Middleware cors() { return http::mirrored_cors("GET,POST,OPTIONS,PATCH,DELETE,PUT"); }

Router health_check_routes(std::string instance_name) {
  Router r;
  r.get("/", fixed_text(std::string(kRootMessage)));
  r.get("/instance_name", fixed_text(std::move(instance_name)));
  r.get("/instance_version", fixed_text(metrics::SERVER_VERSION_STR()));
  r.post("/echo", &echo, {.body_limit = *common::knobs::MAX_ECHO_BYTES});
  return r;
}

std::string ContentDispositionAttachment::encode() const {
  for (char c : filename) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      throw errors::Error("a Content-Disposition file name holds a control character");
    }
  }
  return "attachment; filename=" + filename;
}

MainRouteTable main_route_table(const LocalAppState& state, const RouterState& router_state) {
  MainRouteTable table;
  table.public_api.routes = public_api_router(router_state);
  table.public_api.doc = public_api_doc();
  table.action_callbacks = action_callbacks_router(state);
  table.action_callbacks_middleware = action_callbacks_middleware(state);
  table.http_actions = http_action_handler(router_state);
  table.sync = sync_router(router_state);
  table.storage = storage_api::storage_api_routes(router_state);
  // The push tool's staged and single-step pushes, and reading the deployed configuration back.
  deploy_config2::add_deploy2_routes(table.push, state);
  deploy_config::add_deploy_config_routes(table.push, table.command_line, state);
  // Each group gets its routes here as the subsystem that serves it lands:
  //   dashboard: check_admin_key, shapes2, get_indexes, delete_tables, delete_component,
  //     delete_scheduled_functions_table (documented); app_metrics: stream_udf_execution,
  //     stream_function_logs, udf_rate, the top-k and percentage series, table_rate,
  //     latency_percentiles, scheduled_job_lag, function_concurrency; dashboard_rest:
  //     update_environment_variables, list_environment_variables, update_canonical_url,
  //     cancel_all_jobs, cancel_job;
  //   push: push_config, prepare_schema, run_test_function and the deploy2 steps;
  //     command_line: get_config, get_config_hashes, schema_state/:schema_id,
  //     stream_udf_execution, stream_function_logs; imports: import (start_upload, upload_part,
  //     finish_upload), perform_import, cancel_import;
  //   streaming_export: document_deltas, list_snapshot, json_schemas,
  //     test_streaming_export_connection, get_table_column_names, data_sync_cursor_from_deltas;
  //   action_callbacks: in place (create_service_token, which nothing defines, is not mounted);
  //   snapshot_export: request/zip, zip/:id, zip/:id/token, set_expiration/:snapshot_id,
  //     cancel/:snapshot_id; streaming_import: the connector routes (import_airbyte_records with
  //     AIRBYTE_STREAMING_IMPORT_REQUEST_SIZE_LIMIT as its route limit);
  //   platform, in order: environment variables, deployment audit log, deployment info, usage
  //     limits, canonical URLs, log sinks, deployment state, streaming export (data sync);
  //     storage: upload and :storage_id;
  // Schema preparation (a push route) and the schema status (command line).
  schema::add_schema_routes(table.push, table.command_line, state);

  // Dashboard and deployment administration.
  table.dashboard = common_dashboard_api_router(state);
  // The dashboard document also describes the admin groups that have no document of their own.
  for (const openapi::Document& doc :
       {snapshot_export_doc(), snapshot_import_doc(), scheduling_doc(), app_metrics_doc()}) {
    table.dashboard.doc.merge(doc);
  }
  const auto udf_tail = [state](Request& request) { return stream_udf_execution(state, request); };
  const auto logs_tail = [state](Request& request) { return stream_function_logs(state, request); };
  table.app_metrics.get("/stream_udf_execution", udf_tail);
  table.app_metrics.get("/stream_function_logs", logs_tail);
  app_metrics::add_routes(table.app_metrics, state);
  table.push.post("/run_test_function",
                   [state](Request& request) { return run_test_function(state, request); });
  table.command_line.get("/stream_udf_execution", udf_tail);
  table.command_line.get("/stream_function_logs", logs_tail);
  environment_variables::add_routes(table.dashboard_rest, state);
  scheduling::add_routes(table.dashboard_rest, state);
  table.dashboard_rest.post("/update_canonical_url", [state](Request& request) {
    return canonical_urls::update_canonical_url(state, request);
  });
  table.platform.push_back(environment_variables::platform_router(state));
  table.platform.push_back(deployment_audit_log::platform_router(state));
  table.platform.push_back(deployment_info::platform_router(state));
  // Platform: usage limits (after deployment information).
  table.platform.push_back(usage_limits::platform_router(state));
  table.platform.push_back(canonical_urls::platform_router(state));
  table.platform.push_back(log_sinks::platform_router(state));
  table.platform.push_back(deployment_state::platform_router(state));
  // Connector exports; the data sync is the last platform group.
  streaming_export::add_routes(table.streaming_export, state);
  streaming_import::add_routes(table.streaming_import, state);
  table.platform.push_back(streaming_export::platform_router(state));
  // Snapshot exports (under /api/export) and imports.
  snapshot_export::add_routes(table.snapshot_export, state);
  snapshot_import::add_routes(table.imports, state);
  return table;
}

Router assemble_router(MainRouteTable table, std::string instance_name) {
  // The public sub-router starts with the sync paths.
  Router public_routes = std::move(table.sync);

  // Dashboard.
  openapi::Document dashboard_doc = DashboardApiDoc::openapi();
  dashboard_doc.merge(table.dashboard.doc);
  Router dashboard = std::move(table.dashboard.routes);
  dashboard.nest("/app_metrics", std::move(table.app_metrics));
  dashboard.merge(std::move(table.dashboard_rest));
  dashboard.get("/dashboard_openapi.json", fixed_text(dashboard_doc.to_pretty_json()));

  // Command line: the push routes in their layers, then the rest of the group, all in cli_cors.
  Router command_line = std::move(table.push);
  command_line.layer(http::push_layers(*common::knobs::MAX_PUSH_BYTES));
  command_line.merge(std::move(table.command_line));
  command_line.merge(std::move(table.imports));
  command_line.layer_answering(http::cli_cors());

  // Platform API.
  openapi::Document platform_doc = PlatformApiDoc::openapi();
  Router platform;
  for (RouteGroup& group : table.platform) {
    platform_doc.merge(group.doc);
    platform.merge(std::move(group.routes));
  }
  platform.get("/openapi.json", fixed_text(platform_doc.to_pretty_json()));

  // Everything under /api on the application's state.
  Router api = std::move(command_line);
  api.merge(std::move(dashboard));
  api.merge(std::move(table.streaming_export));
  Router actions = std::move(table.action_callbacks);
  actions.body_limit(action_callback_body_limit());
  if (table.action_callbacks_middleware)
    actions.layer(std::move(*table.action_callbacks_middleware));
  api.nest("/actions", std::move(actions));
  api.nest("/export", std::move(table.snapshot_export));
  api.nest("/streaming_import", std::move(table.streaming_import));
  api.nest("/v1", std::move(platform));
  Router application_routes;
  application_routes.nest("/api", std::move(api));

  // Public routes on the router state; HTTP actions stay outside the cors layer.
  openapi::Document public_doc = PublicApiDoc::openapi();
  public_doc.merge(table.public_api.doc);
  public_routes.merge(std::move(table.public_api.routes));
  public_routes.get("/public_openapi.json", fixed_text(public_doc.to_pretty_json()));
  if (table.storage) public_routes.nest("/storage", std::move(*table.storage));
  Router public_tree;
  public_tree.nest("/api", std::move(public_routes));
  public_tree.layer_answering(cors());
  Router http_actions = std::move(table.http_actions);
  http_actions.body_limit(kHttpActionBodyLimit);
  public_tree.nest("/http", std::move(http_actions));

  application_routes.merge(health_check_routes(std::move(instance_name)));
  application_routes.layer_answering(cors());
  application_routes.merge(std::move(public_tree));
  // Unmatched paths: a bare 404, outside every layer above.
  application_routes.fallback(&not_found);
  return application_routes;
}

Router router(LocalAppState state) {
  const RouterState router_state = make_router_state(state);
  return assemble_router(main_route_table(state, router_state), state.instance_name);
}

}  // namespace quorva::local_backend
