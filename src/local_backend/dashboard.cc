// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/dashboard.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "base/json/json.h"
#include "base/openapi/openapi.h"
#include "common/component_refs/component_id_text.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/shapes/dashboard.h"
#include "common/shapes/reduced.h"
#include "database/bootstrap_model/index.h"
#include "database/database.h"
#include "errors/error_metadata.h"
#include "keybroker/identity.h"
#include "common/http/client_version.h"
#include "application/admin.h"
#include "local_backend/admin.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/parse.h"
#include "local_backend/public_api.h"
#include "value/json_text_serde.h"
#include "local_backend/schema/types.h"
#include "local_backend/scheduling.h"
#include "model/modules/module_model.h"
#include "model/system_tables.h"

namespace quorva::local_backend {

namespace http = common::http;
namespace bm = database::bootstrap_model;
using common::identity::AdminIdentity;
using common::identity::Identity;

void require_operation(const LocalAppState& state, const Identity& identity,
                       keybroker::DeploymentOp op) {
  keybroker::require_operation(identity, op, state.application.runtime()->system_time());
}

std::vector<std::string> listed_allowed_ops(const AdminIdentity& admin) {
  std::vector<std::string> out;
  if (admin.allowed_operations.empty()) return out;
  std::set<std::string> left = admin.allowed_operations;
  auto take = [&](keybroker::DeploymentOp op) {
    const std::string name(keybroker::to_string(op));
    if (left.erase(name) > 0) out.push_back(name);
  };
  if (admin.is_read_only) {
    for (keybroker::DeploymentOp op : keybroker::read_only_deployment_ops()) take(op);
  }
  for (keybroker::DeploymentOp op : keybroker::all_deployment_ops()) take(op);
  for (const std::string& name : left) out.push_back(name);
  return out;
}

namespace {

const AdminIdentity* admin_of(const Identity& identity) {
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&identity.variant())) return &a->admin;
  if (const auto* a = std::get_if<Identity::ActingUser>(&identity.variant())) return &a->admin;
  return nullptr;
}

json::Value string_schema() { return json::Object{{"type", "string"}}; }

json::Value json_response(json::Value schema) {
  return json::Object{
      {"200", json::Object{{"description", ""},
                           {"content", json::Object{{"application/json",
                                                     json::Object{{"schema", std::move(schema)}}}}}}}};
}

json::Value query_parameter(std::string name, std::string description) {
  return json::Object{{"name", std::move(name)},
                      {"in", "query"},
                      {"description", std::move(description)},
                      {"required", false},
                      {"schema", string_schema()}};
}

openapi::Document dashboard_doc() {
  openapi::Document doc;
  const json::Value free_object = json::Object{{"type", "object"}};
  doc.operation(
      "/check_admin_key", "get",
      json::Object{
          {"tags", json::Array{"public_api"}},
          {"summary", "Check admin key validity"},
          {"description",
           "This endpoint checks if the admin key included in the header is valid for\nthis "
           "instance. Returns the allowed operations and read-only status for the\nkey so the "
           "dashboard can show appropriate disabled states."},
          {"operationId", "check_admin_key"},
          {"responses", json_response(free_object)}});
  doc.operation(
      "/shapes2", "get",
      json::Object{
          {"summary", "Get table shapes"},
          {"description", "Returns the schema shapes for all tables in the specified component."},
          {"operationId", "shapes2"},
          {"parameters",
           json::Array{query_parameter("component", "Component ID to get shapes for")}},
          {"responses", json_response(free_object)}});
  doc.operation(
      "/get_indexes", "get",
      json::Object{
          {"summary", "Get database indexes"},
          {"description",
           "Returns metadata about database indexes for the specified component."},
          {"operationId", "get_indexes"},
          {"parameters",
           json::Array{query_parameter("componentId", "Component ID to get indexes for")}},
          {"responses", json_response(openapi::schema_ref("GetIndexesResponse"))}});
  auto body_operation = [](const char* id, const char* summary, const char* description,
                           const char* schema) {
    return json::Object{
        {"summary", summary},
        {"description", description},
        {"operationId", id},
        {"requestBody",
         json::Object{{"content", json::Object{{"application/json",
                                                json::Object{{"schema", openapi::schema_ref(schema)}}}}},
                      {"required", true}}},
        {"responses", json::Object{{"200", json::Object{{"description", ""}}}}}};
  };
  doc.operation("/delete_tables", "post",
                body_operation("delete_tables", "Delete database tables",
                               "Deletes the specified tables from the database.",
                               "DeleteTableArgs"));
  doc.operation("/delete_component", "post",
                body_operation("delete_component", "Delete component",
                               "Deletes the specified component and all its associated data.",
                               "DeleteComponentArgs"));
  const json::Value nullable_string = json::Object{{"type", json::Array{"string", "null"}}};
  doc.component("schemas", "DeleteTableArgs",
                json::Object{{"type", "object"},
                             {"required", json::Array{"tableNames"}},
                             {"properties",
                              json::Object{{"tableNames",
                                            json::Object{{"type", "array"},
                                                         {"items", string_schema()}}},
                                           {"componentId", nullable_string}}}});
  doc.component("schemas", "DeleteComponentArgs",
                json::Object{{"type", "object"},
                             {"properties", json::Object{{"componentId", nullable_string}}}});
  doc.operation(
      "/delete_scheduled_functions_table", "post",
      json::Object{
          {"operationId", "delete_scheduled_functions_table"},
          {"requestBody",
           json::Object{{"content",
                         json::Object{{"application/json",
                                       json::Object{{"schema", openapi::schema_ref(
                                                                   "DeleteScheduledFunctionsTableRequest")}}}}},
                        {"required", true}}},
          {"responses", json::Object{{"200", json::Object{{"description", ""}}}}}});
  doc.component("schemas", "DeleteScheduledFunctionsTableRequest",
                json::Object{{"type", "object"},
                             {"properties",
                              json::Object{{"componentId",
                                            json::Object{{"type", json::Array{"string", "null"}}}}}}});
  doc.component("schemas", "GetIndexesResponse",
                json::Object{{"type", "object"},
                             {"required", json::Array{"indexes"}},
                             {"properties",
                              json::Object{{"indexes",
                                            json::Object{{"type", "array"},
                                                         {"items", free_object}}}}}});
  return doc;
}

}  // namespace

