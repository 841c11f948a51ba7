// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/canonical_urls.h"

#include <utility>
#include <variant>
#include <vector>

#include "application/admin.h"
#include "common/env_vars/environment_variables.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/platform_doc.h"
#include "model/canonical_urls/canonical_urls.h"

namespace quorva::local_backend::canonical_urls {

namespace http = common::http;
namespace audit_events = model::deployment_audit_log::audit_events;
using common::identity::Identity;
using http::RequestDestination;

UpdateCanonicalUrlRequest UpdateCanonicalUrlRequest::read(json::Reader& r,
                                                          const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"requestDestination", "url"};
  static constexpr size_t kRequired[] = {0};
  UpdateCanonicalUrlRequest out;
  read_record(r, step, "struct UpdateCanonicalUrlRequest", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 0) {
                  json::at_step(at, [&] {
                    const std::string text = json::read_string(r);
                    try {
                      out.request_destination = http::request_destination_from_str(text);
                    } catch (const errors::Error& e) {
                      r.fail_data(e.display());
                    }
                  });
                } else {
                  out.url = read_optional_string_at(r, at);
                }
              });
  return out;
}

runtime::Future<http::Response> get_canonical_urls(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const bool admin_kind = std::holds_alternative<Identity::InstanceAdmin>(identity.variant()) ||
                          std::holds_alternative<Identity::ActingUser>(identity.variant()) ||
                          std::holds_alternative<Identity::System>(identity.variant());
  if (!admin_kind) throw errors::into_error(keybroker::bad_admin_key_error(std::nullopt));
  database::Transaction tx = co_await state.application.begin(identity);
  const auto rows = co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  auto url_of = [&](RequestDestination d, const std::string& fallback) {
    auto it = rows.find(d);
    return it == rows.end() ? fallback : it->second.value().url;
  };
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("quorvaCloudUrl").string(url_of(RequestDestination::QuorvaCloud, state.origin));
    w.key("quorvaSiteUrl").string(url_of(RequestDestination::QuorvaSite, state.site_origin));
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

runtime::Future<http::Response> update_canonical_url(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  UpdateCanonicalUrlRequest body =
      (co_await http::extract_json<UpdateCanonicalUrlRequest>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::WriteEnvironmentVariables);
  // Every function run and push reads the URL back as a variable value: one that cannot be a
  // value would break them all once stored.
  if (body.url) (void)common::env_vars::EnvVarValue::from_str(*body.url);

  database::Transaction tx = co_await state.application.begin(identity);
  std::vector<model::deployment_audit_log::DeploymentAuditLogEvent> events;
  if (body.url) {
    co_await model::canonical_urls::CanonicalUrlsModel(tx).set_canonical_url(
        body.request_destination, *body.url);
    co_await state.application.reevaluate_existing_auth_config(tx);
    events.push_back({audit_events::UpdateCanonicalUrl{body.request_destination, *body.url}});
  } else {
    co_await application::unset_canonical_url(state.application, tx, body.request_destination);
    events.push_back({audit_events::DeleteCanonicalUrl{body.request_destination}});
  }
  (void)co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), metadata,
      database::WriteSource::system("update_canonical_url"));
  co_return http::Response(http::Status::ok);
}

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.post("/update_canonical_url", [state](http::Request& request) {
    return update_canonical_url(state, request);
  });
  group.routes.get("/get_canonical_urls",
                   [state](http::Request& request) { return get_canonical_urls(state, request); });
  const std::string tag = "Canonical URLs";
  group.doc.operation(
      "/update_canonical_url", "post",
      platform_doc::operation(
          tag, "update_canonical_url", "Update canonical URL",
          "Set or unset the canonical URL of the deployment's API domain or its HTTP actions\n"
          "domain. This customizes the `QUORVA_CLOUD_URL` and `QUORVA_SITE_URL` environment\n"
          "variables that the deployment's functions see.",
          platform_doc::empty_ok(),
          json::Object{{"requestBody",
                        platform_doc::json_body(openapi::schema_ref("UpdateCanonicalUrlRequest"))}}));
  group.doc.operation(
      "/get_canonical_urls", "get",
      platform_doc::operation(tag, "get_canonical_urls", "Get canonical URLs",
                              "Get the canonical URLs for a deployment.",
                              platform_doc::json_ok(openapi::schema_ref("GetCanonicalUrlsResponse"))));
  const json::Value string_type = json::Object{{"type", "string"}};
  group.doc.component(
      "schemas", "UpdateCanonicalUrlRequest",
      json::Object{
          {"type", "object"},
          {"required", json::Array{"requestDestination"}},
          {"properties",
           json::Object{
               {"requestDestination",
                openapi::schema_ref("RequestDestination",
                                    "Which of the two domains gets its canonical URL updated.")},
               {"url", json::Object{{"type", json::Array{"string", "null"}},
                                    {"description",
                                     "The new canonical URL. Omit this to reset the canonical URl "
                                     "to the\ndefault value."}}}}}});
  group.doc.component(
      "schemas", "GetCanonicalUrlsResponse",
      json::Object{{"type", "object"},
                   {"required", json::Array{"quorvaCloudUrl", "quorvaSiteUrl"}},
                   {"properties",
                    json::Object{{"quorvaCloudUrl", string_type}, {"quorvaSiteUrl", string_type}}}});
  group.doc.component("schemas", "RequestDestination",
                      json::Object{{"type", "string"},
                                   {"enum", json::Array{"quorvaCloud", "quorvaSite"}}});
  return group;
}

}  // namespace quorva::local_backend::canonical_urls
