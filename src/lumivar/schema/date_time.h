#pragma once
// `DateTime`: a signed count of microseconds since 1970-01-01T00:00:00 UTC; and the RFC 3339
// date-times of JSON strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::lumivar {

struct DateTime {
  int64_t micros = 0;
  static DateTime from_timestamp_micros(int64_t m) { return DateTime{m}; }
  static DateTime from_timestamp_secs(int64_t s) { return DateTime{s * 1000000}; }
  // Truncated toward zero to a whole second.
  DateTime truncate_to_seconds() const { return DateTime{micros / 1000000 * 1000000}; }

  // Whole seconds rounded toward minus infinity, and the fraction in nanoseconds.
  struct Utc {
    int64_t seconds;
    uint32_t nanos;
  };
  Utc into_utc() const;
  // RFC 3339 in UTC: "2021-05-02T08:00:00Z", with the fraction when there is one
  // ("1969-12-31T23:59:59.999999Z").
  std::string rfc3339() const;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Parses an RFC 3339 date-time ("2021-05-02T10:00:00.5+02:00", "...Z") and converts it to UTC,
// in microseconds (digits of the fraction past microseconds are dropped). Nothing when the text
// is not one.
std::optional<int64_t> parse_rfc3339_micros(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace quorva::lumivar
