// Timers, status timers and progress counters, on a manual clock.
#include "metrics/timer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log/log.h"
#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {
namespace timer_test {

using namespace std::chrono_literals;
using log::CapturedLogs;

class TimerTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Histogram plain{Opts{"op_seconds", "Op time", {}, &clock}};
  HistogramVec by_status{Opts{"op_status_seconds", "Op time by status", {"status"}, &clock}};
  HistogramVec by_status_and_kind{
      Opts{"op_kind_seconds", "Op time by kind", {"kind", "status"}, &clock}};

  uint64_t count(HistogramVec& h, std::vector<std::string> values) {
    auto s = h.find(values);
    return s ? s->value.count() : 0;
  }
};

TEST_F(TimerTest, PlainTimerObservesElapsedSecondsOnceAndLogs) {
  CapturedLogs logs;
  {
    Timer t(plain, clock);
    clock.advance(1500ms);
  }
  EXPECT_EQ(plain.value().count(), 1u);
  EXPECT_EQ(plain.value().sum(), 1.5);
  EXPECT_TRUE(logs.contains(log::Level::debug, "1.5s for timer \"op_seconds\""));

  Timer t(plain, clock);
  clock.advance(250ms);
  EXPECT_EQ(t.finish(), 250ms);
  clock.advance(1s);
  EXPECT_EQ(plain.value().count(), 2u);  // finishing records; nothing more at destruction
  EXPECT_EQ(plain.value().sum(), 1.75);
}

TEST_F(TimerTest, StatusTimerOutcomes) {
  {
    StatusTimer t(by_status, clock);
    t.finish();
  }
  { StatusTimer dropped(by_status, clock); }
  {
    StatusTimer t(by_status, clock);
    t.finish_developer_error();
  }
  {
    StatusTimer t(by_status, clock);
    t.finish_with("overloaded");
  }
  // An exception leaving the scope is an early error return: the starting status is recorded.
  try {
    StatusTimer t(by_status, clock);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(by_status, {"success"}), 1u);
  EXPECT_EQ(count(by_status, {"error"}), 2u);
  EXPECT_EQ(count(by_status, {"developer_error"}), 1u);
  EXPECT_EQ(count(by_status, {"overloaded"}), 1u);
}

TEST_F(TimerTest, CancelableTimerOutcomes) {
  { CancelableTimer dropped(by_status, clock); }
  {
    CancelableTimer t(by_status, clock);
    t.finish(false);
  }
  {
    CancelableTimer t(by_status, clock);
    t.finish(true);
  }
  EXPECT_EQ(count(by_status, {"canceled"}), 1u);
  EXPECT_EQ(count(by_status, {"error"}), 1u);
  EXPECT_EQ(count(by_status, {"success"}), 1u);
}

TEST_F(TimerTest, ExtraLabelsStayBesideTheStatus) {
  CapturedLogs logs;
  {
    StatusTimer t(by_status_and_kind, clock);
    t.add_label({"kind", "read"});
    clock.advance(12500us);
    EXPECT_EQ(t.finish(), 12500us);
  }
  EXPECT_EQ(count(by_status_and_kind, {"read", "success"}), 1u);
  EXPECT_TRUE(logs.contains(
      log::Level::debug,
      "12.5ms for timer \"op_kind_seconds\" {MetricLabel { key: \"kind\", value: \"read\" }, "
      "MetricLabel { key: \"status\", value: \"success\" }}"));
}

TEST_F(TimerTest, StatusTimerOnAVectorWithoutStatusCountsAnInvalidMetric) {
  HistogramVec no_status{Opts{"timer_no_status_seconds", "No status label", {"kind"}, &clock}};
  { StatusTimer t(no_status, clock); }
  EXPECT_EQ(no_status.cardinality(), 0u);
  EXPECT_EQ(INVALID_METRIC_TOTAL->find({"timer_no_status_seconds"})->value.get(), 1u);
}

TEST_F(TimerTest, MovedTimerRecordsOnce) {
  auto make = [&] { return Timer(plain, clock); };
  {
    Timer a = make();
    Timer b(std::move(a));
  }
  EXPECT_EQ(plain.value().count(), 1u);
}

TEST(ProgressCounter, RecordsTheUnprocessedRemainder) {
  CounterVec unfinished(Opts{"unfinished_total", "Unfinished", {"kind"}, nullptr});
  CapturedLogs logs;
  {
    ProgressCounter p(unfinished, 10, {{"kind", "a"}});
    p.add_processed(4);
  }
  EXPECT_EQ(unfinished.find({"a"})->value.get(), 6u);
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "unfinished progress 6 for \"unfinished_total\" [MetricLabel { key: "
                            "\"kind\", value: \"a\" }]"));
  {
    ProgressCounter all(unfinished, 10, {{"kind", "b"}});
    all.set_processed(10);
    ProgressCounter more(unfinished, 10, {{"kind", "b"}});
    more.set_processed(12);
    ProgressCounter done(unfinished, 10, {{"kind", "b"}});
    done.complete();
    ProgressCounter moved(unfinished, 3, {{"kind", "c"}});
    ProgressCounter taken(std::move(moved));
  }
  EXPECT_EQ(unfinished.find({"b"}), nullptr);
  EXPECT_EQ(unfinished.find({"c"})->value.get(), 3u);
}

TEST(FormatDuration, Units) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ns, "0ns"},
               {42ns, "42ns"},
               {1500ns, "1.5µs"},
               {12500us, "12.5ms"},
               {1s, "1s"},
               {1500ms, "1.5s"},
               {1000000001ns, "1.000000001s"},
               {43200s, "43200s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

}  // namespace timer_test
}  // namespace
}  // namespace quorva::metrics
