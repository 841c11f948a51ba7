#include "usage_limits/usage_limits.h"

#include <chrono>
#include <type_traits>
#include <variant>

namespace quorva::usage_limits {

namespace {

int64_t day_key(runtime::SystemTime t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

int64_t month_key(runtime::SystemTime t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 12 +
         static_cast<int64_t>(static_cast<unsigned>(ymd.month())) - 1;
}

}  // namespace

UsageMeter::UsageMeter(runtime::SystemTime now) {
  day_.start_key = day_key(now);
  month_.start_key = month_key(now);
}

void UsageMeter::refresh_configs(
    std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>> configs) {
  std::lock_guard lock(mu_);
  configs_ = std::move(configs);
}

std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>> UsageMeter::configs() const {
  std::lock_guard lock(mu_);
  return configs_;
}

void UsageMeter::roll(runtime::SystemTime now) {
  if (const int64_t d = day_key(now); d != day_.start_key) day_ = Window{d, {}};
  if (const int64_t m = month_key(now); m != month_.start_key) month_ = Window{m, {}};
}

void UsageMeter::record(const std::vector<events::usage::UsageEvent>& events,
                        runtime::SystemTime now) {
  std::lock_guard lock(mu_);
  roll(now);
  auto add = [&](UsageLimitMetric metric, uint64_t amount) {
    if (amount == 0) return;
    day_.totals[metric] += amount;
    month_.totals[metric] += amount;
  };
  for (const events::usage::UsageEvent& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, events::usage::FunctionCall>) {
            add(UsageLimitMetric::FunctionCalls, 1);
            add(UsageLimitMetric::DatabaseIoGb, e.database_egress_bytes + e.database_ingress_bytes);
          } else if constexpr (std::is_same_v<E, events::usage::StorageBandwidth>) {
            add(UsageLimitMetric::DataEgressGb, e.egress);
          }
        },
        event.variant());
  }
}

uint64_t UsageMeter::usage(UsageLimitMetric metric, UsageLimitWindow window,
                           runtime::SystemTime now) const {
  std::lock_guard lock(mu_);
  const Window& w = window == UsageLimitWindow::Day ? day_ : month_;
  const int64_t key = window == UsageLimitWindow::Day ? day_key(now) : month_key(now);
  if (key != w.start_key) return 0;
  auto it = w.totals.find(metric);
  return it == w.totals.end() ? 0 : it->second;
}

std::string UsageLimitRecorder::debug_string() const {
  return "UsageLimitRecorder(" + inner_->debug_string() + ")";
}

runtime::Future<void> UsageLimitRecorder::record_async(
    std::vector<events::usage::UsageEvent> events) {
  meter_->record(events, runtime_->system_time());
  co_await inner_->record_async(std::move(events));
}

runtime::Future<void> UsageLimitRecorder::shutdown() { co_await inner_->shutdown(); }

}  // namespace quorva::usage_limits
