#pragma once
// The state of the main port's public routes (function calls, sync, file storage, HTTP actions).
// Copies are cheap: the runtime handle is copied and the two shared members gain a reference;
// every request works on its own copy.
#include <memory>

#include "application/api/api.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "local_backend/open_sessions.h"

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
  // Set once the server begins to stop; open sync sessions then close. Absent: they stay open.
  std::shared_ptr<runtime::AsyncEvent> stopping;
  // Where sync sessions count themselves while open (absent: not counted).
  std::shared_ptr<OpenSessions> sync_sessions;
};

}  // namespace quorva::local_backend
