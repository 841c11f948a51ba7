#pragma once
// Usage limits in memory: the meter that sums the deployment's usage over the current day and
// month, the event logger that feeds it, and the notifier of exceeded limits.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"
#include "events/usage.h"
#include "model/usage_limits/types.h"
#include "value/document_id.h"

namespace quorva::usage_limits {

using model::usage_limits::UsageLimitConfig;
using model::usage_limits::UsageLimitMetric;
using model::usage_limits::UsageLimitWindow;

// Sums usage per metric over the calendar day and month (UTC) that contain the current time;
// a new window starts from zero. Thread-safe.
class UsageMeter {
 public:
  explicit UsageMeter(runtime::SystemTime now);

  // Replaces the configured limits with these rows.
  void refresh_configs(std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>> configs);
  std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>> configs() const;

  // Adds what the events used, at `now`.
  void record(const std::vector<events::usage::UsageEvent>& events, runtime::SystemTime now);
  // The usage of `metric` in the window containing `now` (function calls in calls, the others in
  // bytes).
  uint64_t usage(UsageLimitMetric metric, UsageLimitWindow window, runtime::SystemTime now) const;

 private:
  struct Window {
    int64_t start_key = 0;  // days since the epoch, or year * 12 + month
    std::map<UsageLimitMetric, uint64_t> totals;
  };
  void roll(runtime::SystemTime now);
  mutable std::mutex mu_;
  Window day_;
  Window month_;
  std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>> configs_;
};

// A usage event logger that records every batch into the meter, then forwards it to `inner`.
class UsageLimitRecorder final : public events::usage::UsageEventLogger {
 public:
  UsageLimitRecorder(runtime::RuntimePtr runtime, std::shared_ptr<UsageMeter> meter,
                     std::shared_ptr<events::usage::UsageEventLogger> inner)
      : runtime_(std::move(runtime)), meter_(std::move(meter)), inner_(std::move(inner)) {}
  std::string debug_string() const override;
  runtime::Future<void> record_async(std::vector<events::usage::UsageEvent> events) override;
  // Shuts `inner` down.
  runtime::Future<void> shutdown() override;

 private:
  runtime::RuntimePtr runtime_;
  std::shared_ptr<UsageMeter> meter_;
  std::shared_ptr<events::usage::UsageEventLogger> inner_;
};

// Told when a usage limit is exceeded. The deployment has no notification channel yet: the
// no-op notifier below is the one in use.
class UsageLimitNotifier {
 public:
  virtual ~UsageLimitNotifier() = default;
  virtual runtime::Future<void> notify_exceeded(UsageLimitConfig limit, uint64_t usage) = 0;
  // Completes once the notifier has stopped.
  virtual runtime::Future<void> shutdown() = 0;
};

class NoOpUsageLimitNotifier final : public UsageLimitNotifier {
 public:
  runtime::Future<void> notify_exceeded(UsageLimitConfig, uint64_t) override { co_return; }
  runtime::Future<void> shutdown() override { co_return; }
};

}  // namespace quorva::usage_limits