runtime::Future<http::Response> check_admin_key(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const AdminIdentity* admin = admin_of(identity);
  if (admin == nullptr) throw errors::into_error(keybroker::bad_admin_key_error(std::nullopt));
  // Throws the expiry error (an internal error to the caller).
  (void)keybroker::allowed_ops(*admin, state.application.runtime()->system_time());
  json::Array ops;
  for (std::string& name : listed_allowed_ops(*admin)) ops.emplace_back(std::move(name));
  json::Object body{{"success", true},
                    {"allowedOps", std::move(ops)},
                    {"isReadOnly", admin->is_read_only}};
  co_return http::json_body_response(json::to_string(json::Value(std::move(body))));
}

runtime::Future<http::Response> shapes2(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  http::extract::QueryParams params(request.query().value_or(""));
  const std::optional<std::string> component_text = params.unique_text("component");
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  const common::components::ComponentId component =
      parse_component_id(component_text);
  const value::TableNamespace ns = model::modules::component_namespace(component);

  auto snapshot = std::make_shared<const database::Snapshot>(
      state.application.database().latest_snapshot());
  const database::table_summary::TableShapesPtr shapes =
      state.application.database().table_shapes();
  auto result = std::make_shared<std::optional<json::Object>>();
  auto task = [](std::shared_ptr<const database::Snapshot> snapshot,
                 database::table_summary::TableShapesPtr shapes, value::TableNamespace ns,
                 std::shared_ptr<std::optional<json::Object>> result) -> runtime::Future<void> {
    const value::TableMapping& mapping = snapshot->table_mapping();
    const value::NamespacedTableMapping namespaced = mapping.namespace_view(ns);
    const auto exists = namespaced.table_number_exists();
    json::Object out;
    for (const value::TabletEntry& entry : namespaced.iter_active_user_tables()) {
      std::optional<shape_inference::CountedShape> shape;
      if (shapes) shape = shapes->table_shape(mapping, ns, entry.name);
      const common::shapes::ReducedShape reduced =
          shape ? common::shapes::ReducedShape::from_type(*shape, exists)
                : common::shapes::ReducedShape::unknown();
      out.push_back(entry.name.to_string(),
                    common::shapes::dashboard_shape_json(reduced, namespaced,
                                                         model::virtual_system_mapping()));
    }
    result->emplace(std::move(out));
    co_return;
  };
  std::unique_ptr<runtime::SpawnHandle> handle = state.application.runtime()->spawn(
      "shapes2", task(snapshot, shapes, ns, result));
  co_await handle->join();
  if (!*result) throw errors::Error("the table shapes task ended without an answer");
  co_return http::json_body_response(json::to_string(json::Value(std::move(**result))));
}

runtime::Future<http::Response> get_indexes(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  http::extract::QueryParams params(request.query().value_or(""));
  const std::optional<std::string> component_text = params.unique_text("componentId");
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  const common::components::ComponentId component =
      parse_component_id(component_text);
  const value::TableNamespace ns = model::modules::component_namespace(component);

  // Read only: dropped at the end, never committed.
  database::Transaction tx = co_await state.application.begin(identity);
  const std::vector<bm::ParsedDeveloperIndex> indexes =
      bm::IndexModel(tx).get_indexes(ns, bm::IndexCategory::User);
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("indexes");
    w.begin_array();
    for (const auto& index : indexes) {
      schema::IndexMetadataResponse::try_from(index.value()).write_json(w);
    }
    w.end_array();
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

DeleteTableArgs DeleteTableArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableNames", "componentId"};
  static constexpr size_t kRequired[] = {0};
  DeleteTableArgs out;
  read_record(r, step, "struct DeleteTableArgs", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 1) {
                  out.component_id = read_optional_string_at(r, at);
                  return;
                }
                json::at_step(at, [&] {
                  json::expect_array(r, "a sequence");
                  for (size_t i = 0; r.next_element(); ++i) {
                    out.table_names.push_back(read_string_at(r, at.index(i)));
                  }
                });
              });
  return out;
}

