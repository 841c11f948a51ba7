// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/streaming_export/table_schemas.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/http/http_response_error.h"
#include "common/tracing/span.h"
#include "database/database.h"
#include "database/database_snapshot.h"
#include "database/schema_registry.h"
#include "database/transaction.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "model/modules/module_model.h"
#include "model/system_tables.h"
#include "streaming_export/resolved_filter.h"
#include "streaming_export/table_schemas.h"
#include "value/value_json.h"

namespace quorva::local_backend::streaming_export {

namespace http = common::http;
namespace sx = quorva::streaming_export;
using common::components::ComponentId;
using common::components::ComponentPath;
using common::identity::Identity;

namespace {

ComponentId component_of(const value::TableNamespace& ns) {
  return ns.component_id() ? ComponentId(*ns.component_id()) : ComponentId::root();
}

// Component path text -> [{"name", "columns"}] of its active user tables, in tablet id order.
json::Object column_names_by_component(const database::Snapshot& snapshot,
                                       const database::table_summary::TableShapesPtr& shapes,
                                       sync_types::Timestamp ts) {
  const std::map<ComponentId, ComponentPath> paths = sx::component_paths(snapshot);
  const value::TableMapping& mapping = snapshot.table_mapping();
  std::map<std::string, json::Array> by_component;
  for (const value::TabletEntry& entry : mapping.iter()) {
    if (entry.name.is_system() || !mapping.is_active(entry.tablet_id)) continue;
    const auto path = paths.find(component_of(entry.table_namespace));
    if (path == paths.end()) continue;
    const common::shapes::ReducedShape shape = sx::reduced_table_shape(
        shapes, ts, mapping, mapping.namespace_view(entry.table_namespace), entry.name);
    json::Array columns;
    for (std::string& c : sx::get_columns_for_table(shape)) columns.emplace_back(std::move(c));
    by_component[path->second.to_string()].emplace_back(
        json::Object{{"name", entry.name.to_string()}, {"columns", std::move(columns)}});
  }
  json::Object out;
  for (auto& [path, tables] : by_component) out.push_back(path, std::move(tables));
  return out;
}

runtime::Future<http::Response> get_table_column_names(LocalAppState state, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::get_table_column_names");
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  const common::types::RepeatableTimestamp ts = state.application.database().now_ts_for_reads();
  auto snapshot = std::make_shared<const database::DatabaseSnapshot>(
      state.application.database().snapshot(ts));
  database::table_summary::TableShapesPtr shapes = co_await state.application.table_shapes_at(ts);

  // The walk runs as a task of its own; its error travels back through `failure`.
  auto result = std::make_shared<std::optional<json::Object>>();
  auto failure = std::make_shared<std::optional<errors::Error>>();
  auto task = [](std::shared_ptr<const database::DatabaseSnapshot> snapshot,
                 database::table_summary::TableShapesPtr shapes,
                 std::shared_ptr<std::optional<json::Object>> result,
                 std::shared_ptr<std::optional<errors::Error>> failure) -> runtime::Future<void> {
    try {
      result->emplace(column_names_by_component(snapshot->snapshot(), shapes,
                                                snapshot->timestamp().ts()));
    } catch (errors::Error& e) {
      failure->emplace(std::move(e));
    }
    co_return;
  };
  std::unique_ptr<runtime::SpawnHandle> handle = state.application.runtime()->spawn(
      "get_table_column_names", task(snapshot, std::move(shapes), result, failure));
  co_await handle->join();
  if (*failure) throw std::move(**failure);
  if (!*result) throw errors::Error("the table column names task ended without an answer");
  json::Object body{{"byComponent", std::move(**result)}};
  co_return http::json_body_response(json::to_string(json::Value(std::move(body))));
}

runtime::Future<http::Response> json_schemas(LocalAppState state, http::Request& request) {
  http::extract::QueryParams params(request.query().value_or(""));
  const JsonSchemaArgs args = JsonSchemaArgs::from_query(params);
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);

  // Only read, then dropped.
  database::Transaction tx = co_await state.application.begin(std::move(identity));
  const common::types::RepeatableTimestamp ts = tx.begin_timestamp();
  const database::DatabaseSnapshot snapshot = state.application.database().snapshot(ts);
  const database::table_summary::TableShapesPtr shapes = co_await state.application.table_shapes_at(ts);
  const value::TableMapping& mapping = snapshot.snapshot().table_mapping();
  const std::map<ComponentId, ComponentPath> components =
      tx.component_registry().all_component_paths(tx.reads());
  const value::ValueFormat format =
      args.format ? value::value_format_from_str(*args.format) : value::ValueFormat::CleanJson;

  json::Object out;
  for (const auto& [component, path] : components) {
    json::Object* target = &out;
    if (args.by_component) target = &out.push_back(path.to_string(), json::Object{}).as_object();
    const value::TableNamespace ns = model::modules::component_namespace(component);
    const std::optional<std::pair<value::ResolvedDocumentId, database::DatabaseSchemaPtr>> active =
        tx.get_schema_by_state(ns, common::bootstrap_model::SchemaState::active());
    const common::schemas::DatabaseSchema* active_schema =
        active && active->second ? active->second.get() : nullptr;
    const value::NamespacedTableMapping namespaced = mapping.namespace_view(ns);
    for (const value::TabletEntry& entry : namespaced.iter_active_user_tables()) {
      if (entry.table_namespace != ns) continue;
      const common::shapes::ReducedShape shape =
          sx::reduced_table_shape(shapes, ts.ts(), mapping, namespaced, entry.name);
      json::Value schema = sx::shape_to_json_schema(shape, active_schema, namespaced,
                                                    model::virtual_system_mapping(), entry.name, format);
      if (args.delta_schema) sx::add_delta_fields(schema);
      target->set(entry.name.to_string(), std::move(schema));
    }
  }
  co_return http::json_body_response(json::to_string(json::Value(std::move(out))));
}

}  // namespace

JsonSchemaArgs JsonSchemaArgs::from_query(const http::extract::QueryParams& params) {
  JsonSchemaArgs out;
  auto flag = [&](std::string_view key) {
    (void)params.unique_text(key);
    return params.boolean(key).value_or(false);
  };
  out.delta_schema = flag("deltaSchema");
  out.format = params.unique_text("format");
  out.by_component = flag("byComponent");
  return out;
}

void add_table_schema_routes(http::Router& router, const LocalAppState& state) {
  router.get("/get_table_column_names",
             [state](http::Request& request) { return get_table_column_names(state, request); });
  router.get("/json_schemas",
             [state](http::Request& request) { return json_schemas(state, request); });
}

}  // namespace quorva::local_backend::streaming_export
