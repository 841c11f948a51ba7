// The usage meter sums usage per UTC calendar day and month and evaluates the limits on it.
#include <gtest/gtest.h>

#include "usage_limits/meter.h"

namespace quorva::usage_limits {
namespace {
namespace usage_meter_test {

using model::usage_limits::UsageLimitType;

runtime::SystemTime at(int y, unsigned m, unsigned d, int hour = 12, int minute = 0,
                       int second = 0) {
  return std::chrono::sys_days(std::chrono::year_month_day(
             std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))) +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

value::ResolvedDocumentId row_id(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[15] = n;
  return value::ResolvedDocumentId{
      value::TabletId{},
      value::DeveloperDocumentId(value::TableNumber::try_from(600), value::InternalId(b))};
}

UsageLimitConfig limit(UsageLimitMetric metric, UsageLimitWindow window, UsageLimitType type,
                       uint64_t value, bool enabled = true) {
  return UsageLimitConfig{metric, window, type, value, enabled};
}

TEST(UsageMeterTest, WindowRanges) {
  struct Case {
    std::string name;
    runtime::SystemTime time;
    UsageLimitWindow window;
    runtime::SystemTime start, end;
  };
  const std::vector<Case> cases = {
      {"last second of a year, day", at(2026, 12, 31, 23, 59, 59), UsageLimitWindow::Day,
       at(2026, 12, 31, 0), at(2027, 1, 1, 0)},
      {"last second of a year, month", at(2026, 12, 31, 23, 59, 59), UsageLimitWindow::Month,
       at(2026, 12, 1, 0), at(2027, 1, 1, 0)},
      {"first second of a year, day", at(2027, 1, 1, 0), UsageLimitWindow::Day, at(2027, 1, 1, 0),
       at(2027, 1, 2, 0)},
      {"first second of a year, month", at(2027, 1, 1, 0), UsageLimitWindow::Month,
       at(2027, 1, 1, 0), at(2027, 2, 1, 0)},
      {"29 February", at(2028, 2, 29), UsageLimitWindow::Month, at(2028, 2, 1, 0),
       at(2028, 3, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [start, end] = window_range(c.window, c.time);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
  EXPECT_THROW((void)window_range(UsageLimitWindow::Day,
                                  runtime::SystemTime{} - std::chrono::seconds(1)),
               errors::Error);
}

TEST(UsageMeterTest, UsageStartsAfreshAtEachWindowBoundary) {
  UsageMeter meter(at(2026, 12, 20));
  meter.record(at(2026, 12, 30), {{UsageLimitMetric::FunctionCalls, 2}});
  meter.record(at(2026, 12, 31, 23, 59, 59), {{UsageLimitMetric::FunctionCalls, 3}});
  auto calls = [&](runtime::SystemTime now) {
    return meter.usage_snapshot(now)[0].second;
  };
  EXPECT_EQ(calls(at(2026, 12, 31, 23, 59, 59)), (MetricWindowUsage{3, 5}));
  EXPECT_EQ(calls(at(2027, 1, 1, 0)), (MetricWindowUsage{0, 0}));
  meter.record(at(2027, 1, 1, 0), {{UsageLimitMetric::FunctionCalls, 1}});
  EXPECT_EQ(calls(at(2027, 1, 1, 1)), (MetricWindowUsage{1, 1}));
}

TEST(UsageMeterTest, RecordSkipsAmountsOfZeroOrLessAndSnapshotsInMetricOrder) {
  UsageMeter meter(at(2026, 5, 10));
  meter.record(at(2026, 5, 10), {});
  meter.record(at(2026, 5, 10), {{UsageLimitMetric::DatabaseIoGb, 0},
                                 {UsageLimitMetric::DataEgressGb, -5}});
  auto snapshot = meter.usage_snapshot(at(2026, 5, 10));
  ASSERT_EQ(snapshot.size(), 8u);
  for (size_t i = 0; i < snapshot.size(); ++i) {
    EXPECT_EQ(snapshot[i].first, model::usage_limits::kAllUsageLimitMetrics[i]);
    EXPECT_EQ(snapshot[i].second, (MetricWindowUsage{0, 0}));
  }
  meter.record(at(2026, 5, 10), {{UsageLimitMetric::SearchQueryGb, 0.5}});
  EXPECT_EQ(meter.usage_snapshot(at(2026, 5, 10))[3].second, (MetricWindowUsage{0.5, 0.5}));
  EXPECT_EQ(meter.seed_status(), SeedStatus::Pending);
}

TEST(UsageMeterTest, EvaluateComparesWithTheLimitTimesItsFactor) {
  struct Case {
    std::string name;
    UsageLimitMetric metric;
    uint64_t limit;
    double recorded;
    bool exceeded;
  };
  const std::vector<Case> cases = {
      {"calls equal to the limit", UsageLimitMetric::FunctionCalls, 3, 3, true},
      {"calls just below", UsageLimitMetric::FunctionCalls, 3, 2.999, false},
      {"one GB of database I/O", UsageLimitMetric::DatabaseIoGb, 1, 1073741824, true},
      {"a byte short of a GB", UsageLimitMetric::DataEgressGb, 1, 1073741823, false},
      {"one query-GB", UsageLimitMetric::SearchQueryGb, 1, 1.0, true},
      {"one GB-hour", UsageLimitMetric::QueryMutationComputeGbHours, 1, 3600, true},
      {"a GB-second short of a GB-hour", UsageLimitMetric::ActionComputeCpuGbHours, 1, 3599,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageMeter meter(at(2026, 5, 10));
    meter.refresh_configs({{row_id(1), limit(c.metric, UsageLimitWindow::Day,
                                             UsageLimitType::Disable, c.limit)}});
    meter.record(at(2026, 5, 10), {{c.metric, c.recorded}});
    UsageMeter::Evaluation e = meter.evaluate(at(2026, 5, 10));
    EXPECT_EQ(e.exceeded.size(), c.exceeded ? 1u : 0u);
    EXPECT_EQ(e.any_disable, c.exceeded);
    if (c.exceeded) {
      EXPECT_EQ(e.exceeded[0].window_start, at(2026, 5, 10, 0));
      EXPECT_EQ(e.exceeded[0].id, row_id(1));
    }
  }
}

TEST(UsageMeterTest, EvaluateSkipsDisabledLimitsAndWarningsNeverDisable) {
  UsageMeter meter(at(2026, 5, 10));
  EXPECT_TRUE(meter.evaluate(at(2026, 5, 10)).exceeded.empty());
  EXPECT_FALSE(meter.evaluate(at(2026, 5, 10)).any_disable);
  meter.record(at(2026, 5, 10), {{UsageLimitMetric::FunctionCalls, 10}});

  meter.refresh_configs(
      {{row_id(1), limit(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month,
                         UsageLimitType::Disable, 1, /*enabled=*/false)},
       {row_id(2), limit(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month,
                         UsageLimitType::Warning, 5)}});
  UsageMeter::Evaluation warning_only = meter.evaluate(at(2026, 5, 10));
  ASSERT_EQ(warning_only.exceeded.size(), 1u);
  EXPECT_EQ(warning_only.exceeded[0].id, row_id(2));
  EXPECT_EQ(warning_only.exceeded[0].window_start, at(2026, 5, 1, 0));
  EXPECT_FALSE(warning_only.any_disable);

  meter.refresh_configs(
      {{row_id(2), limit(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month,
                         UsageLimitType::Warning, 5)},
       {row_id(3), limit(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Day,
                         UsageLimitType::Disable, 10)}});
  UsageMeter::Evaluation both = meter.evaluate(at(2026, 5, 10));
  ASSERT_EQ(both.exceeded.size(), 2u);
  EXPECT_EQ(both.exceeded[0].id, row_id(2));
  EXPECT_EQ(both.exceeded[1].id, row_id(3));
  EXPECT_TRUE(both.any_disable);
  EXPECT_EQ(meter.configs().size(), 2u);
}

}  // namespace usage_meter_test
}  // namespace
}  // namespace quorva::usage_limits
