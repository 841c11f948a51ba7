#include "local_backend/usage_limits/usage_limits.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/parse.h"
#include "local_backend/usage_limits/types.h"
#include "model/deployment_audit_log/events.h"
#include "model/usage_limits/usage_limits.h"
#include "usage_limits/stores.h"

namespace quorva::local_backend::usage_limits {

namespace {

namespace http = common::http;
namespace mu = model::usage_limits;
namespace dal = model::deployment_audit_log;
namespace audit_events = dal::audit_events;
using common::identity::Identity;
using mu::UsageLimitConfig;

constexpr uint64_t kMaxStoredLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());


// A caller that is no admin is told which deployment refused its key.
void require(const LocalAppState& state, const Identity& identity, keybroker::DeploymentOp op) {
  try {
    keybroker::require_operation(identity, op, state.application.runtime()->system_time());
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    if (md != nullptr && md->short_msg.str() == "BadDeployKey") {
      throw errors::into_error(keybroker::bad_admin_key_error(state.instance_name));
    }
    throw;
  }
}

http::Response json_answer(const json::Value& v) { return http::json_body_response(json::to_string(v)); }

// The stored limit is a signed 64-bit integer: a larger one cannot be written.
void check_storable(const UsageLimitConfig& config) {
  if (config.limit > kMaxStoredLimit) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidUsageLimit",
        fmt::format("Usage limits must be at most {}.", kMaxStoredLimit)));
  }
}

// The request's own checks of a new config, in order.
void check_new_config(const LocalAppState& state, const UsageLimitConfig& config) {
  config.validate();
  check_storable(config);
  validate_limit_above_current_usage(state, config);
}

runtime::Future<value::ResolvedDocumentId> resolve_id(database::Transaction& tx,
                                                      const std::string& id) {
  tx.take_table_mapping_dep();
  const value::NamespacedTableMapping mapping =
      tx.table_mapping_no_deps().namespace_view(value::TableNamespace::global());
  co_return parse_document_id(id, mapping, mu::UsageLimitsTable::table_name());
}

runtime::Future<UsageLimitConfig> must_get(database::Transaction& tx,
                                           value::ResolvedDocumentId id) {
  auto row = co_await mu::UsageLimitsModel(tx).get(id);
  if (!row) throw errors::into_error(mu::usage_limit_not_found());
  co_return (*row)->value();
}

runtime::Future<http::Response> get_current_usage(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require(state, identity, keybroker::DeploymentOp::ViewUsage);
  const auto& meter = state.application.usage_meter();
  auto usage = meter->usage_snapshot(state.application.runtime()->system_time());
  for (auto& [metric, figures] : usage) {
    const double factor = ::quorva::usage_limits::threshold_factor(metric);
    figures.current_day /= factor;
    figures.current_month /= factor;
  }
  co_return json_answer(get_current_usage_response(std::move(usage), meter->seed_status()));
}

runtime::Future<http::Response> list_usage_limits(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require(state, identity, keybroker::DeploymentOp::ViewUsageLimits);
  database::Transaction tx = co_await state.application.begin(identity);
  auto rows = co_await database::query_system(tx, value::TableNamespace::global(),
                                              database::SystemIndex<mu::UsageLimitsTable>::by_id())
                  .all();
  std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>> limits;
  limits.reserve(rows.size());
  for (const auto& row : rows) limits.emplace_back(row->id(), row->value());
  co_return json_answer(list_usage_limits_response(limits));
}

runtime::Future<http::Response> create_usage_limit(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  dal::RequestMetadata metadata = push_request_metadata(request);
  UsageLimitConfig config =
      (co_await http::extract_json<UsageLimitConfigRequest>(request)).value.config;
  require(state, identity, keybroker::DeploymentOp::WriteUsageLimits);
  database::Transaction tx = co_await state.application.begin(identity);
  check_new_config(state, config);
  const value::ResolvedDocumentId id = co_await mu::UsageLimitsModel(tx).create(config);
  const UsageLimitConfig stored = co_await must_get(tx, id);
  std::vector<dal::DeploymentAuditLogEvent> events{dal::DeploymentAuditLogEvent{
      audit_events::CreateUsageLimit{id.developer_id.encode(), stored}}};
  co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), std::move(metadata),
      database::WriteSource::system("create_usage_limit"));
  co_return json_answer(usage_limit_response(id, stored));
}

