// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/deployment_info.h"

#include <optional>
#include <string>

#include "base/json/json.h"
#include "common/http/http_response_error.h"
#include "common/types/deployment.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "local_backend/platform_doc.h"
#include "model/backend_info/backend_info.h"

namespace quorva::local_backend::deployment_info {

namespace http = common::http;
using common::identity::Identity;

namespace {

void write_optional(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

json::Value id_schema() { return json::Object{{"type", "integer"}, {"format", "int64"}, {"minimum", 0}}; }

}  // namespace

runtime::Future<http::Response> get_deployment_info(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  database::Transaction tx = co_await state.application.begin(identity);
  const auto row = co_await model::backend_info::BackendInfoModel(tx).get();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (!row) {
    w.key("kind").string("selfHosted");
  } else {
    const model::backend_info::BackendInfoPersisted& info = (*row)->value();
    w.key("kind").string("cloud");
    w.key("teamId").int64(info.org);
    w.key("projectId").int64(info.project);
    w.key("projectName");
    write_optional(w, info.project_name);
    w.key("projectSlug");
    write_optional(w, info.project_slug);
    w.key("id").int64(info.instance);
    w.key("deploymentType").string(common::types::display(info.deployment_type));
    w.key("reference");
    write_optional(w, info.deployment_ref);
  }
  w.end_object();
  co_return http::json_body_response(std::move(out));
}

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.get("/deployment_info",
                   [state](http::Request& request) { return get_deployment_info(state, request); });
  group.doc.operation(
      "/deployment_info", "get",
      platform_doc::operation("Deployment Info", "get deployment info", "Get deployment info",
                              "Returns identity information about this deployment.",
                              platform_doc::json_ok(openapi::schema_ref("DeploymentInfoResponse"))));
  const json::Value nullable_string = json::Object{{"type", json::Array{"string", "null"}}};
  auto kind_enum = [](const char* kind) {
    return json::Object{{"type", "string"}, {"enum", json::Array{kind}}};
  };
  json::Value cloud = json::Object{
      {"type", "object"},
      {"required", json::Array{"teamId", "projectId", "id", "deploymentType", "kind"}},
      {"properties", json::Object{{"teamId", openapi::schema_ref("TeamId")},
                                  {"projectId", openapi::schema_ref("ProjectId")},
                                  {"projectName", nullable_string},
                                  {"projectSlug", nullable_string},
                                  {"id", openapi::schema_ref("DeploymentId")},
                                  {"deploymentType", openapi::schema_ref("DeploymentType")},
                                  {"reference", nullable_string},
                                  {"kind", kind_enum("cloud")}}}};
  json::Value self_hosted =
      json::Object{{"type", "object"},
                   {"required", json::Array{"kind"}},
                   {"properties", json::Object{{"kind", kind_enum("selfHosted")}}}};
  group.doc.component("schemas", "DeploymentInfoResponse",
                      json::Object{{"oneOf", json::Array{std::move(cloud), std::move(self_hosted)}}});
  group.doc.component("schemas", "TeamId", id_schema());
  group.doc.component("schemas", "ProjectId", id_schema());
  group.doc.component("schemas", "DeploymentId", id_schema());
  group.doc.component("schemas", "DeploymentType", common::types::deployment_type_schema());
  return group;
}

}  // namespace quorva::local_backend::deployment_info
