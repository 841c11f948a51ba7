#include "local_backend/admin.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "keybroker/operations.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend {

runtime::Future<common::identity::Identity> must_be_admin_from_key(
    const authentication::ApplicationAuth& auth, std::string deployment_name,
    std::string admin_key) {
  std::optional<errors::Error> refusal;
  try {
    co_return co_await auth.check_key(std::move(admin_key));
  } catch (const errors::Error& e) {
    refusal.emplace(e);
  }
  if (errors::is_forbidden(*refusal)) {
    refusal->context(keybroker::bad_admin_key_error(deployment_name));
  }
  throw std::move(*refusal);
}

runtime::Future<common::identity::Identity> must_be_deployer_from_key(const LocalAppState& state,
                                                                      std::string admin_key) {
  common::identity::Identity identity = co_await must_be_admin_from_key(
      *state.application.app_auth(), state.instance_name, std::move(admin_key));
  keybroker::require_operation(identity, keybroker::DeploymentOp::Deploy,
                               state.application.runtime()->system_time());
  co_return identity;
}

}  // namespace quorva::local_backend
