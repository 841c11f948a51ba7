// Idle-series eviction with the default time-to-live, on a manual process clock.
#include "metrics/eviction.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.h"
#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {
namespace eviction_test {

using namespace std::chrono_literals;
using log::CapturedLogs;

ManualClock g_clock;

class EvictionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_default_clock(&g_clock); }
};

double cardinality_of(const std::string& name) {
  auto s = METRICS_EVICTABLE_CARDINALITY_INFO->find({name});
  return s ? s->value.get() : -1;
}

TEST_F(EvictionTest, DefaultTtlRemovesSeriesIdleForMoreThanTwelveHours) {
  EXPECT_EQ(ttl_from_env(), 43200s);
  auto vec = register_counter_vec("eviction_default_total", "Default ttl", {"k"});
  g_clock.set(1000s);
  log_counter_with_labels(*vec, 1, {{"k", "stale"}});
  // Until the clock passes the time-to-live the cutoff is 0 and nothing goes.
  g_clock.set(1000s + 1h);
  log_counter_with_labels(*vec, 1, {{"k", "recent"}});
  g_clock.set(12h);
  EXPECT_EQ(sweep_now(), 0u);
  EXPECT_EQ(cardinality_of("eviction_default_total"), 2.0);

  g_clock.set(1000s + 12h + 1s);
  EXPECT_EQ(sweep_now(), 1u);
  EXPECT_EQ(vec->find({"stale"}), nullptr);
  EXPECT_NE(vec->find({"recent"}), nullptr);  // idle for 11 hours
  EXPECT_EQ(METRICS_SERIES_EVICTED_TOTAL->find({"eviction_default_total"})->value.get(), 1u);
  EXPECT_EQ(cardinality_of("eviction_default_total"), 1.0);
}

TEST_F(EvictionTest, NeverEvictIsNotRegistered) {
  auto vec = std::make_shared<CounterVec>(Opts{"eviction_never_total", "Never", {"k"}, nullptr});
  register_evictable("eviction_never_total", vec, kNeverEvict);
  vec->with_label_values({"a"});
  g_clock.advance(1000h);
  sweep_now();
  EXPECT_EQ(vec->cardinality(), 1u);
  EXPECT_EQ(cardinality_of("eviction_never_total"), -1);
}

TEST_F(EvictionTest, OverflowingTtlNeverRemoves) {
  auto vec = std::make_shared<CounterVec>(Opts{"eviction_huge_total", "Huge", {"k"}, nullptr});
  register_evictable("eviction_huge_total", vec, Ttl(std::numeric_limits<int64_t>::max() / 10));
  vec->with_label_values({"a"});
  g_clock.advance(100000h);
  sweep_now();
  EXPECT_EQ(vec->cardinality(), 1u);
  EXPECT_EQ(cardinality_of("eviction_huge_total"), 1.0);
}

TEST_F(EvictionTest, SweepTaskStartsOnceAndLogsOnlyWhenItRemoves) {
  auto vec = std::make_shared<GaugeVec>(Opts{"eviction_task_info", "Task", {"k"}, nullptr});
  register_evictable("eviction_task_info", vec, 10s);

  std::atomic<int> starts{0};
  std::function<void()> tick;
  std::chrono::seconds period{};
  PeriodicStarter starter = [&](std::chrono::seconds p, std::function<void()> t) {
    starts++;
    period = p;
    tick = std::move(t);
  };
  std::vector<std::thread> threads;
  std::atomic<int> started_here{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (spawn_sweep_task(starter)) started_here++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(started_here.load(), 1);
  EXPECT_EQ(period, 300s);
  EXPECT_FALSE(spawn_sweep_task(starter, 1s));

  CapturedLogs logs;
  tick();  // nothing idle
  EXPECT_TRUE(logs.records().empty());
  vec->with_label_values({"a"});
  g_clock.advance(11s);
  tick();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::debug);
  EXPECT_EQ(records[0].message, "metrics inactivity sweep complete");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0], (log::Field{"removed", "1"}));
}

}  // namespace eviction_test
}  // namespace
}  // namespace quorva::metrics
