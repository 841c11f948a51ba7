#pragma once
// The canonical URLs of the deployment's two public domains (platform API, tag "Canonical
// URLs"):
//   - GET get_canonical_urls (any admin or the system; no operation or expiry check):
//     {"quorvaCloudUrl", "quorvaSiteUrl"}, each the stored URL or else the configured origin;
//   - POST update_canonical_url (`WriteEnvironmentVariables`), body
//     {"requestDestination": "quorvaCloud" | "quorvaSite", "url": ... | null}: sets or removes
//     the destination's URL, evaluates the auth config again and commits
//     "update_canonical_url" with one audit event; empty 200 body. Not retried.
// A URL becomes the value of a built-in environment variable (QUORVA_CLOUD_URL,
// QUORVA_SITE_URL), so one longer than a variable value may be is refused with 400
// "EnvironmentVariableValueTooLarge" before anything is written.
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/message.h"
#include "common/http/request_destination.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::canonical_urls {

struct UpdateCanonicalUrlRequest {
  common::http::RequestDestination request_destination = common::http::RequestDestination::QuorvaCloud;
  std::optional<std::string> url;
  static UpdateCanonicalUrlRequest read(json::Reader& r, const json::PathStep& step);
};

runtime::Future<common::http::Response> get_canonical_urls(LocalAppState state,
                                                           common::http::Request& request);
runtime::Future<common::http::Response> update_canonical_url(LocalAppState state,
                                                             common::http::Request& request);

RouteGroup platform_router(const LocalAppState& state);

}  // namespace quorva::local_backend::canonical_urls
