// Idle-series eviction with QUORVA_METRICS_EVICTION_TTL_SECONDS=60 (set by ctest).
#include <gtest/gtest.h>

#include "metrics/eviction.h"
#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {

using namespace std::chrono_literals;

TEST(EvictionTtl, IdleSeriesGoAndComeBackFresh) {
  static ManualClock clock;
  set_default_clock(&clock);
  EXPECT_EQ(ttl_from_env(), 60s);
  auto vec = register_counter_vec("eviction_ttl_total", "Ttl from env", {"version"});
  clock.set(100s);
  log_counter_with_labels(*vec, 5, {{"version", "1.0"}});
  clock.advance(60s);
  EXPECT_EQ(sweep_now(), 0u);  // idle for exactly the ttl: stays
  clock.advance(1s);
  EXPECT_EQ(sweep_now(), 1u);
  EXPECT_EQ(METRICS_SERIES_EVICTED_TOTAL->find({"eviction_ttl_total"})->value.get(), 1u);
  EXPECT_EQ(QUORVA_METRICS_REGISTRY->gather_text().find("version=\"1.0\""), std::string::npos);

  log_counter_with_labels(*vec, 2, {{"version", "1.0"}});
  EXPECT_EQ(vec->find({"1.0"})->value.get(), 2u);
}

}  // namespace
}  // namespace quorva::metrics
