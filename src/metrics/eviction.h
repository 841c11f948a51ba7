#pragma once
// Idle-series eviction: labelled vectors registered here lose every series that has not been
// updated for their time-to-live. `sweep_now` runs one sweep; the periodic driver is started by
// the owner of a runtime (the /metrics handler) through `spawn_sweep_task`, which runs only once
// per process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/clock.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"

namespace quorva::metrics {

using Ttl = std::chrono::seconds;
inline constexpr Ttl kDefaultTtl{43200};
// Series of vectors with this time-to-live are never removed (the vector is not even registered).
inline constexpr Ttl kNeverEvict = Ttl::max();
inline constexpr std::chrono::seconds kDefaultSweepInterval{300};

// The time-to-live from QUORVA_METRICS_EVICTION_TTL_SECONDS, read anew on every call: whole
// seconds, 0 = never evict, 43200 when unset; an unparsable value logs a warning and gives 43200.
Ttl ttl_from_env();

// Appends the vector to the sweep list under `name` (nothing happens for kNeverEvict).
void register_evictable(std::string name, std::shared_ptr<Evictable> metric, Ttl ttl);

// One sweep over every registered vector, at the default clock's now_millis(); returns the number
// of series removed. Publishes "metrics_series_evicted_total" and
// "metrics_evictable_cardinality_info" for each entry.
uint64_t sweep_now();
// The same sweep at a given process-clock reading (milliseconds).
uint64_t sweep_at(uint64_t now_millis);

// Starts the periodic sweep the first time it is called in the process; later calls do nothing.
// `start_periodic(period, tick)` must arrange for `tick` to run at once and then every `period`,
// skipping missed ticks, for the rest of the process (the owner of a runtime supplies it). Each
// tick runs `sweep_now` and logs "metrics inactivity sweep complete" at debug level when it
// removed something. Returns whether this call started the task.
using PeriodicStarter =
    std::function<void(std::chrono::seconds period, std::function<void()> tick)>;
bool spawn_sweep_task(const PeriodicStarter& start_periodic,
                      std::optional<std::chrono::seconds> interval = std::nullopt);

// "metrics_series_evicted_total"{metric} and "metrics_evictable_cardinality_info"{metric}.
std::shared_ptr<CounterVec> make_metrics_series_evicted_total();
std::shared_ptr<GaugeVec> make_metrics_evictable_cardinality_info();
inline constinit Lazy<CounterVec> METRICS_SERIES_EVICTED_TOTAL{&make_metrics_series_evicted_total};
inline constinit Lazy<GaugeVec> METRICS_EVICTABLE_CARDINALITY_INFO{
    &make_metrics_evictable_cardinality_info};

}  // namespace quorva::metrics
