#pragma once
// Pausing and resuming the deployment (platform API, tag "Pause/Unpause"):
//   - POST pause_deployment (`PauseDeployment`): paused; 200 also when it already was, and then
//     nothing is recorded;
//   - POST unpause_deployment (`UnpauseDeployment`): 400 "UnpauseDeploymentFailed" ("Deployment
//     is not currently paused.") unless paused; else running.
// A change is one commit "set_user_stop_state" with one audit event recording the caller's
// address and user agent; empty 200 body. Queries and bodies are ignored.
#include "common/http/message.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::deployment_state {

runtime::Future<common::http::Response> pause_deployment(LocalAppState state,
                                                         common::http::Request& request);
runtime::Future<common::http::Response> unpause_deployment(LocalAppState state,
                                                           common::http::Request& request);

RouteGroup platform_router(const LocalAppState& state);

}  // namespace quorva::local_backend::deployment_state
