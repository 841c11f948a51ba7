#pragma once
// The dashboard's documented routes: the admin-key check, the table shapes and the index listing
// of one component (each with its OpenAPI entry, merged into the dashboard document).
//
// Every handler takes the caller's identity first, then its query string, then requires its
// operation of the identity before any other work:
//   - check_admin_key (GET): 200 {"success": true, "allowedOps": [...], "isReadOnly": bool} for
//     an admin key (the key's own list, empty for a key that allows everything); an expired admin
//     identity is an internal error (500); every other caller 403 "BadDeployKey";
//   - shapes2 (GET, `component`): {table name: dashboard shape} for the active user tables of the
//     component, "Unknown" for a table whose shape is not known; `ViewData`;
//   - get_indexes (GET, `componentId`): {"indexes": [...]}, the developer indexes of the
//     component's active user tables in every state; `ViewData`.
// A component id that is no document id is an internal error (500); an id that names no
// component lists nothing. A repeated query key is 400 "BadQueryArgs".
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/message.h"
#include "common/identity/identity.h"
#include "keybroker/operations.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "model/config/module_config.h"
#include "udf/args.h"

namespace quorva::local_backend {

// Deleting tables (`delete_tables` {"tableNames": [...], "componentId"}) and unmounted components
// (`delete_component` {"componentId"}), each one commit with one audit event; `WriteData`, empty
// 200 bodies.
struct DeleteTableArgs {
  std::vector<std::string> table_names;
  std::optional<std::string> component_id;
  static DeleteTableArgs read(json::Reader& r, const json::PathStep& step);
};
struct DeleteComponentArgs {
  std::optional<std::string> component_id;
  static DeleteComponentArgs read(json::Reader& r, const json::PathStep& step);
};
runtime::Future<common::http::Response> delete_tables(LocalAppState state,
                                                      common::http::Request& request);
runtime::Future<common::http::Response> delete_component(LocalAppState state,
                                                         common::http::Request& request);

// A test run of a query module that is not deployed (POST /api/run_test_function, in the
// command-line group): the admin key comes from the body's "adminKey" (the Authorization header
// is not read) and must allow `RunTestQuery`. The module runs against the current data in a
// transaction that is dropped; the answer is the public API's query answer (200 also when the
// query throws). An unknown "format" is refused with "BadFormat" after the run.
struct RunTestFunctionArgs {
  std::string admin_key;
  model::config::ModuleJson bundle;
  std::optional<udf::UdfArgsJson> args;  // always set once read
  std::string format;
  std::optional<std::string> component_id;
  static RunTestFunctionArgs read(json::Reader& r, const json::PathStep& step);
};
runtime::Future<common::http::Response> run_test_function(LocalAppState state,
                                                          common::http::Request& request);

// The dashboard's documented routes on `state`, with their OpenAPI operations and schemas.
RouteGroup common_dashboard_api_router(const LocalAppState& state);

// The operations a `check_admin_key` answer lists for `admin`: none for a key without a list;
// a read-only key's in the read-only order; any other list in declaration order (names that are
// no operation last, as stored).
std::vector<std::string> listed_allowed_ops(const common::identity::AdminIdentity& admin);

runtime::Future<common::http::Response> check_admin_key(LocalAppState state,
                                                        common::http::Request& request);
runtime::Future<common::http::Response> shapes2(LocalAppState state,
                                                common::http::Request& request);
runtime::Future<common::http::Response> get_indexes(LocalAppState state,
                                                    common::http::Request& request);

// `keybroker::require_operation` at the state's wall-clock time: the check each administrative
// handler makes once its input is read.
void require_operation(const LocalAppState& state, const common::identity::Identity& identity,
                       keybroker::DeploymentOp op);

}  // namespace quorva::local_backend
