#pragma once
// The state of the main port's public routes (function calls, sync, file storage, HTTP actions).
// Copies are cheap: the runtime handle is copied and the two shared members gain a reference;
// every request works on its own copy.
#include <memory>

#include "application/api/api.h"
#include "common/runtime/runtime.h"

namespace quorva::sync {
// The rate limiter of subscription reconnects (the sync worker's); the main port's router leaves
// it absent.
class SubscriptionReconnectRateLimiter;
}  // namespace quorva::sync

namespace quorva::local_backend {

struct RouterState {
  runtime::RuntimePtr runtime;
  // The application, shared as the interface the public handlers call.
  std::shared_ptr<application::api::ApplicationApi> api;
  std::shared_ptr<sync::SubscriptionReconnectRateLimiter> subscription_reconnect_limiter;
};

}  // namespace quorva::local_backend