DeleteComponentArgs DeleteComponentArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"componentId"};
  DeleteComponentArgs out;
  read_record(r, step, "struct DeleteComponentArgs", kFields, {},
              [&](size_t, const json::PathStep& at) {
                out.component_id = read_optional_string_at(r, at);
              });
  return out;
}

runtime::Future<http::Response> delete_tables(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  DeleteTableArgs args = (co_await http::extract_json<DeleteTableArgs>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::WriteData);
  std::vector<value::TableName> names;
  names.reserve(args.table_names.size());
  for (const std::string& name : args.table_names) names.push_back(parse_table_name(name));
  const common::components::ComponentId component =
      parse_component_id(args.component_id);
  (void)co_await application::delete_tables(state.application, std::move(identity),
                                            std::move(names), component, std::move(metadata));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> delete_component(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  DeleteComponentArgs args = (co_await http::extract_json<DeleteComponentArgs>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::WriteData);
  const common::components::ComponentId component =
      parse_component_id(args.component_id);
  co_await application::delete_component(state.application, std::move(identity), component,
                                         std::move(metadata));
  co_return http::Response(http::Status::ok);
}

RunTestFunctionArgs RunTestFunctionArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"adminKey", "bundle", "args", "format",
                                                 "componentId"};
  static constexpr size_t kRequired[] = {0, 1, 2, 3};
  RunTestFunctionArgs out;
  read_record(r, step, "struct RunTestFunctionArgs", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                switch (field) {
                  case 0:
                    out.admin_key = read_string_at(r, at);
                    break;
                  case 1:
                    out.bundle = value::read_json<model::config::ModuleJson>(r, at);
                    break;
                  case 2:
                    out.args = read_args_at(r, at);
                    break;
                  case 3:
                    out.format = read_string_at(r, at);
                    break;
                  default:
                    out.component_id = read_optional_string_at(r, at);
                }
              });
  return out;
}

runtime::Future<http::Response> run_test_function(LocalAppState state, http::Request& request) {
  const common::execution_context::RequestId request_id =
      http::ExtractRequestId::extract(request, *state.application.runtime()).value;
  (void)http::ExtractRequestMetadata::extract(request);
  const common::version::ClientVersion client_version =
      http::ExtractClientVersion::extract(request).value;
  RunTestFunctionArgs args = (co_await http::extract_json<RunTestFunctionArgs>(request)).value;
  Identity identity = co_await must_be_admin_from_key(
      *state.application.app_auth(), state.instance_name, std::move(args.admin_key));
  require_operation(state, identity, keybroker::DeploymentOp::RunTestQuery);
  sync_types::SerializedArgs serialized = std::move(*args.args).into_serialized_args();
  model::config::ModuleConfig module = model::config::ModuleConfig::try_from(std::move(args.bundle));
  const common::components::ComponentId component =
      parse_component_id(args.component_id);
  // Bound to a name first: g++ 12 destroys a braced temporary among a co_await's arguments twice.
  common::functions::FunctionCaller caller = common::functions::FunctionCaller::Tester{client_version};
  application::api::FunctionOutcome outcome = co_await state.application.execute_standalone_module(
      request_id, std::move(module), std::move(serialized), std::move(identity), std::move(caller),
      component);
  const std::optional<value::ValueFormat> format = requested_format(args.format);
  std::optional<UdfResponse> response;
  if (auto* ret = std::get_if<application::api::FunctionReturn>(&outcome)) {
    response.emplace(UdfResponse::success(export_value(ret->value, format, client_version),
                                          std::move(ret->log_lines)));
  } else {
    auto& error = std::get<application::api::FunctionError>(outcome);
    response.emplace(UdfResponse::error(std::move(error.error), std::move(error.log_lines), format,
                                        client_version));
  }
  std::string out;
  {
    json::Writer w(out);
    write_json(w, *response);
  }
  co_return http::json_body_response(std::move(out));
}

RouteGroup common_dashboard_api_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.get("/check_admin_key",
                   [state](http::Request& request) { return check_admin_key(state, request); });
  group.routes.get("/shapes2", [state](http::Request& request) { return shapes2(state, request); });
  group.routes.get("/get_indexes",
                   [state](http::Request& request) { return get_indexes(state, request); });
  group.routes.post("/delete_tables",
                    [state](http::Request& request) { return delete_tables(state, request); });
  group.routes.post("/delete_component",
                    [state](http::Request& request) { return delete_component(state, request); });
  group.routes.post("/delete_scheduled_functions_table", [state](http::Request& request) {
    return scheduling::delete_scheduled_functions_table(state, request);
  });
  group.doc = dashboard_doc();
  return group;
}

}  // namespace quorva::local_backend
