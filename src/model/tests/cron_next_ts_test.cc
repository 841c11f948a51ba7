// Next run times of cron schedules: expressions per schedule kind, the splay window and its
// derivation from the previous run, skipped occurrences, and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "model/cron_jobs/next_ts.h"

namespace quorva::model::cron_jobs {
namespace {
namespace cron_next_ts_test {

using sync_types::Timestamp;

// Hands out the given numbers in turn, the last one again and again.
class ScriptedRng final : public runtime::Rng {
 public:
  explicit ScriptedRng(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint32_t next_u32() override { return static_cast<uint32_t>(next_u64()); }
  uint64_t next_u64() override {
    uint64_t v = values_[std::min(i_, values_.size() - 1)];
    ++i_;
    return v;
  }
  void fill_bytes(std::span<uint8_t> out) override {
    for (auto& b : out) b = static_cast<uint8_t>(next_u64());
  }
  size_t draws() const { return i_; }

 private:
  std::vector<uint64_t> values_;
  size_t i_ = 0;
};

// 2024-01-01 (a Monday) at the given UTC time of day.
Timestamp at(int hour, int minute, int second, int day = 1) {
  using namespace std::chrono;
  sys_days d = year{2024} / January / day;
  return Timestamp::from_system_time(d + hours(hour) + minutes(minute) + seconds(second));
}

std::string hms(Timestamp t) {
  auto secs = t.nanos() / 1'000'000'000 % 86400;
  char buf[16];
  std::snprintf(
      buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(secs / 3600),
      static_cast<unsigned long long>(secs / 60 % 60), static_cast<unsigned long long>(secs % 60));
  return buf;
}

uint64_t skipped() { return CRON_JOB_SKIPPED_OCCURRENCES_TOTAL->value().get(); }

TEST(CronNextTsTest, IntervalIsPlainAddition) {
  ScriptedRng rng({7});
  const CronSchedule every5{CronInterval{300}};
  EXPECT_EQ(compute_next_ts(every5, std::nullopt, at(10, 0, 0), rng), at(10, 0, 0));
  // Long past now: the caller asks again with the result.
  EXPECT_EQ(compute_next_ts(every5, at(1, 0, 0), at(10, 0, 0), rng), at(1, 5, 0));
  EXPECT_EQ(rng.draws(), 0u);
}

TEST(CronNextTsTest, HourlyKeepsItsOffsetAndCountsSkips) {
  const CronSchedule hourly{CronHourly{std::nullopt}};
  ScriptedRng rng({1234});
  const Timestamp first = compute_next_ts(hourly, std::nullopt, at(10, 30, 0), rng);
  EXPECT_EQ(hms(first), "11:20:34");

  struct Case {
    Timestamp now;
    std::string next;
    uint64_t skips;
  };
  for (const Case& c : {Case{at(11, 20, 40), "12:20:34", 0}, Case{at(12, 25, 0), "13:20:34", 1},
                        Case{at(12, 10, 0), "12:20:34", 0}}) {
    const uint64_t before = skipped();
    ScriptedRng unused({99});
    EXPECT_EQ(hms(compute_next_ts(hourly, first, c.now, unused)), c.next) << hms(c.now);
    EXPECT_EQ(skipped() - before, c.skips) << hms(c.now);
    EXPECT_EQ(unused.draws(), 0u) << "the kept offset needs no draw";
  }
}

TEST(CronNextTsTest, MinuteGivenSplaysWithinTheKnobWindow) {
  // Default knob: 60 s window, modulus 60.
  ScriptedRng rng({45});
  const Timestamp first =
      compute_next_ts(CronSchedule{CronDaily{9, 30}}, std::nullopt, at(8, 0, 0), rng);
  EXPECT_EQ(hms(first), "09:30:45");
  ScriptedRng again({3});
  const Timestamp second = compute_next_ts(CronSchedule{CronDaily{9, 30}}, first, first, again);
  EXPECT_EQ(second, at(9, 30, 45, 2));
  // An explicit minute 0 is the same expression, but a minute-wide window.
  ScriptedRng zero({59});
  EXPECT_EQ(hms(compute_next_ts(CronSchedule{CronDaily{9, 0}}, std::nullopt, at(8, 0, 0), zero)),
            "09:00:59");
  // Weekly on Mondays at 08 without a minute: anywhere in the hour; 2024-01-01 is a Monday.
  ScriptedRng weekly({3599});
  EXPECT_EQ(compute_next_ts(CronSchedule{CronWeekly{1, 8, std::nullopt}}, std::nullopt, at(9, 0, 0),
                            weekly),
            at(8, 59, 59, 8));
}

TEST(CronNextTsTest, PreviousRunOnTheModulusDrawsAFreshOffset) {
  ScriptedRng rng({17});
  // 12:00:00 is a multiple of 60: the occurrence after now, plus a fresh draw.
  EXPECT_EQ(
      compute_next_ts(CronSchedule{CronExpression{"*/5 * * * *"}}, at(12, 0, 0), at(12, 1, 0), rng),
      at(12, 5, 17));
  EXPECT_EQ(rng.draws(), 1u);
}

TEST(CronNextTsTest, OccurrencesAreStrictlyLater) {
  const cron::CronExpr every_hour = cron::CronExpr::parse("0 * * * *");
  EXPECT_EQ(next_occurrence_after(every_hour, at(11, 0, 0)), at(12, 0, 0));
  EXPECT_EQ(next_occurrence_after(every_hour, at(10, 59, 59)), at(11, 0, 0));
  EXPECT_TRUE(skipped_an_occurrence(every_hour, at(11, 0, 0), at(13, 0, 0)));
  EXPECT_FALSE(skipped_an_occurrence(every_hour, at(11, 0, 0), at(12, 0, 0)));
}

TEST(CronNextTsTest, NowBeforeTheOffsetFallsBackToNow) {
  ScriptedRng rng({1800});
  // Ten seconds after the epoch, offset 30 min: base stays at now.
  const Timestamp now = Timestamp::from_i64(10'000'000'000);
  EXPECT_EQ(compute_next_ts(CronSchedule{CronHourly{std::nullopt}}, std::nullopt, now, rng),
            Timestamp::from_i64(3600'000'000'000 + 1800'000'000'000));
}

TEST(CronNextTsTest, Failures) {
  struct Case {
    CronSchedule schedule;
    std::string message;
    std::string root;
  };
  for (const Case& c : {
           Case{CronHourly{75}, "Hourly Schedule: Cron parsing from quorva::cron failed",
                "Failed to parse cron expression"},
           Case{CronMonthly{32, 0, std::nullopt},
                "Monthly Schedule: Cron parsing from quorva::cron failed",
                "Failed to parse cron expression"},
           Case{CronExpression{"0 0 30 2 *"}, "Could not compute next timestamp for cron",
                "Could not compute next timestamp for cron"},
       }) {
    ScriptedRng rng({0});
    try {
      (void)compute_next_ts(c.schedule, std::nullopt, at(0, 0, 0), rng);
      ADD_FAILURE() << c.message;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.message);
      EXPECT_NE(e.chain().find(c.root), std::string::npos) << e.chain();
    }
  }
}

}  // namespace cron_next_ts_test
}  // namespace
}  // namespace quorva::model::cron_jobs
