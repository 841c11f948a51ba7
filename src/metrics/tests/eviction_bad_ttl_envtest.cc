// QUORVA_METRICS_EVICTION_TTL_SECONDS=abc (set by ctest): every declaration warns and uses 12
// hours.
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "metrics/eviction.h"
#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {

using namespace std::chrono_literals;

TEST(EvictionTtl, UnparsableValueWarnsOnEveryReadAndFallsBack) {
  log::CapturedLogs logs;
  EXPECT_EQ(ttl_from_env(), 43200s);
  register_histogram_vec("eviction_bad_ttl_seconds", "Bad ttl", {"k"});
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level != log::Level::warn) continue;
    warnings++;
    EXPECT_EQ(r.message,
              "QUORVA_METRICS_EVICTION_TTL_SECONDS=\"abc\" failed to parse (invalid digit found in "
              "string); falling "
              "back to default TTL of 43200s");
  }
  EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace quorva::metrics
