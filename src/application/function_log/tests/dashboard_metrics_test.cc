#include "application/function_log/dashboard_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "application/function_log/function_execution_log.h"
#include "application/function_log/tests/records_fixture.h"
#include "base/error/testing.h"

#define EXPECT_ERROR_TEXT(expr, text) \
  EXPECT_EQ(::quorva::errors::testing::error_text([&] { (void)(expr); }), text)

namespace quorva::application::function_log {
namespace {
namespace dashboard_metrics_test {

namespace ls = events::log_streaming;
using namespace std::chrono_literals;
using common::functions::RoutableMethod;
using runtime::UnixTimestamp;
using testing::path;

TEST(DashboardMetrics, Names) {
  struct Case {
    UdfIdentifier id;
    std::string invocations;
  };
  const std::vector<Case> cases = {
      {UdfIdentifier(path("messages.js:list")), "udf:messages.js:list:invocations"},
      {UdfIdentifier(path("messages.js:list", "a/b")), "udf:a/b/messages.js:list:invocations"},
      {UdfIdentifier(HttpActionRoute(RoutableMethod::Get, "/api/hello")),
       "udf:/api/hello:invocations"},
      {UdfIdentifier(UdfIdentifier::SystemJob{"cleanup"}), "udf:_system_job/cleanup:invocations"},
  };
  for (const auto& c : cases) EXPECT_EQ(udf_invocations_metric(c.id), c.invocations);
  EXPECT_EQ(udf_execution_time_metric(UdfIdentifier(path("m.js:f"))), "udf:m.js:f:execution_time");
  EXPECT_EQ(table_rows_written_metric(value::TableName::from_str("messages")),
            "table:messages:rows_written");
  EXPECT_EQ(outstanding_functions_metric(ModuleEnvironment::Node, UdfType::Action, true),
            "outstanding_functions:node:Action:queued");
}

TEST(DashboardMetrics, RateNames) {
  EXPECT_EQ(udf_rate_from_str("cacheHits"), UdfRate::CacheHits);
  EXPECT_EQ(udf_rate_from_str("subscriptionInvalidations"), UdfRate::SubscriptionInvalidations);
  EXPECT_EQ(table_rate_from_str("rowsWritten"), TableRate::RowsWritten);
  EXPECT_ERROR_TEXT(udf_rate_from_str("cache_hits"), "Invalid UDF rate: cache_hits");
  EXPECT_ERROR_TEXT(table_rate_from_str("RowsRead"), "Invalid table rate: RowsRead");
}

TEST(DashboardMetrics, TopK) {
  const std::map<std::string, double> values{{"a", 1}, {"b", 3}, {"c", 3}};
  using Pairs = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(top_k(values, 2, false), (Pairs{{"b", 3}, {"c", 3}}));
  EXPECT_EQ(top_k(values, 2, true), (Pairs{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(top_k(values, 10, false).size(), 3u);
  // Total order: -0 below +0, NaN above every number.
  const std::map<std::string, double> odd{{"n", std::nan("")}, {"neg", -0.0}, {"pos", 0.0}};
  auto asc = top_k(odd, 3, true);
  EXPECT_EQ(asc[0].first, "neg");
  EXPECT_EQ(asc[1].first, "pos");
  EXPECT_EQ(asc[2].first, "n");
}

TEST(DashboardMetrics, SumTimeseries) {
  const MetricsWindow window{UnixTimestamp::from_secs(0), UnixTimestamp::from_secs(30), 3};
  auto at = [&](uint64_t i) { return window.bucket_start(i); };
  const Timeseries a{{at(0), 1.0}, {at(1), std::nullopt}, {at(2), std::nullopt}};
  const Timeseries b{{at(0), 2.0}, {at(1), 5.0}, {at(2), std::nullopt}};
  const Timeseries sum = sum_timeseries(window, {a, b});
  EXPECT_EQ(sum, (Timeseries{{at(0), 3.0}, {at(1), 5.0}, {at(2), std::nullopt}}));
  const Timeseries short_one{{at(0), 1.0}, {at(1), 1.0}};
  EXPECT_ERROR_TEXT(sum_timeseries(window, {short_one}),
                    "Condition failed: `timeseries.len() == result.len()` (2 vs 3)");
  const Timeseries shifted{{at(1), 1.0}, {at(1), 1.0}, {at(2), 1.0}};
  EXPECT_ERROR_TEXT(sum_timeseries(window, {shifted}), "Condition failed: `ts == result[i].0`");
}

struct LogFixture {
  std::shared_ptr<runtime::TestRuntime> rt =
      runtime::TestRuntime::make(0, std::chrono::system_clock::time_point(1'000'000s));
  std::shared_ptr<testing::RecordingSender> sender = std::make_shared<testing::RecordingSender>();
  FunctionExecutionLog log{rt, nullptr, sender};
  ~LogFixture() {
    log.shutdown();
    rt->run_until_idle();
  }
  UnixTimestamp now() { return *UnixTimestamp::from_system_time(rt->system_time()); }
  MetricsWindow window() { return MetricsWindow{now() - 60s, now() + 60s, 2}; }
};

TEST(DashboardMetrics, UdfCountersByFunctionName) {
  LogFixture f;
  for (const auto& p :
       {path("messages.js:list"), path("messages.js:list"), path("messages.js:list", "a/b")}) {
    auto e = testing::execution(*f.rt, UdfParams::Function{p}, UdfType::Mutation);
    e.unix_timestamp = f.now();
    e.tables_touched = {{value::TableName::from_str("errors"), database::TableStats{1, 1}}};
    f.log.log_execution(std::move(e), false, true);
  }
  auto store = f.log.metrics_snapshot();
  auto invocations = get_udf_metric_counter(f.window(), store, "invocations");
  ASSERT_EQ(invocations.size(), 2u);
  ASSERT_TRUE(invocations.contains("messages.js:list"));
  ASSERT_TRUE(invocations.contains("a/b/messages.js:list"));
  double total = 0;
  for (const auto& [t, v] : invocations.at("messages.js:list")) total += v.value_or(0);
  EXPECT_EQ(total, 2);
  // The table "errors" has counters named table:errors:...: only udf series count.
  EXPECT_TRUE(get_udf_metric_counter(f.window(), store, "errors").empty());
}

TEST(DashboardMetrics, SubscriptionInvalidationsAndGauges) {
  LogFixture f;
  const value::TabletId tablet{std::array<uint8_t, 16>{7}};
  const database::WriteSource writer = database::WriteSource::system("app_writer");
  f.log.record_subscription_invalidations(
      {{writer, tablet, 4}, {std::nullopt, tablet, 9}, {writer, tablet, 1}});
  auto store = f.log.metrics_snapshot();
  auto all = get_subscription_invalidation_counter(f.window(), store, std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  const std::string key = "app_writer:" + tablet.to_string();
  ASSERT_TRUE(all.contains(key));
  double total = 0;
  for (const auto& [t, v] : all.at(key)) total += v.value_or(0);
  EXPECT_EQ(total, 5);
  auto one = get_subscription_invalidation_counter(f.window(), store, std::string("app_writer"));
  EXPECT_TRUE(one.contains(tablet.to_string()));

  EXPECT_EQ(get_gauge_value(store, ModuleEnvironment::Isolate, UdfType::Query, false, f.now() - 60s,
                            f.now() + 60s),
            0u);
  f.log.log_outstanding_functions(3, ModuleEnvironment::Isolate, UdfType::Query, false);
  f.log.log_outstanding_functions(2, ModuleEnvironment::Isolate, UdfType::Query, false);
  EXPECT_EQ(get_gauge_value(f.log.metrics_snapshot(), ModuleEnvironment::Isolate, UdfType::Query,
                            false, f.now() - 60s, f.now() + 60s),
            3u);
}

TEST(DashboardMetrics, ScheduledJobStats) {
  LogFixture f;
  auto gauge = [&] {
    auto store = f.log.metrics_snapshot();
    auto buckets =
        store.query_gauge(std::string(kScheduledJobsNextTsMetric), store.base_ts(), f.now() + 1s);
    return buckets.empty() ? std::nan("") : static_cast<double>(buckets.back()->value);
  };
  const auto now = f.rt->system_time();
  f.log.log_scheduled_job_stats(std::nullopt, now, 0);
  EXPECT_TRUE(f.sender->batches().empty());
  EXPECT_EQ(gauge(), -std::numeric_limits<double>::infinity());

  f.log.log_scheduled_job_stats(now - 2500ms, now, 4);
  ASSERT_EQ(f.sender->batches().size(), 2u);
  EXPECT_EQ(f.sender->topics(), (std::vector<ls::LogTopic>{ls::LogTopic::ScheduledJobLag,
                                                           ls::LogTopic::SchedulerStats}));
  EXPECT_NEAR(gauge(), 2.5, 1e-6);

  f.log.log_scheduled_job_stats(now + 10s, now, 1);  // not yet due, one job running
  const auto batches = f.sender->batches();
  ASSERT_EQ(batches.size(), 3u);
  const auto& stats = std::get<ls::SchedulerStats>(batches[2][0].payload);
  EXPECT_EQ(stats.num_running_jobs, 1u);
  EXPECT_EQ(stats.lag_seconds, 0u);
}

}  // namespace dashboard_metrics_test
}  // namespace
}  // namespace quorva::application::function_log
