// The process registry, the reporting helpers and the invalid-metric path.
#include "metrics/reporting.h"

#include <errno.h>  // program_invocation_short_name
#include <gtest/gtest.h>

#include "base/log/log.h"

namespace quorva::metrics {
namespace {
namespace reporting_test {

using log::CapturedLogs;
using log::Level;

uint64_t invalid_count(const std::string& name) {
  auto s = INVALID_METRIC_TOTAL->find({name});
  return s ? s->value.get() : 0;
}

TEST(Reporting, ServiceNameIsTheExecutablesNameAndThePrefixIsFixed) {
  // The service name (what reported errors carry as their source) follows the executable; the
  // metrics' prefix does not, whatever the binary is called.
  std::string exe = program_invocation_short_name;
  for (char& c : exe) {
    if (c == '-') c = '_';
  }
  EXPECT_EQ(*SERVICE_NAME, exe);
  EXPECT_EQ(exe.rfind("metrics_", 0), 0u) << exe;
  auto counter = register_counter("reporting_prefix_total", "Prefix check");
  log_counter(*counter, 2);
  const std::string text = QUORVA_METRICS_REGISTRY->gather_text();
  EXPECT_NE(text.find("\nquorva_backend_reporting_prefix_total 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(exe + "_reporting_prefix_total"), std::string::npos);
}

TEST(Reporting, UnfitLabelsAreCountedAndReportedOncePerName) {
  auto vec = register_counter_vec("reporting_unfit_total", "Unfit labels", {"a", "b"});
  std::vector<std::string> reported;
  set_invalid_metric_reporter([&](const errors::Error& e) { reported.push_back(e.chain()); });
  CapturedLogs logs;

  log_counter_with_labels(*vec, 1, {{"a", "x"}});
  EXPECT_EQ(vec->cardinality(), 0u);
  EXPECT_EQ(invalid_count("reporting_unfit_total"), 1u);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message,
            "Failed to record metric \"reporting_unfit_total\": Inconsistent label cardinality, "
            "expect 2 label values, "
            "but got 1: Inconsistent label cardinality, expect 2 label values, but got 1");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], records[0].message);

  log_counter_with_labels(*vec, 1, {{"a", "x"}, {"c", "y"}});
  EXPECT_EQ(invalid_count("reporting_unfit_total"), 2u);
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(reported.size(), 1u);
  set_invalid_metric_reporter(nullptr);

  // A later label with the same key replaces the earlier one.
  log_counter_with_labels(*vec, 4, {{"a", "x"}, {"b", "1"}, {"b", "2"}});
  EXPECT_EQ(vec->find({"x", "2"})->value.get(), 4u);
  EXPECT_EQ(vec->find({"x", "1"}), nullptr);
}

TEST(Reporting, EachHelperUpdatesAndStampsItsSeries) {
  ManualClock clock(std::chrono::seconds(10));
  auto opts = [&](const char* name, std::vector<std::string> labels) {
    return Opts{name, "help", std::move(labels), &clock};
  };
  Counter counter(opts("c_total", {}));
  CounterVec counters(opts("cv_total", {"k"}));
  Gauge gauge(opts("g_info", {}));
  GaugeVec gauges(opts("gv_info", {"k"}));
  IntGaugeVec int_gauges(opts("igv_info", {"k"}));
  Histogram hist(opts("h_seconds", {}));
  HistogramVec hists(opts("hv_seconds", {"k"}));

  clock.set(std::chrono::seconds(20));
  log_counter(counter, 3);
  log_counter_with_labels(counters, 2, {{"k", "v"}});
  log_gauge(gauge, 1.5);
  log_gauge_with_labels(gauges, 10, {{"k", "v"}});
  add_to_gauge_with_labels(gauges, 2.5, {{"k", "v"}});
  subtract_from_gauge_with_labels(gauges, 0.5, {{"k", "v"}});
  subtract_from_gauge_with_labels(gauges, 1, {{"k", "fresh"}});
  log_int_gauge_with_labels(int_gauges, -3, {{"k", "v"}});
  log_distribution(hist, 0.5);
  log_distribution_with_labels(hists, 2, {{"k", "v"}});

  EXPECT_EQ(counter.value().get(), 3u);
  EXPECT_EQ(counters.find({"v"})->value.get(), 2u);
  EXPECT_EQ(gauge.value().get(), 1.5);
  EXPECT_EQ(gauges.find({"v"})->value.get(), 12.0);
  EXPECT_EQ(gauges.find({"fresh"})->value.get(), -1.0);
  EXPECT_EQ(int_gauges.find({"v"})->value.get(), -3);
  EXPECT_EQ(hist.value().sum(), 0.5);
  EXPECT_EQ(hists.find({"v"})->value.count(), 1u);
  for (uint64_t stamp :
       {counter.last_update_millis(), counters.find({"v"})->last_update_millis.load(),
        gauge.last_update_millis(), gauges.find({"v"})->last_update_millis.load(),
        hist.last_update_millis(), hists.find({"v"})->last_update_millis.load()}) {
    EXPECT_EQ(stamp, 20000u);
  }
  EXPECT_EQ(get_desc(hist), "h_seconds");
}

TEST(Subgauge, OwnersAddUpAndLeaveOnDestruction) {
  auto gauge = register_int_gauge("reporting_subgauge_total", "Shared gauge");
  {
    Subgauge a(*gauge);
    a.set(5);
    a.set(3);
    EXPECT_EQ(gauge->value().get(), 3);
    {
      Subgauge b(*gauge);
      a.set(2);
      b.set(4);
      EXPECT_EQ(gauge->value().get(), 6);
    }
    EXPECT_EQ(gauge->value().get(), 2);
  }
  EXPECT_EQ(gauge->value().get(), 0);
}

TEST(ServerVersion, DevAndEmptyMeanUnknown) {
  // The variable is read afresh on every call of server_version(); only its first use through
  // initialize_server_version is cached.
  ASSERT_EQ(setenv("QUORVA_RELEASE_VERSION_DEV", "dev", 1), 0);
  EXPECT_EQ(server_version(), std::nullopt);
  ASSERT_EQ(setenv("QUORVA_RELEASE_VERSION_DEV", "", 1), 0);
  EXPECT_EQ(server_version(), std::nullopt);
  ASSERT_EQ(unsetenv("QUORVA_RELEASE_VERSION_DEV"), 0);
  EXPECT_EQ(initialize_server_version(), "unknown");
  EXPECT_EQ(QUORVA_BINARY_VERSIONS_TOTAL->find({"metrics_reporting_test", "unknown"})->value.get(),
            1.0);
}

}  // namespace reporting_test
}  // namespace
}  // namespace quorva::metrics
