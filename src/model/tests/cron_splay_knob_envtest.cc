// Next run times with the splay switched off (CRON_SPLAY_SECONDS=0, set by ctest): expressions
// and schedules with a minute fire on the mark; schedules without a minute still spread over the
// hour.
#include <gtest/gtest.h>

#include <chrono>

#include "model/cron_jobs/next_ts.h"

namespace quorva::model::cron_jobs {
namespace {

using sync_types::Timestamp;

class FixedRng final : public runtime::Rng {
 public:
  explicit FixedRng(uint64_t v) : v_(v) {}
  uint32_t next_u32() override { return static_cast<uint32_t>(v_); }
  uint64_t next_u64() override { return v_; }
  void fill_bytes(std::span<uint8_t> out) override {
    for (auto& b : out) b = static_cast<uint8_t>(v_);
  }

 private:
  uint64_t v_;
};

Timestamp at(int hour, int minute, int second) {
  using namespace std::chrono;
  return Timestamp::from_system_time(sys_days(year{2024} / January / 1) + hours(hour) +
                                     minutes(minute) + seconds(second));
}

TEST(CronSplayKnobTest, ZeroSwitchesTheSplayOffWhereAMinuteIsGiven) {
  FixedRng rng(1234);
  const uint64_t count_before = CRON_JOB_SPLAY_SECONDS->value().count();
  const double sum_before = CRON_JOB_SPLAY_SECONDS->value().sum();
  EXPECT_EQ(
      compute_next_ts(CronSchedule{CronExpression{"*/5 * * * *"}}, std::nullopt, at(10, 3, 7), rng),
      at(10, 5, 0));
  EXPECT_EQ(
      compute_next_ts(CronSchedule{CronExpression{"*/5 * * * *"}}, at(10, 5, 0), at(10, 5, 1), rng),
      at(10, 10, 0));
  EXPECT_EQ(compute_next_ts(CronSchedule{CronDaily{9, 30}}, std::nullopt, at(8, 0, 0), rng),
            at(9, 30, 0));
  // Each run observed its offset: 0.
  EXPECT_EQ(CRON_JOB_SPLAY_SECONDS->value().count() - count_before, 3u);
  EXPECT_EQ(CRON_JOB_SPLAY_SECONDS->value().sum(), sum_before);
  // No minute: the hour-wide splay does not depend on the knob.
  EXPECT_EQ(
      compute_next_ts(CronSchedule{CronHourly{std::nullopt}}, std::nullopt, at(10, 30, 0), rng),
      at(11, 20, 34));
}

}  // namespace
}  // namespace quorva::model::cron_jobs
