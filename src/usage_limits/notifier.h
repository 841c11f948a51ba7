#pragma once
// Who hears of newly exceeded usage limits. The deployment has no notification channel (mail,
// webhooks): the no-op notifier is the one the server hands to the application.
#include <cstdint>
#include <vector>

#include "common/runtime/runtime.h"
#include "model/usage_limits/types.h"

namespace quorva::usage_limits {

struct UsageLimitNotification {
  model::usage_limits::UsageLimitMetric metric;
  model::usage_limits::UsageLimitWindow window;
  model::usage_limits::UsageLimitType limit_type;
  uint64_t limit = 0;
  // When the exceeded window ends and its usage starts again from zero.
  runtime::SystemTime window_end;
};

class UsageLimitNotifier {
 public:
  virtual ~UsageLimitNotifier() = default;
  virtual void notify_exceeded(std::vector<UsageLimitNotification> notifications) = 0;
  // Completes once the notifier has stopped.
  virtual runtime::Future<void> shutdown() = 0;
};

class NoopUsageLimitNotifier final : public UsageLimitNotifier {
 public:
  void notify_exceeded(std::vector<UsageLimitNotification>) override {}
  runtime::Future<void> shutdown() override { co_return; }
};

// The earlier name.
using NoOpUsageLimitNotifier = NoopUsageLimitNotifier;

}  // namespace quorva::usage_limits
