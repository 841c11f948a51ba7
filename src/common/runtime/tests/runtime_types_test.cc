#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/runtime/runtime.h"

namespace quorva::runtime {
namespace {
namespace runtime_types_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

TEST(DurationShortForm, Cases) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {seconds(15), "15s"},         {milliseconds(1500), "1.5s"},   {milliseconds(250), "250ms"},
      {nanoseconds(1500), "1.5µs"}, {nanoseconds(0), "0ns"},        {nanoseconds(999), "999ns"},
      {seconds(60), "60s"},         {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(1'230'000), "1.23ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration_short(c.d), c.text) << c.d.count();
}

TEST(Failures, TextsAndChainLookup) {
  TimeoutError t("sink startup timeout", seconds(15));
  EXPECT_EQ(t.display(), "'sink startup timeout' timeout after 15s");
  EXPECT_EQ(TimeoutError("mutation", seconds(60)).debug_string(),
            "TimeoutError { description: \"mutation\", duration: 60s }");
  EXPECT_EQ(JoinError::canceled().display(), "Future canceled");
  EXPECT_EQ(JoinError::panicked("boom: root").display(), "Future panicked: boom: root");
  EXPECT_EQ(JoinError::canceled().debug_string(), "Canceled");

  // Both start a new chain and can be found in it after context is added.
  auto e = t.to_error().context("while starting sinks");
  ASSERT_NE(e.find<TimeoutError>(), nullptr);
  EXPECT_EQ(e.find<TimeoutError>()->duration(), seconds(15));
  EXPECT_EQ(e.chain(), "while starting sinks: 'sink startup timeout' timeout after 15s");
  EXPECT_TRUE(JoinError::canceled().to_error().find<JoinError>()->is_canceled());
}

TEST(UnixTimestamp, FromSecsF64) {
  struct Case {
    double in;
    uint64_t secs;
    uint32_t nanos;
  } ok[] = {{0.0, 0, 0}, {-0.0, 0, 0}, {1.5, 1, 500'000'000}, {1e-9, 0, 1}, {0.9999999999, 1, 0}};
  for (const auto& c : ok) {
    auto t = UnixTimestamp::from_secs_f64(c.in);
    EXPECT_EQ(t.seconds(), c.secs) << c.in;
    EXPECT_EQ(t.subsec_nanos(), c.nanos) << c.in;
  }
  const std::string negative = "cannot convert float seconds to Duration: value is negative";
  const std::string too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
  EXPECT_EQ(error_text([] { UnixTimestamp::from_secs_f64(-1.0); }), negative);
  EXPECT_EQ(error_text([] { UnixTimestamp::from_secs_f64(std::nan("")); }), too_big);
  EXPECT_EQ(error_text([] { UnixTimestamp::from_secs_f64(std::numeric_limits<double>::infinity()); }), too_big);
  EXPECT_EQ(error_text([] { UnixTimestamp::from_secs_f64(18446744073709551616.0); }), too_big);
}

TEST(UnixTimestamp, DifferencesOrderAndConversions) {
  auto a = UnixTimestamp::from_parts(10, 5);
  auto b = UnixTimestamp::from_parts(12, 1);
  EXPECT_EQ(a.checked_sub(a), Duration::zero());
  EXPECT_EQ(a.checked_sub(b), std::nullopt);
  EXPECT_EQ(b.checked_sub(a), nanoseconds(1'999'999'996));
  EXPECT_LT(a, b);
  EXPECT_LT(UnixTimestamp::from_parts(1, 0), UnixTimestamp::from_parts(1, 1));
  EXPECT_EQ(UnixTimestamp::from_parts(1, 999'999).as_ms_since_epoch(), 1000u);
  EXPECT_EQ(UnixTimestamp::from_parts(1, 500'000'000).debug_string(), "UnixTimestamp(1.5s)");
  auto now = UnixTimestamp::from_parts(1'700'000'000, 123);
  EXPECT_EQ(UnixTimestamp::from_system_time(now.as_system_time()), now);
  EXPECT_EQ(UnixTimestamp::from_system_time(SystemTime(seconds(-1))), std::nullopt);
  EXPECT_EQ(error_text([] { UnixTimestamp::from_secs(std::numeric_limits<uint64_t>::max()).as_ms_since_epoch(); }),
            "out of range integral type conversion attempted");
}

// Durations often come from outside: arithmetic out of range is an error, never the end of the
// process.
TEST(UnixTimestamp, ArithmeticOutOfRangeIsAnError) {
  const auto max = UnixTimestamp::from_parts(std::numeric_limits<uint64_t>::max(), 999'999'999);
  const auto epoch = UnixTimestamp::from_secs(0);
  EXPECT_EQ(error_text([&] { (void)(max + nanoseconds(1)); }), "overflow when adding durations");
  EXPECT_EQ(error_text([&] { (void)(epoch - nanoseconds(1)); }), "overflow when subtracting durations");
  EXPECT_EQ(error_text([&] { (void)(epoch + nanoseconds(-1)); }), "overflow when adding durations");
  EXPECT_EQ(max.checked_add(nanoseconds(1)), std::nullopt);
  EXPECT_EQ(epoch.checked_sub_duration(Duration::min()).has_value(), true);
  EXPECT_EQ(epoch.checked_add(Duration::max())->as_nanos(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(epoch.checked_sub_duration(Duration::max()), std::nullopt);
  EXPECT_EQ(error_text([&] { max.as_system_time(); }), "out of range integral type conversion attempted");
  // In range: carries into seconds.
  EXPECT_EQ(UnixTimestamp::from_parts(1, 999'999'999) + nanoseconds(1), UnixTimestamp::from_secs(2));
  EXPECT_EQ(UnixTimestamp::from_secs(2) - nanoseconds(1), UnixTimestamp::from_parts(1, 999'999'999));
  // A difference wider than a Duration holds is none, not a wrapped value.
  EXPECT_EQ(max.checked_sub(epoch), std::nullopt);
}

TEST(RateLimiterInstant, NeverNegativeAndSaturates) {
  RateLimiterInstant a(Instant(seconds(100)));
  auto b = a.add(1'500'000'000);
  EXPECT_EQ(b.duration_since(a), 1'500'000'000u);
  EXPECT_EQ(a.duration_since(b), 0u);
  EXPECT_EQ(a.duration_since(a), 0u);
  EXPECT_EQ(a.add(std::numeric_limits<uint64_t>::max()).instant(), Instant::max());
}

}  // namespace runtime_types_test
}  // namespace
}  // namespace quorva::runtime
