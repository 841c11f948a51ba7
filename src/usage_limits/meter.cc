#include "usage_limits/meter.h"

namespace quorva::usage_limits {

UsageMeter::UsageMeter(runtime::SystemTime now) : stores_(UsageMetricStores::create(now)) {}

void UsageMeter::refresh_configs(std::vector<UsageLimitRow> configs) {
  std::lock_guard lock(mu_);
  configs_ = std::move(configs);
}

std::vector<UsageLimitRow> UsageMeter::configs() const {
  std::lock_guard lock(mu_);
  return configs_;
}

void UsageMeter::record(runtime::SystemTime now, const std::vector<MetricDelta>& deltas) {
  std::lock_guard lock(mu_);
  for (const auto& [metric, amount] : deltas) {
    if (amount > 0) stores_.add(metric, now, amount);
  }
}

UsageMeter::Evaluation UsageMeter::evaluate(runtime::SystemTime now) const {
  std::lock_guard lock(mu_);
  Evaluation out;
  for (const auto& [id, config] : configs_) {
    if (!config.enabled) continue;
    const auto [start, end] = window_range(config.window, now);
    const double usage = stores_.sum(config.metric, config.window, now);
    const double threshold = static_cast<double>(config.limit) * threshold_factor(config.metric);
    if (usage >= threshold) {
      out.exceeded.push_back(ExceededUsageLimit{start, config, id});
      if (config.limit_type == UsageLimitType::Disable) out.any_disable = true;
    }
  }
  return out;
}

std::vector<std::pair<UsageLimitMetric, MetricWindowUsage>> UsageMeter::usage_snapshot(
    runtime::SystemTime now) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<UsageLimitMetric, MetricWindowUsage>> out;
  out.reserve(model::usage_limits::kAllUsageLimitMetrics.size());
  for (UsageLimitMetric metric : model::usage_limits::kAllUsageLimitMetrics) {
    out.emplace_back(metric,
                     MetricWindowUsage{stores_.sum(metric, UsageLimitWindow::Day, now),
                                       stores_.sum(metric, UsageLimitWindow::Month, now)});
  }
  return out;
}

SeedStatus UsageMeter::seed_status() const {
  std::lock_guard lock(mu_);
  return seed_status_;
}

}  // namespace quorva::usage_limits
