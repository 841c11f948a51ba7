#include "authentication/application_auth.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/chrono.h>

#include "base/log/log.h"
#include "errors/error_chain.h"

namespace quorva::authentication {
namespace {

constexpr std::string_view kLogTarget = "authentication";

}  // namespace

std::string_view to_string(DeployKeyType type) {
  switch (type) {
    case DeployKeyType::Legacy:
      return "legacy";
    case DeployKeyType::System:
      return "system";
    case DeployKeyType::Unknown:
      return "unknown";
    case DeployKeyType::AccessToken:
      return "access_token";
  }
  return "unknown";
}

void log_deploy_key_use(DeployKeyType type) {
  metrics::log_counter_with_labels(*DEPLOY_KEY_USE_TOTAL, 1, {{"key_type", to_string(type)}});
}

errors::ErrorMetadata bad_admin_key_error() {
  return errors::ErrorMetadata::unauthenticated(
      "BadAdminKey", "The provided admin key was invalid for this instance");
}

runtime::Future<common::identity::Identity> NullAccessTokenAuth::is_authorized(std::string) {
  throw errors::into_error(bad_admin_key_error());
  co_return common::identity::Identity::system();  // never reached
}

runtime::Future<common::identity::Identity> ApplicationAuth::check_key(std::string key) const {
  log::debug(kLogTarget, "Checking admin_key/access token at {}", rt_->system_time());
  if (!broker_.is_encrypted_admin_key(key)) {
    log_deploy_key_use(DeployKeyType::AccessToken);
    co_return co_await access_token_auth_->is_authorized(std::move(key));
  }
  try {
    common::identity::Identity identity = broker_.check_admin_key(key, rt_->system_time());
    log_deploy_key_use(
        std::holds_alternative<common::identity::Identity::System>(identity.variant())
            ? DeployKeyType::System
            : DeployKeyType::Legacy);
    co_return identity;
  } catch (errors::Error& e) {
    log_deploy_key_use(DeployKeyType::Unknown);
    throw std::move(e).context(bad_admin_key_error());
  }
}

}  // namespace quorva::authentication