runtime::Future<http::Response> update_usage_limit(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  dal::RequestMetadata metadata = push_request_metadata(request);
  const std::string id_text = http::extract::Path<std::string>::extract(request).value;
  UsageLimitConfig config =
      (co_await http::extract_json<UsageLimitConfigRequest>(request)).value.config;
  require(state, identity, keybroker::DeploymentOp::WriteUsageLimits);
  database::Transaction tx = co_await state.application.begin(identity);
  const value::ResolvedDocumentId id = co_await resolve_id(tx, id_text);
  const UsageLimitConfig previous = co_await must_get(tx, id);
  check_new_config(state, config);
  co_await mu::UsageLimitsModel(tx).replace(id, config);
  const UsageLimitConfig current = co_await must_get(tx, id);
  std::vector<dal::DeploymentAuditLogEvent> events{dal::DeploymentAuditLogEvent{
      audit_events::UpdateUsageLimit{id.developer_id.encode(), previous, current}}};
  co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), std::move(metadata),
      database::WriteSource::system("update_usage_limit"));
  co_return json_answer(usage_limit_response(id, current));
}

runtime::Future<http::Response> delete_usage_limit(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  dal::RequestMetadata metadata = push_request_metadata(request);
  const std::string id_text = http::extract::Path<std::string>::extract(request).value;
  require(state, identity, keybroker::DeploymentOp::WriteUsageLimits);
  database::Transaction tx = co_await state.application.begin(identity);
  const value::ResolvedDocumentId id = co_await resolve_id(tx, id_text);
  const UsageLimitConfig deleted = co_await must_get(tx, id);
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx,
                                                                value::TableNamespace::global())
      .delete_document(id);
  std::vector<dal::DeploymentAuditLogEvent> events{dal::DeploymentAuditLogEvent{
      audit_events::DeleteUsageLimit{id.developer_id.encode(), deleted}}};
  co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), std::move(metadata),
      database::WriteSource::system("delete_usage_limit"));
  co_return http::Response(http::Status::ok);
}

// ---- API description

