#include "metrics/eviction.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "cmd_util/env.h"
#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {

constexpr std::string_view kTarget = "metrics::eviction";
constexpr const char* kTtlVar = "QUORVA_METRICS_EVICTION_TTL_SECONDS";

struct Registered {
  std::string name;
  Ttl ttl;
  std::shared_ptr<Evictable> metric;
};

struct EvictableList {
  std::mutex mu;
  std::vector<Registered> entries;
};

EvictableList& EVICTABLE_METRICS() {
  static auto* list = new EvictableList();
  return *list;
}

std::atomic<bool> g_started{false};

}  // namespace

Ttl ttl_from_env() {
  auto found = cmd_util::env::lookup(kTtlVar);
  if (found.state != cmd_util::env::Lookup::State::present) return kDefaultTtl;
  cmd_util::env::ParseIntError error{};
  auto secs =
      cmd_util::env::parse_unsigned(found.value, std::numeric_limits<uint64_t>::max(), &error);
  if (!secs) {
    log::warn(kTarget, "{}={} failed to parse ({}); falling back to default TTL of {}", kTtlVar,
              cmd_util::env::debug_str(found.value), error.message(),
              std::to_string(kDefaultTtl.count()) + "s");
    return kDefaultTtl;
  }
  if (*secs == 0) return kNeverEvict;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<Ttl::rep>::max());
  return Ttl(static_cast<Ttl::rep>(*secs > kMax ? kMax : *secs));
}

void register_evictable(std::string name, std::shared_ptr<Evictable> metric, Ttl ttl) {
  if (ttl == kNeverEvict) return;
  auto& list = EVICTABLE_METRICS();
  std::lock_guard lock(list.mu);
  list.entries.push_back(Registered{std::move(name), ttl, std::move(metric)});
}

// The sweep's own metrics keep every series: they are never registered for eviction.
std::shared_ptr<CounterVec> make_metrics_series_evicted_total() {
  auto m = register_counter_vec_without_eviction(
      "metrics_series_evicted_total",
      "Count of metric label-sets dropped by the inactivity sweeper", {"metric"});
  return m;
}

std::shared_ptr<GaugeVec> make_metrics_evictable_cardinality_info() {
  return register_gauge_vec("metrics_evictable_cardinality_info",
                            "Current cardinality of each evictable metric vector", {"metric"});
}

uint64_t sweep_at(uint64_t now_millis) {
  // Built before taking the list's lock: declaring a metric may append to the list.
  auto& evicted_total = *METRICS_SERIES_EVICTED_TOTAL;
  auto& cardinality_info = *METRICS_EVICTABLE_CARDINALITY_INFO;
  auto& list = EVICTABLE_METRICS();
  std::lock_guard lock(list.mu);
  uint64_t total = 0;
  for (const auto& entry : list.entries) {
    uint64_t cutoff = 0;
    const auto secs = static_cast<uint64_t>(entry.ttl.count());
    if (secs <= std::numeric_limits<uint64_t>::max() / 1000) {
      uint64_t ttl_ms = secs * 1000;
      cutoff = ttl_ms > now_millis ? 0 : now_millis - ttl_ms;
    }
    uint64_t removed = cutoff == 0 ? 0 : entry.metric->evict_stale_before(cutoff);
    if (removed > 0)
      log_counter_with_labels(evicted_total, removed, {MetricLabel("metric", entry.name)});
    log_gauge_with_labels(cardinality_info, static_cast<double>(entry.metric->cardinality()),
                          {MetricLabel("metric", entry.name)});
    total += removed;
  }
  return total;
}

uint64_t sweep_now() { return sweep_at(default_clock().now_millis()); }

bool spawn_sweep_task(const PeriodicStarter& start_periodic,
                      std::optional<std::chrono::seconds> interval) {
  if (g_started.exchange(true)) return false;
  start_periodic(interval.value_or(kDefaultSweepInterval), [] {
    uint64_t removed = sweep_now();
    if (removed > 0) {
      log::SpanGuard span(log::make_span("metrics_sweep", {{"removed", std::to_string(removed)}}));
      log::debug(kTarget, "metrics inactivity sweep complete");
    }
  });
  return true;
}

}  // namespace quorva::metrics
