// The usage meter sums what passes the recorder per calendar day and month.
#include <gtest/gtest.h>

#include "runtime/testing.h"
#include "usage_limits/usage_limits.h"

namespace quorva::usage_limits {
namespace {

using events::usage::UsageEvent;

runtime::SystemTime at(int y, unsigned m, unsigned d, int hour = 12) {
  return std::chrono::sys_days(std::chrono::year_month_day(
             std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))) +
         std::chrono::hours(hour);
}

std::vector<UsageEvent> call(uint64_t read, uint64_t written) {
  events::usage::FunctionCall event;
  event.udf_id = "app.js:run";
  event.database_egress_bytes = read;
  event.database_ingress_bytes = written;
  return {UsageEvent(std::move(event))};
}

TEST(UsageMeterTest, WindowsStartAfreshAtTheirCalendarBoundary) {
  UsageMeter meter(at(2026, 1, 30));
  meter.record(call(100, 20), at(2026, 1, 30));
  meter.record(call(5, 0), at(2026, 1, 30, 23));
  EXPECT_EQ(meter.usage(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Day, at(2026, 1, 30)),
            2u);
  EXPECT_EQ(meter.usage(UsageLimitMetric::DatabaseIoGb, UsageLimitWindow::Month, at(2026, 1, 30)),
            125u);

  // The next day keeps the month; the next month starts both anew.
  meter.record(call(1, 1), at(2026, 1, 31, 0));
  EXPECT_EQ(meter.usage(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Day, at(2026, 1, 31)),
            1u);
  EXPECT_EQ(meter.usage(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month, at(2026, 1, 31)),
            3u);
  EXPECT_EQ(meter.usage(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month, at(2026, 2, 1)),
            0u);
  meter.record(call(0, 0), at(2026, 2, 1));
  EXPECT_EQ(meter.usage(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Month, at(2026, 2, 1)),
            1u);
  EXPECT_EQ(meter.usage(UsageLimitMetric::DataEgressGb, UsageLimitWindow::Month, at(2026, 2, 1)),
            0u);
}

// Forwards nothing anywhere but counts what reached it.
class CountingLogger final : public events::usage::UsageEventLogger {
 public:
  std::string debug_string() const override { return "CountingLogger"; }
  runtime::Future<void> record_async(std::vector<UsageEvent> events) override {
    received += events.size();
    co_return;
  }
  runtime::Future<void> shutdown() override {
    shut_down = true;
    co_return;
  }
  size_t received = 0;
  bool shut_down = false;
};

TEST(UsageLimitRecorderTest, MetersEveryEventThenForwardsIt) {
  auto rt = runtime::TestRuntime::make();
  auto meter = std::make_shared<UsageMeter>(rt->system_time());
  auto inner = std::make_shared<CountingLogger>();
  UsageLimitRecorder recorder(rt, meter, inner);
  rt->block_on(recorder.record_async(call(7, 3)));
  events::usage::StorageBandwidth egress;
  egress.egress = 4096;
  std::vector<UsageEvent> bandwidth{UsageEvent(std::move(egress))};
  rt->block_on(recorder.record_async(std::move(bandwidth)));
  EXPECT_EQ(inner->received, 2u);
  EXPECT_EQ(meter->usage(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Day, rt->system_time()),
            1u);
  EXPECT_EQ(meter->usage(UsageLimitMetric::DataEgressGb, UsageLimitWindow::Day, rt->system_time()),
            4096u);
  rt->block_on(recorder.shutdown());
  EXPECT_TRUE(inner->shut_down);
  EXPECT_EQ(recorder.debug_string(), "UsageLimitRecorder(CountingLogger)");
}

}  // namespace
}  // namespace quorva::usage_limits
