#pragma once
// Turning a key presented by an administrative caller into an `Identity`: an admin key of this
// instance is checked by the key broker; any other text goes to the access-token checker. Every
// check is counted in "deploy_key_use_total" by kind of key.
#include <memory>
#include <string>
#include <string_view>

#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "keybroker/broker.h"
#include "metrics/reporting.h"

namespace quorva::authentication {

inline constinit metrics::Lazy<metrics::CounterVec> DEPLOY_KEY_USE_TOTAL{[] {
  return metrics::register_counter_vec("deploy_key_use_total", "Count of deploy key uses",
                                       {"key_type"});
}};

enum class DeployKeyType { Legacy, System, Unknown, AccessToken };
// "legacy", "system", "unknown", "access_token".
std::string_view to_string(DeployKeyType type);
void log_deploy_key_use(DeployKeyType type);

// Unauthenticated "BadAdminKey": "The provided admin key was invalid for this instance".
errors::ErrorMetadata bad_admin_key_error();

// Checks keys that are not admin keys of this instance.
class AccessTokenAuth {
 public:
  virtual ~AccessTokenAuth() = default;
  virtual runtime::Future<common::identity::Identity> is_authorized(std::string key) = 0;
};

// Refuses every access token with `bad_admin_key_error`: this server issues none.
class NullAccessTokenAuth final : public AccessTokenAuth {
 public:
  runtime::Future<common::identity::Identity> is_authorized(std::string key) override;
};

class ApplicationAuth {
 public:
  ApplicationAuth(runtime::RuntimePtr rt, keybroker::KeyBroker broker,
                  std::shared_ptr<AccessTokenAuth> access_token_auth)
      : rt_(std::move(rt)),
        broker_(std::move(broker)),
        access_token_auth_(std::move(access_token_auth)) {}

  // An admin key gives `InstanceAdmin` or `System` (created at the runtime's wall-clock time);
  // a rejected admin key gives `bad_admin_key_error` over the broker's error; any other key gives
  // what the access-token checker answers. The key itself is never logged.
  runtime::Future<common::identity::Identity> check_key(std::string key) const;

  const keybroker::KeyBroker& key_broker() const { return broker_; }

 private:
  runtime::RuntimePtr rt_;
  keybroker::KeyBroker broker_;
  std::shared_ptr<AccessTokenAuth> access_token_auth_;
};

}  // namespace quorva::authentication
