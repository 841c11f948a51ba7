#pragma once
// What this deployment is (platform API, tag "Deployment Info"): GET deployment_info
// (`ViewData`) answers {"kind": "selfHosted"} without a `_backend_info` row, else
// {"kind": "cloud", "teamId", "projectId", "projectName", "projectSlug", "id", "deploymentType",
// "reference"} from the row, absent values as null. Reads only.
#include "common/http/message.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::deployment_info {

runtime::Future<common::http::Response> get_deployment_info(LocalAppState state,
                                                            common::http::Request& request);

RouteGroup platform_router(const LocalAppState& state);

}  // namespace quorva::local_backend::deployment_info
