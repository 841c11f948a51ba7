// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/deployment_state.h"

#include <utility>

#include "application/admin.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/platform_doc.h"
#include "model/backend_state/backend_state.h"

namespace quorva::local_backend::deployment_state {

namespace http = common::http;
using common::identity::Identity;
using common::types::UserStopState;

runtime::Future<http::Response> pause_deployment(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  require_operation(state, identity, keybroker::DeploymentOp::PauseDeployment);
  co_await application::set_user_stop_state(state.application, std::move(identity),
                                            UserStopState::Paused, std::move(metadata));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> unpause_deployment(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  require_operation(state, identity, keybroker::DeploymentOp::UnpauseDeployment);
  {
    // Only reads: the change is made in a transaction of its own.
    database::Transaction tx = co_await state.application.begin(identity);
    auto row = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
    if (row->value().user != UserStopState::Paused) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "UnpauseDeploymentFailed", "Deployment is not currently paused."));
    }
  }
  co_await application::set_user_stop_state(state.application, std::move(identity),
                                            UserStopState::None, std::move(metadata));
  co_return http::Response(http::Status::ok);
}

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.post("/pause_deployment",
                    [state](http::Request& request) { return pause_deployment(state, request); });
  group.routes.post("/unpause_deployment", [state](http::Request& request) {
    return unpause_deployment(state, request);
  });
  const std::string tag = "Pause/Unpause";
  group.doc.operation(
      "/pause_deployment", "post",
      platform_doc::operation(
          tag, "pause_deployment", "Pause deployment",
          "Disables a deployment without deleting any data. The deployment will not\noperate "
          "until it is unpaused. While a deployment is paused, new functions\ncalls will return "
          "an error, scheduled jobs will queue and run when the\ndeployment is resumed, and cron "
          "jobs will be skipped. This means that no\nfunction calls or bandwidth usage will be "
          "charged while the deployment is\npaused, but storage costs will still apply.",
          platform_doc::empty_ok()));
  group.doc.operation(
      "/unpause_deployment", "post",
      platform_doc::operation(
          tag, "unpause_deployment", "Unpause deployment",
          "Reenables a deployment that was previously paused. The deployment will\nresume normal "
          "operation, including any scheduled jobs that were queued while\npaused.",
          platform_doc::empty_ok()));
  return group;
}

}  // namespace quorva::local_backend::deployment_state
