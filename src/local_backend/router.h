#pragma once
// The main port's router: every path the main port serves, with its state, body limit and
// layers (the HTTP service of common/http adds the meta routes and the request layer stack).
//
// Route groups and their layers, in the order they are applied (a layer wraps only the routes
// that exist when it is applied):
//   1. the push routes of the command-line group: `push_layers` (push_layers.h): errors of the
//      inner layers become an empty 500, the body is decoded by its Content-Encoding (gzip, br,
//      identity; others 415 with `Accept-Encoding: gzip,br`) and MAX_PUSH_BYTES bounds the
//      decoded body;
//   2. `cli_cors` on the command-line group (its preflights are answered by the outer `cors`);
//   3. the action-callback body limit (`action_callback_body_limit()`) and middleware;
//   4. the streaming import's per-route limit, and MAX_ECHO_BYTES on `/echo`;
//   5. `cors` on every `/api` route and the root routes;
//   6. the HTTP-action routes under `/http/`, not wrapped in `cors`, with a fixed 20 MiB limit.
// A path no route matches answers 404 with an empty body; a known path under a method it does
// not serve, 405. GET routes also answer HEAD.
//
// Root routes: GET `/` (a fixed message), `/instance_name` (the instance name),
// `/instance_version` (the server version, copied once when the router is built), and POST
// `/echo`, which streams the request body back unchanged; past MAX_ECHO_BYTES the answer stops
// and the connection closes, so the client sees an incomplete body.
//
// The three OpenAPI documents (openapi.h) are made once here and served as fixed text at
// `/api/dashboard_openapi.json`, `/api/v1/openapi.json` and `/api/public_openapi.json`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/openapi/openapi.h"
#include "common/http/router.h"
#include "local_backend/router_state.h"

namespace quorva::local_backend {

struct LocalAppState;  // app_state.h

// The body limit of each action-callback route: MAX_BACKEND_RPC_REQUEST_SIZE.
uint64_t action_callback_body_limit();
// The fixed body limit of the HTTP-action routes.
inline constexpr uint64_t kHttpActionBodyLimit = 20971520;

// The documentation link of the root message.
inline constexpr std::string_view kRootMessage =
    "This Quorva deployment is running. See https://docs.quorva.dev/.";

// The routes of one group, with the operation descriptions it documents (if any).
struct RouteGroup {
  common::http::Router routes;
  openapi::Document doc;
};

// The main port's route table by group, each group's paths relative to where it is nested.
// `router` fills it from the handlers of the subsystems that serve each group (a group whose
// subsystem has not landed is empty, and its paths answer 404); `assemble_router` puts the
// groups together in their layers.
struct MainRouteTable {
  // Under /api, on the application's state.
  RouteGroup dashboard;                 // the dashboard's documented routes
  common::http::Router app_metrics;     // under /api/app_metrics
  common::http::Router dashboard_rest;  // the dashboard's other routes
  common::http::Router push;            // the nine routes of a push: in the push layers
  common::http::Router command_line;    // the command-line tool's other routes
  common::http::Router imports;         // snapshot import (in cli_cors with the two above)
  common::http::Router streaming_export;
  common::http::Router action_callbacks;  // under /api/actions, with `action_callback_body_limit()`
  std::optional<common::http::Middleware> action_callbacks_middleware;
  common::http::Router snapshot_export;   // under /api/export
  common::http::Router streaming_import;  // under /api/streaming_import
  std::vector<RouteGroup> platform;       // under /api/v1, documents merged in this order
  // Under /api, on the router state, in `cors`.
  common::http::Router sync;
  RouteGroup public_api;
  std::optional<common::http::Router> storage;  // under /api/storage (`storage_api_routes`)
  // Under /http, outside `cors`, with `kHttpActionBodyLimit`.
  common::http::Router http_actions;
};

// The route table over the application's handlers.
MainRouteTable main_route_table(const LocalAppState& state, const RouterState& router_state);

// The groups of `table`, the OpenAPI routes and the root routes of `instance_name` in their
// layers (the file comment), with a bare 404 for unmatched paths.
common::http::Router assemble_router(MainRouteTable table, std::string instance_name);

// `assemble_router` over `main_route_table`. Built once per process.
common::http::Router router(LocalAppState state);

// The state of the public routes over the application (the reconnect limiter absent).
RouterState make_router_state(const LocalAppState& state);

// The four root routes (`/`, `/instance_name`, `/instance_version`, `/echo`) for the instance.
common::http::Router health_check_routes(std::string instance_name);

// The main port's cross-origin layer: the request's `Origin` and requested headers mirrored,
// credentials allowed, methods GET, POST, OPTIONS, PATCH, DELETE, PUT, preflights answered here
// with max age 86400.
common::http::Middleware cors();

// The typed `Content-Disposition` header of a download: "attachment; filename={}" with the name
// as is. Its writers pass server-made names only; a name holding a control character other than
// tab cannot be encoded (`encode` throws).
struct ContentDispositionAttachment {
  std::string filename;

  static constexpr std::string_view kName = "Content-Disposition";
  std::string encode() const;
};

}  // namespace quorva::local_backend
