#include "base/cron/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorva::cron {
namespace {
namespace cron_test {

// Seconds since the epoch of a UTC date and time.
int64_t at(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  using namespace std::chrono;
  const sys_days date{year(y) / month(mo) / day(d)};
  return date.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
}

TEST(CronExpr, RefusesMalformedExpressions) {
  for (const char* text : {"",
                           "* * * *",
                           "* * * * * *",
                           "60 * * * *",
                           "* 24 * * *",
                           "* * 0 * *",
                           "* * 32 * *",
                           "* * * 0 *",
                           "* * * 13 *",
                           "* * * * 7",
                           "-1 * * * *",
                           "5-1 * * * *",
                           "*/0 * * * *",
                           "1,,2 * * * *",
                           "1, * * * *",
                           "a * * * *",
                           "* * * FOO *",
                           "* * * * MONDAY",
                           "1.5 * * * *",
                           "*/ * * * *",
                           "99999999999 * * * *",
                           "** * * * *"}) {
    try {
      CronExpr::parse(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), kParseErrorMessage) << text;
    }
  }
}

TEST(CronExpr, NextMatchIsStrictlyLaterWholeMinute) {
  struct Case {
    const char* expr;
    int64_t instant;
    int64_t expected;
  };
  const Case cases[] = {
      // Seconds are dropped; an instant that is itself an occurrence gives the following one.
      {"* * * * *", at(2024, 1, 1, 10, 0, 0), at(2024, 1, 1, 10, 1)},
      {"* * * * *", at(2024, 1, 1, 10, 0, 59), at(2024, 1, 1, 10, 1)},
      {"30 9 * * *", at(2024, 1, 1, 9, 30), at(2024, 1, 2, 9, 30)},
      {"30 9 * * *", at(2024, 1, 1, 9, 29, 59), at(2024, 1, 1, 9, 30)},
      // Lists, ranges, steps and names.
      {"*/15 * * * *", at(2024, 1, 1, 10, 14), at(2024, 1, 1, 10, 15)},
      {"5/20 * * * *", at(2024, 1, 1, 10, 46), at(2024, 1, 1, 11, 5)},
      {"0 8-10/2 * * *", at(2024, 1, 1, 8, 0), at(2024, 1, 1, 10, 0)},
      {"0 0 1,15 * *", at(2024, 1, 2), at(2024, 1, 15)},
      {"0 0 1 jan,Jul *", at(2024, 2, 1), at(2024, 7, 1)},
      {"0 12 * * SUN", at(2024, 1, 1), at(2024, 1, 7, 12)},  // 2024-01-01 is a Monday
      // Year and leap-year rollover.
      {"59 23 31 12 *", at(2024, 12, 31, 23, 59), at(2025, 12, 31, 23, 59)},
      {"0 0 29 2 *", at(2097, 3, 1), at(2104, 2, 29)},  // 2100 is no leap year
      {"0 0 31 * *", at(2024, 4, 1), at(2024, 5, 31)},
      // Both days restricted: either matches. One restricted: both must.
      {"0 0 13 * 5", at(2024, 1, 1), at(2024, 1, 5)},
      {"0 0 13 * *", at(2024, 1, 1), at(2024, 1, 13)},
      {"0 0 * * 5", at(2024, 1, 6), at(2024, 1, 12)},
      {"0 0 13 * */7", at(2024, 1, 1),
       at(2024, 10, 13)},  // "*/7" is Sunday only, so both must hold
      // Before the epoch the search starts there.
      {"0 0 1 1 *", -1000000, at(1970, 1, 1)},
  };
  for (const Case& c : cases) {
    std::optional<int64_t> next = CronExpr::parse(c.expr).next_after(c.instant);
    ASSERT_TRUE(next.has_value()) << c.expr;
    EXPECT_EQ(*next, c.expected) << c.expr << " after " << c.instant;
  }
}

TEST(CronExpr, ExpressionsThatNeverFire) {
  for (const char* text :
       {"0 0 30 2 *", "0 0 31 2 *", "0 0 30,31 2 *", "0 0 31 4,6,9,11 *", "* * 30-31 FEB *"}) {
    CronExpr e = CronExpr::parse(text);
    EXPECT_FALSE(e.can_ever_fire()) << text;
    EXPECT_EQ(e.next_after(0), std::nullopt) << text;
  }
  for (const char* text : {"0 0 29 2 *", "0 0 31 1-2 *", "0 0 30 2 1", "* * * * *"}) {
    EXPECT_TRUE(CronExpr::parse(text).can_ever_fire()) << text;
    EXPECT_TRUE(CronExpr::parse(text).next_after(0).has_value()) << text;
  }
}

TEST(CronExpr, SearchEndsAtTheLastYear) {
  EXPECT_EQ(CronExpr::parse("0 0 1 1 *").next_after(at(9999, 1, 1)), std::nullopt);
  EXPECT_EQ(CronExpr::parse("0 0 31 12 *").next_after(at(9999, 1, 1)), at(9999, 12, 31));
  EXPECT_EQ(CronExpr::parse("* * * * *").next_after(INT64_MAX), std::nullopt);
  // A weekday that the last year's remaining days never hit.
  EXPECT_EQ(CronExpr::parse("0 0 31 12 *").next_after(at(9999, 12, 31)), std::nullopt);
}

}  // namespace cron_test
}  // namespace
}  // namespace quorva::cron
