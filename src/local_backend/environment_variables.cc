// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/environment_variables.h"

#include <map>
#include <string_view>
#include <utility>

#include "application/admin.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/platform_doc.h"
#include "model/environment_variables/environment_variables.h"

namespace quorva::local_backend::environment_variables {

namespace http = common::http;
namespace ev = common::env_vars;
using common::identity::Identity;
using model::environment_variables::EnvVarChange;

UpdateEnvVarRequest UpdateEnvVarRequest::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"name", "value"};
  static constexpr size_t kRequired[] = {0};
  UpdateEnvVarRequest out;
  read_record(r, step, "struct UpdateEnvVarRequest", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 0) {
                  out.name = read_string_at(r, at);
                } else {
                  out.value = read_optional_string_at(r, at);
                }
              });
  return out;
}

UpdateEnvVarsRequest UpdateEnvVarsRequest::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"changes"};
  static constexpr size_t kRequired[] = {0};
  UpdateEnvVarsRequest out;
  read_record(r, step, "struct UpdateEnvVarsRequest", kFields, kRequired,
              [&](size_t, const json::PathStep& at) {
                json::at_step(at, [&] {
                  json::expect_array(r, "a sequence");
                  for (size_t i = 0; r.next_element(); ++i) {
                    out.changes.push_back(UpdateEnvVarRequest::read(r, at.index(i)));
                  }
                });
              });
  return out;
}

std::vector<EnvVarChange> to_changes(std::vector<UpdateEnvVarRequest> requests) {
  std::vector<EnvVarChange> out;
  out.reserve(requests.size());
  for (UpdateEnvVarRequest& request : requests) {
    ev::EnvVarName name = ev::EnvVarName::from_str(request.name);
    if (!request.value) {
      out.push_back(EnvVarChange{EnvVarChange::Unset{std::move(name)}});
    } else {
      out.push_back(EnvVarChange{EnvVarChange::Set{
          ev::EnvironmentVariable{std::move(name), ev::EnvVarValue::from_str(*request.value)}}});
    }
  }
  return out;
}

runtime::Future<http::Response> list_environment_variables(LocalAppState state,
                                                           http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewEnvironmentVariables);
  database::Transaction tx = co_await state.application.begin(identity);
  const auto all = co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all();
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("environmentVariables");
    w.begin_object();
    for (const auto& [name, value] : all) w.key(name.as_str()).string(value.as_str());
    w.end_object();
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

runtime::Future<http::Response> update_environment_variables(LocalAppState state,
                                                             http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  UpdateEnvVarsRequest body = (co_await http::extract_json<UpdateEnvVarsRequest>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::WriteEnvironmentVariables);

  std::vector<EnvVarChange> changes = to_changes(std::move(body.changes));
  application::order_env_var_changes(changes);
  database::Transaction tx = co_await state.application.begin(identity);
  auto events =
      co_await application::update_environment_variables(state.application, tx, std::move(changes));
  (void)co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), metadata, database::WriteSource::system("update_env_vars"));
  co_return http::Response(http::Status::ok);
}

void add_routes(http::Router& routes, const LocalAppState& state) {
  routes.post("/update_environment_variables", [state](http::Request& request) {
    return update_environment_variables(state, request);
  });
  routes.get("/list_environment_variables", [state](http::Request& request) {
    return list_environment_variables(state, request);
  });
}

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  add_routes(group.routes, state);
  const std::string tag = "Environment Variables";
  group.doc.operation(
      "/update_environment_variables", "post",
      platform_doc::operation(
          tag, "update_environment_variables", "Update environment variables",
          "Update one or many environment variables in a deployment.\nThis will invalidate all "
          "subscriptions, since environment variables\nare accessible in queries but are not "
          "part of the cache key of a query\nresult.",
          platform_doc::empty_ok(),
          json::Object{{"requestBody",
                        platform_doc::json_body(openapi::schema_ref("UpdateEnvVarsRequest"))}}));
  group.doc.operation(
      "/list_environment_variables", "get",
      platform_doc::operation(
          tag, "list_environment_variables", "List environment variables",
          "Get all environment variables in a deployment.\nIn the future this might not include "
          "\"secret\" environment\nvariables.",
          platform_doc::json_ok(openapi::schema_ref("ListEnvVarsResponse"))));
  const json::Value string_type = json::Object{{"type", "string"}};
  group.doc.component(
      "schemas", "UpdateEnvVarsRequest",
      json::Object{{"type", "object"},
                   {"required", json::Array{"changes"}},
                   {"properties",
                    json::Object{{"changes",
                                  json::Object{{"type", "array"},
                                               {"items", openapi::schema_ref(
                                                             "UpdateEnvVarRequest")}}}}}});
  group.doc.component(
      "schemas", "UpdateEnvVarRequest",
      json::Object{{"type", "object"},
                   {"required", json::Array{"name"}},
                   {"properties",
                    json::Object{{"name", string_type},
                                 {"value", json::Object{{"type", json::Array{"string", "null"}}}}}}});
  group.doc.component(
      "schemas", "ListEnvVarsResponse",
      json::Object{{"type", "object"},
                   {"required", json::Array{"environmentVariables"}},
                   {"properties",
                    json::Object{{"environmentVariables",
                                  json::Object{{"type", "object"},
                                               {"propertyNames", string_type},
                                               {"additionalProperties", string_type}}}}}});
  return group;
}

}  // namespace quorva::local_backend::environment_variables
