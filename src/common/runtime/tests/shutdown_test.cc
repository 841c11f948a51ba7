#include <gtest/gtest.h>

#include "base/log/log.h"
#include "common/runtime/pool_stats.h"
#include "common/runtime/shutdown.h"
#include "metrics/reporting.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace shutdown_test {

TEST(ShutdownSignal, OnlyTheFirstErrorReachesTheServerButAllAreLogged) {
  log::CapturedLogs logs;
  auto [tx, rx] = oneshot<errors::Error>();
  ShutdownSignal signal(std::move(tx));
  ShutdownSignal copy = signal;
  signal.signal(errors::Error("lease lost"));
  copy.signal(errors::Error("committer failed"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->chain(), "lease lost");
  EXPECT_TRUE(logs.contains("lease lost"));
  EXPECT_TRUE(logs.contains("committer failed"));
}

TEST(ShutdownSignal, SignallingAfterTheServerStoppedListeningIsHarmless) {
  log::CapturedLogs logs;
  auto [tx, rx] = oneshot<errors::Error>();
  ShutdownSignal signal(std::move(tx));
  { auto gone = std::move(rx); }
  signal.signal(errors::Error("too late"));
  EXPECT_TRUE(logs.contains("too late"));
}

TEST(ShutdownSignalDeathTest, TheEmptySignalEndsTheProcess) {
  EXPECT_DEATH(ShutdownSignal::empty().signal(errors::Error("index corrupted")),
               "Shutting down due to fatal error: index corrupted");
}

TEST(ConnectionPoolStats, RecordsInUseAndPeak) {
  auto hist = metrics::register_histogram_vec("test_pool_active_connections", "Number of active connections",
                                              {"cluster_name"});
  auto gauge = metrics::register_gauge_vec("test_pool_max_connections", "The maximum number of active connections",
                                           {"cluster_name"});
  ConnectionPoolStats stats(hist, gauge, {metrics::MetricLabel("cluster_name", "main")});
  auto series = hist->with_label_values({"main"});
  {
    ConnectionTracker a(stats), b(stats);
    {
      ConnectionTracker c(stats);
      EXPECT_EQ(series->value.count(), 3u);
      EXPECT_DOUBLE_EQ(series->value.sum(), 1 + 2 + 3);
    }
    // Returning one records 2; the peak stays.
    EXPECT_EQ(series->value.count(), 4u);
    EXPECT_DOUBLE_EQ(series->value.sum(), 1 + 2 + 3 + 2);
    EXPECT_DOUBLE_EQ(gauge->with_label_values({"main"})->value.get(), 3);
    EXPECT_EQ(stats.active_connections(), 2u);
    EXPECT_EQ(stats.max_active_connections(), 3u);
  }
  EXPECT_EQ(stats.active_connections(), 0u);
  EXPECT_DOUBLE_EQ(gauge->with_label_values({"main"})->value.get(), 3);
}

}  // namespace shutdown_test
}  // namespace
}  // namespace quorva::runtime
