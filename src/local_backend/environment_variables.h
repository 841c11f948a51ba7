#pragma once
// The deployment's environment variables over HTTP, under /api and (with their OpenAPI entries)
// under /api/v1:
//   - GET list_environment_variables (`ViewEnvironmentVariables`):
//     {"environmentVariables": {name: value, ...}} in name order;
//   - POST update_environment_variables (`WriteEnvironmentVariables`), body
//     {"changes": [{"name": ..., "value": ... | null}]}: every name and value is checked before a
//     transaction begins, the changes are ordered (unsets first) and applied in one commit
//     "update_env_vars" with one audit event per effective change; empty 200 body. Not retried.
// The body is read before the operation is checked, so a malformed body is refused first.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/message.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "model/environment_variables/types.h"

namespace quorva::local_backend::environment_variables {

struct UpdateEnvVarRequest {
  std::string name;
  std::optional<std::string> value;
  static UpdateEnvVarRequest read(json::Reader& r, const json::PathStep& step);
};

struct UpdateEnvVarsRequest {
  std::vector<UpdateEnvVarRequest> changes;
  static UpdateEnvVarsRequest read(json::Reader& r, const json::PathStep& step);
};

// The checked changes in request order; the first name or value that breaks its rules throws.
std::vector<model::environment_variables::EnvVarChange> to_changes(
    std::vector<UpdateEnvVarRequest> requests);

runtime::Future<common::http::Response> list_environment_variables(
    LocalAppState state, common::http::Request& request);
runtime::Future<common::http::Response> update_environment_variables(
    LocalAppState state, common::http::Request& request);

// The two routes on `routes` (under /api).
void add_routes(common::http::Router& routes, const LocalAppState& state);
// The two routes with their OpenAPI entries (tag "Environment Variables"), for /api/v1.
RouteGroup platform_router(const LocalAppState& state);

}  // namespace quorva::local_backend::environment_variables