json::Value security() {
  json::Array out;
  for (const char* scheme : {"Deploy Key", "OAuth Team Token", "Team Token", "OAuth Project Token"}) {
    json::Object o;
    o.push_back(scheme, json::Value(json::Array{}));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value json_content(std::string_view schema) {
  json::Object ref;
  ref.push_back("$ref", json::Value("#/components/schemas/" + std::string(schema)));
  json::Object media;
  media.push_back("schema", json::Value(std::move(ref)));
  json::Object content;
  content.push_back("application/json", json::Value(std::move(media)));
  return json::Value(std::move(content));
}

json::Value operation(std::string_view id, std::vector<std::string> tags, std::string_view summary,
                      std::string_view description, std::optional<std::string> path_param,
                      std::optional<std::string> request_schema,
                      std::optional<std::string> response_schema) {
  json::Object op;
  json::Array tag_list;
  for (auto& t : tags) tag_list.push_back(json::Value(std::move(t)));
  op.push_back("tags", json::Value(std::move(tag_list)));
  op.push_back("summary", json::Value(std::string(summary)));
  op.push_back("description", json::Value(std::string(description)));
  op.push_back("operationId", json::Value(std::string(id)));
  if (path_param) {
    json::Object schema;
    schema.push_back("type", json::Value("string"));
    json::Object p;
    p.push_back("name", json::Value("id"));
    p.push_back("in", json::Value("path"));
    p.push_back("description", json::Value(*path_param));
    p.push_back("required", json::Value(true));
    p.push_back("schema", json::Value(std::move(schema)));
    op.push_back("parameters", json::Value(json::Array{json::Value(std::move(p))}));
  }
  if (request_schema) {
    json::Object body;
    body.push_back("content", json_content(*request_schema));
    body.push_back("required", json::Value(true));
    op.push_back("requestBody", json::Value(std::move(body)));
  }
  json::Object ok;
  ok.push_back("description", json::Value(""));
  if (response_schema) ok.push_back("content", json_content(*response_schema));
  json::Object responses;
  responses.push_back("200", json::Value(std::move(ok)));
  op.push_back("responses", json::Value(std::move(responses)));
  op.push_back("security", security());
  return json::Value(std::move(op));
}

void add_schemas(openapi::Document& doc, std::vector<std::pair<std::string, json::Value>> schemas) {
  for (auto& [name, schema] : schemas) doc.component("schemas", name, std::move(schema));
}

constexpr std::string_view kCurrentUsageDescription =
    "Get the values for each usage metric for the current day and month (UTC)\n"
    "\n"
    "The reported usage is only guaranteed to reflect the full window when\n"
    "`seedStatus` is `complete`. A `pending` or `partial` status means the\n"
    "backfill is still in progress and the returned usage may understate actual\n"
    "usage, so retry later for an accurate total.";

}  // namespace

std::string plain_decimal(double d) {
  std::string out;
  json::write_double_plain(out, d);
  if (out.size() > 2 && out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

void validate_limit_above_current_usage(const LocalAppState& state,
                                        const UsageLimitConfig& config) {
  if (!config.enabled) return;
  const auto snapshot =
      state.application.usage_meter()->usage_snapshot(state.application.runtime()->system_time());
  double current = 0;
  for (const auto& [metric, figures] : snapshot) {
    if (metric != config.metric) continue;
    current = config.window == mu::UsageLimitWindow::Day ? figures.current_day
                                                         : figures.current_month;
  }
  const double factor = ::quorva::usage_limits::threshold_factor(config.metric);
  if (static_cast<double>(config.limit) * factor < current) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "UsageLimitBelowCurrentUsage",
        fmt::format("Usage limit of {} is below the current {} usage of {} for {}. Set the limit "
                    "at or above the current usage.",
                    config.limit, mu::to_string(config.window), plain_decimal(current / factor),
                    mu::to_string(config.metric))));
  }
}

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.get("/get_current_usage",
                   [state](http::Request& r) { return get_current_usage(state, r); });
  group.routes.get("/list_usage_limits",
                   [state](http::Request& r) { return list_usage_limits(state, r); });
  group.routes.post("/create_usage_limit",
                    [state](http::Request& r) { return create_usage_limit(state, r); });
  group.routes.post("/update_usage_limit/:id",
                    [state](http::Request& r) { return update_usage_limit(state, r); });
  group.routes.post("/delete_usage_limit/:id",
                    [state](http::Request& r) { return delete_usage_limit(state, r); });

  openapi::Document& doc = group.doc;
  doc.operation("/get_current_usage", "get",
                operation("get_current_usage", {"Usage Limits", "beta"}, "Get current usage",
                          kCurrentUsageDescription, std::nullopt, std::nullopt,
                          "GetCurrentUsageResponse"));
  add_schemas(doc, get_current_usage_response_schemas());
  doc.operation("/list_usage_limits", "get",
                operation("list_usage_limits", {"Usage Limits"}, "List usage limits",
                          "Get all usage limit configs for a deployment.", std::nullopt,
                          std::nullopt, "ListUsageLimitsResponse"));
  add_schemas(doc, list_usage_limits_response_schemas());
  doc.operation("/create_usage_limit", "post",
                operation("create_usage_limit", {"Usage Limits"}, "Create usage limit",
                          "Create a new usage limit config for a deployment.", std::nullopt,
                          "UsageLimitConfigRequest", "UsageLimitResponse"));
  add_schemas(doc, usage_limit_config_request_schemas());
  add_schemas(doc, usage_limit_response_schemas());
  doc.operation("/update_usage_limit/{id}", "post",
                operation("update_usage_limit", {"Usage Limits"}, "Update usage limit",
                          "Replace an existing usage limit config for a deployment.",
                          "id of the usage limit to update", "UsageLimitConfigRequest",
                          "UsageLimitResponse"));
  doc.operation("/delete_usage_limit/{id}", "post",
                operation("delete_usage_limit", {"Usage Limits"}, "Delete usage limit",
                          "Delete an existing usage limit config for a deployment.",
                          "id of the usage limit to delete", std::nullopt, std::nullopt));
  return group;
}

}  // namespace quorva::local_backend::usage_limits
