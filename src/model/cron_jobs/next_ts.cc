#include "model/cron_jobs/next_ts.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "metrics/reporting.h"

namespace quorva::model::cron_jobs {

namespace {

using sync_types::Duration;
using sync_types::Timestamp;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Schedules without a minute spread over the whole hour, whatever the knob says.
constexpr uint64_t kHourWindow = 3600;
constexpr uint64_t kMinuteModulus = 60;
// The parser named in the error when an expression does not parse.
constexpr std::string_view kParserName = "quorva::cron";

struct Expression {
  std::string text;
  std::string_view label;
  bool has_minute;
};

Expression expression_of(const CronSchedule& schedule) {
  auto minute = [](const std::optional<int64_t>& m) { return m.value_or(0); };
  if (const auto* h = std::get_if<CronHourly>(&schedule)) {
    return {fmt::format("{} * * * *", minute(h->minute_utc)), "Hourly Schedule",
            h->minute_utc.has_value()};
  }
  if (const auto* d = std::get_if<CronDaily>(&schedule)) {
    return {fmt::format("{} {} * * *", minute(d->minute_utc), d->hour_utc), "Daily Schedule",
            d->minute_utc.has_value()};
  }
  if (const auto* w = std::get_if<CronWeekly>(&schedule)) {
    return {fmt::format("{} {} * * {}", minute(w->minute_utc), w->hour_utc, w->day_of_week),
            "Weekly Schedule", w->minute_utc.has_value()};
  }
  if (const auto* m = std::get_if<CronMonthly>(&schedule)) {
    return {fmt::format("{} {} {} * *", minute(m->minute_utc), m->hour_utc, m->day),
            "Monthly Schedule", m->minute_utc.has_value()};
  }
  return {std::get<CronExpression>(schedule).cron_expr, "Cron Schedule", true};
}

// A uniform whole number of seconds in [0, window).
uint64_t draw(runtime::Rng& rng, uint64_t window) {
  // Rejection sampling keeps every value equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % window;
  for (;;) {
    uint64_t x = rng.next_u64();
    if (x < limit) return x % window;
  }
}

// t - seconds, or t itself when that would reach before the epoch.
Timestamp unshift(Timestamp t, uint64_t seconds) {
  if (seconds == 0) return t;
  try {
    return t.sub(Duration::from_secs(seconds));
  } catch (const errors::Error&) {
    return t;
  }
}

}  // namespace

Timestamp next_occurrence_after(const cron::CronExpr& expr, Timestamp instant) {
  const auto secs = static_cast<cron::UnixSeconds>(instant.nanos() / kNanosPerSecond);
  std::optional<cron::UnixSeconds> next = expr.next_after(secs);
  if (!next) throw errors::Error("Could not compute next timestamp for cron");
  if (*next > INT64_MAX / kNanosPerSecond) throw errors::Error("Unable to get nanos from UTC");
  return Timestamp::from_i64(*next * kNanosPerSecond);
}

bool skipped_an_occurrence(const cron::CronExpr& expr, Timestamp prev_base, Timestamp next) {
  return next > next_occurrence_after(expr, prev_base);
}

Timestamp compute_next_ts(const CronSchedule& schedule, std::optional<Timestamp> prev_ts,
                          Timestamp now, runtime::Rng& rng) {
  if (const auto* interval = std::get_if<CronInterval>(&schedule)) {
    if (!prev_ts) return now;
    if (interval->seconds < 0) {
      throw errors::Error(fmt::format("Interval must be an integer greater than 0"));
    }
    return prev_ts->add(Duration::from_secs(static_cast<uint64_t>(interval->seconds)));
  }

  Expression e = expression_of(schedule);
  std::optional<cron::CronExpr> expr;
  try {
    expr.emplace(cron::CronExpr::parse(e.text));
  } catch (errors::Error& err) {
    throw std::move(
        err.context(fmt::format("{}: Cron parsing from {} failed", e.label, kParserName)));
  }

  uint64_t window = kHourWindow;
  uint64_t modulus = kHourWindow;
  if (e.has_minute) {
    window = common::knobs::CRON_SPLAY_SECONDS.get();
    modulus = kMinuteModulus;
  }
  uint64_t prev_offset = 0;
  uint64_t offset = 0;
  if (window != 0) {
    if (!prev_ts) {
      offset = prev_offset = draw(rng, window);
    } else {
      const uint64_t kept = (prev_ts->nanos() / kNanosPerSecond) % modulus;
      if (kept != 0) {
        offset = prev_offset = kept;
      } else {
        offset = draw(rng, window);
      }
    }
  }
  quorva::metrics::log_distribution(*CRON_JOB_SPLAY_SECONDS, static_cast<double>(offset));

  const Timestamp base = unshift(now, prev_offset);
  const Timestamp next = next_occurrence_after(*expr, base);
  if (prev_ts) {
    const Timestamp prev_base = unshift(*prev_ts, prev_offset);
    if (skipped_an_occurrence(*expr, prev_base, next)) {
      quorva::metrics::log_counter(*CRON_JOB_SKIPPED_OCCURRENCES_TOTAL, 1);
    }
  }
  return next.add(Duration::from_secs(offset));
}

}  // namespace quorva::model::cron_jobs
