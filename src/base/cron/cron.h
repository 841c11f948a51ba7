#pragma once
// Five-field cron expressions evaluated in UTC at minute granularity.
//
// Fields, separated by whitespace: minute (0-59), hour (0-23), day of month (1-31), month (1-12
// or JAN-DEC), day of week (0-6 with 0 for Sunday, or SUN-SAT; names in any case). Each field is
// "*" or a comma-separated list of items, an item being a number, a name, a range "a-b" or either
// of those (or "*") followed by a step "/n". Anything else, a number out of its field's range, a
// range running backwards or a step of 0 fails with a plain `errors::Error` ("Failed to parse
// cron expression").
//
// Day of month and day of week combine as in the classic cron: when both fields are restricted
// (neither starts with "*") a day matches if either matches; otherwise both must.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace quorva::cron {

inline constexpr std::string_view kParseErrorMessage = "Failed to parse cron expression";

// A UTC minute: seconds since the Unix epoch, always a multiple of 60.
using UnixSeconds = int64_t;

class CronExpr {
 public:
  // Throws `errors::Error` with `kParseErrorMessage`.
  static CronExpr parse(std::string_view text);

  // The earliest matching minute strictly after `instant` (seconds since the epoch, any sign; the
  // instant's seconds are dropped and one minute added first). None when the expression can never
  // match or no match lies before the end of year `kLastYear`.
  std::optional<UnixSeconds> next_after(UnixSeconds instant) const;

  // False when no date can ever match: the day of month alone decides the day and every day it
  // allows lies beyond the longest of the months it allows (the 30th of February).
  bool can_ever_fire() const;

  static constexpr int kLastYear = 9999;

  bool matches(UnixSeconds minute) const;

 private:
  bool day_matches(int year, unsigned month, unsigned day) const;

  uint64_t minutes_ = 0;  // bits 0-59
  uint32_t hours_ = 0;    // bits 0-23
  uint32_t days_ = 0;     // bits 1-31
  uint16_t months_ = 0;   // bits 1-12
  uint8_t weekdays_ = 0;  // bits 0-6, Sunday first
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

}  // namespace quorva::cron
