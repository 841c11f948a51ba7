#include "sync_types/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/error/error.h"
#include "base/error/testing.h"

namespace quorva::sync_types {
namespace {
namespace timestamp_test {

using errors::testing::error_text;

using namespace std::chrono;

constexpr uint64_t kMax = 9223372036854775807ULL;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

TEST(Timestamp, Construction) {
  EXPECT_EQ(error_text([] { Timestamp::from_i64(-1); }),
            "out of range integral type conversion attempted");
  EXPECT_EQ(Timestamp::from_i64(static_cast<int64_t>(kMax)).nanos(), kMax);
  EXPECT_EQ(error_text([] { Timestamp::from_u64(kMax + 1); }), "ts 9223372036854775808 too large");
  EXPECT_EQ(ts(42).display(), "42");
  EXPECT_EQ(ts(42).debug_string(), "Timestamp(42)");
}

TEST(Timestamp, Steps) {
  EXPECT_EQ(ts(kMax - 1).succ(), Timestamp::max());
  EXPECT_EQ(error_text([] { Timestamp::max().succ(); }),
            "timestamp 9223372036854775807 already at max");
  EXPECT_EQ(ts(1).pred(), Timestamp::min());
  EXPECT_EQ(error_text([] { Timestamp::min().pred(); }), "timestamp 0 already at min");

  EXPECT_EQ(ts(kMax - 1'000'000'000).add(Duration::from_secs(1)), Timestamp::max());
  EXPECT_EQ(error_text([] { Timestamp::max().add(Duration::from_nanos(1)); }),
            "timestamp 9223372036854775807 + 1ns overflow i64");
  EXPECT_EQ(error_text([] { Timestamp::max().add(Duration::from_secs(10'000'000'000ULL)); }),
            "timestamp 9223372036854775807 + 10000000000s overflow u64");
  // A duration of 2^64 ns or more cannot be added to anything.
  EXPECT_EQ(error_text([] { Timestamp::min().add(Duration::from_secs(20'000'000'000ULL)); }),
            "timestamp 0 + 20000000000s overflow u64");

  EXPECT_EQ(error_text([] { ts(5'000'000'000).sub(Duration::from_secs(5)); }),
            "timestamp 5000000000 already greater than 5s");
  EXPECT_EQ(ts(5'000'000'001).sub(Duration::from_secs(5)), ts(1));
  EXPECT_EQ(error_text([] { ts(5).sub(Duration::from_secs(20'000'000'000ULL)); }),
            "timestamp 5 already greater than 20000000000s");
}

TEST(Timestamp, DurationDebugForm) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {Duration(1, 500'000'000), "1.5s"},   {Duration::from_millis(250), "250ms"},
      {Duration::from_micros(7), "7µs"},    {Duration(), "0ns"},
      {Duration(0, 1'500'000), "1.5ms"},    {Duration(3, 1), "3.000000001s"},
      {Duration::from_nanos(999), "999ns"}, {Duration(0, 2'000'000'000), "2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.debug_string(), c.text);
}

TEST(Timestamp, SecsSince) {
  EXPECT_DOUBLE_EQ(ts(2'500'000'000).secs_since_f64(ts(1'000'000'000)), 1.5);
  EXPECT_DOUBLE_EQ(ts(1'000'000'000).secs_since_f64(ts(2'500'000'000)), -1.5);
  EXPECT_EQ(Timestamp::max().secs_since_f64(Timestamp::min()), 9223372036.854775807);
}

TEST(Timestamp, Json) {
  EXPECT_EQ(Timestamp::from_json(json::parse("17")), ts(17));
  EXPECT_EQ(Timestamp::from_json(json::parse("9223372036854775807")), Timestamp::max());
  EXPECT_EQ(error_text([] { Timestamp::from_json(json::parse("-1")); }),
            "out of range integral type conversion attempted");
  for (const char* text :
       {"1.0", "\"17\"", "18446744073709551615", "9223372036854775808", "null", "[17]", "1e3"}) {
    EXPECT_EQ(error_text([&] { Timestamp::from_json(json::parse(text)); }), "value is not timestamp")
        << text;
  }
  auto t = ts(1'700'000'000'123'456'789);
  EXPECT_EQ(json::to_string(t.to_json()), "1700000000123456789");
  EXPECT_EQ(Timestamp::from_json(json::parse(json::to_string(t.to_json()))), t);
}

TEST(Timestamp, TimestampAsText) {
  EXPECT_EQ(u64_to_string(0), "AAAAAAAAAAA=");
  EXPECT_EQ(u64_to_string(1), "AQAAAAAAAAA=");
  for (uint64_t v : {0ULL, 1ULL, 0x0102030405060708ULL, ~0ULL}) {
    std::string text = u64_to_string(v);
    EXPECT_EQ(text.size(), 12u);
    EXPECT_EQ(string_to_u64(text), v);
  }
  uint64_t big = string_to_u64("AAAAAAAAAIA=");
  EXPECT_EQ(big, 9223372036854775808ULL);
  EXPECT_EQ(error_text([&] { Timestamp::from_u64(big); }), "ts 9223372036854775808 too large");
  EXPECT_EQ(error_text([] { string_to_u64("AAAAAAAAAAAAAAAA"); }), "u64 must be 8 bytes");
  EXPECT_EQ(error_text([] { string_to_u64(""); }), "u64 must be 8 bytes");
  EXPECT_NE(error_text([] { string_to_u64("AAAA*AAAAAA="); }), "<no error>");
}

TEST(Timestamp, WallClock) {
  auto t = sys_days(year(2024) / 1 / 2) + 3s + 4ns;
  auto from = Timestamp::from_system_time(t);
  EXPECT_EQ(from.nanos(), 1704153603000000004ULL);
  EXPECT_EQ(from.to_system_time(), t);

  auto before = sys_days(year(1969) / 12 / 31);
  try {
    Timestamp::from_system_time(before);
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "SystemTime before 1970");
    EXPECT_GT(e.layer_count(), 1u);  // the time error stays below it
  }
  // 2300 is past the timestamp range but within 64 unsigned bits of nanoseconds; 2600 is not.
  auto y2300 = time_point_cast<seconds>(sys_days(year(2300) / 1 / 1));
  EXPECT_EQ(error_text([&] { Timestamp::from_system_time(y2300); }).rfind("ts ", 0), 0u);
  auto y2600 = time_point_cast<seconds>(sys_days(year(2600) / 1 / 1));
  try {
    Timestamp::from_system_time(y2600);
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "SystemTime past 2262: out of range integral type conversion attempted");
  }
}

}  // namespace timestamp_test
}  // namespace
}  // namespace quorva::sync_types
