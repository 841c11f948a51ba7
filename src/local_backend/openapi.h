#pragma once
// The fixed descriptions of the main port's three OpenAPI documents: the dashboard API, the
// platform (deployment administration) API and the public API. `router` merges into each the
// operation descriptions of its route groups and serves the finished text.
#include <string>

#include "base/openapi/openapi.h"

namespace quorva::local_backend {

// "Quorva Dashboard HTTP routes", served at /api/dashboard_openapi.json (server "/api").
struct DashboardApiDoc {
  static openapi::Document openapi();
};
// "Quorva Deployment API", served at /api/v1/openapi.json (server "{deployment-url}/api/v1"),
// with the streaming-export selection schemas and, through `SecurityAddon`, the four
// Authorization-header schemes.
struct PlatformApiDoc {
  static openapi::Document openapi();
};
// "Quorva Public HTTP routes", served at /api/public_openapi.json (server "/api").
struct PublicApiDoc {
  static openapi::Document openapi();
};

// Adds the four API-key schemes ("Deploy Key", "OAuth Team Token", "Team Token", "OAuth Project
// Token", each in the `Authorization` header) to a document that has a components section;
// leaves a document without one unchanged.
struct SecurityAddon {
  static void modify(openapi::Document& doc);
};

// The example default of the platform document's "deployment-url" variable.
inline constexpr std::string_view kExampleDeploymentUrl = "https://happy-otter-123.quorva.cloud";

}  // namespace quorva::local_backend
