#include "base/cron/cron.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace quorva::cron {
namespace {

[[noreturn]] void fail() { throw errors::Error(std::string(kParseErrorMessage)); }

struct FieldRange {
  unsigned min;
  unsigned max;
  // Three-letter names for the field's numbers from `min` on, or empty.
  std::array<std::string_view, 12> names;
};

constexpr FieldRange kMinute{0, 59, {}};
constexpr FieldRange kHour{0, 23, {}};
constexpr FieldRange kDay{1, 31, {}};
constexpr FieldRange kMonth{
    1, 12, {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"}};
constexpr FieldRange kWeekday{0, 6, {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

unsigned parse_number(std::string_view text, const FieldRange& range) {
  if (text.empty()) fail();
  if (text[0] >= '0' && text[0] <= '9') {
    unsigned v = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || v > 1000) fail();
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < range.min || v > range.max) fail();
    return v;
  }
  if (text.size() == 3) {
    for (size_t i = 0; i < range.names.size() && !range.names[i].empty(); ++i) {
      const std::string_view name = range.names[i];
      if (upper(text[0]) == name[0] && upper(text[1]) == name[1] && upper(text[2]) == name[2]) {
        return range.min + static_cast<unsigned>(i);
      }
    }
  }
  fail();
}

// The bits of the numbers a field allows.
uint64_t parse_field(std::string_view text, const FieldRange& range) {
  if (text.empty()) fail();
  uint64_t bits = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    unsigned step = 1;
    bool stepped = false;
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
      step = parse_number(item.substr(slash + 1), FieldRange{1, 1000, {}});
      stepped = true;
      item = item.substr(0, slash);
    }
    unsigned lo = 0, hi = 0;
    if (item == "*") {
      lo = range.min;
      hi = range.max;
    } else if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
      lo = parse_number(item.substr(0, dash), range);
      hi = parse_number(item.substr(dash + 1), range);
      if (hi < lo) fail();
    } else {
      // "5/15" runs from 5 to the field's end.
      lo = parse_number(item, range);
      hi = stepped ? range.max : lo;
    }
    for (unsigned v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

unsigned days_in_month(int year, unsigned month) {
  using namespace std::chrono;
  return static_cast<unsigned>(
      year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)))
          .day());
}

constexpr std::array<unsigned, 13> kLongestMonth{0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

CronExpr CronExpr::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 5) fail();
  CronExpr e;
  e.minutes_ = parse_field(fields[0], kMinute);
  e.hours_ = static_cast<uint32_t>(parse_field(fields[1], kHour));
  e.days_ = static_cast<uint32_t>(parse_field(fields[2], kDay));
  e.months_ = static_cast<uint16_t>(parse_field(fields[3], kMonth));
  e.weekdays_ = static_cast<uint8_t>(parse_field(fields[4], kWeekday));
  e.days_restricted_ = fields[2][0] != '*';
  e.weekdays_restricted_ = fields[4][0] != '*';
  return e;
}

bool CronExpr::can_ever_fire() const {
  if (!days_restricted_ || weekdays_restricted_) return true;
  for (unsigned m = 1; m <= 12; ++m) {
    if ((months_ & (1u << m)) == 0) continue;
    for (unsigned d = 1; d <= kLongestMonth[m]; ++d) {
      if ((days_ & (1u << d)) != 0) return true;
    }
  }
  return false;
}

bool CronExpr::day_matches(int year, unsigned month, unsigned day) const {
  using namespace std::chrono;
  const bool by_day = (days_ & (1u << day)) != 0;
  const unsigned weekday =
      std::chrono::weekday(
          sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)))
          .c_encoding();
  const bool by_weekday = (weekdays_ & (1u << weekday)) != 0;
  if (days_restricted_ && weekdays_restricted_) return by_day || by_weekday;
  return by_day && by_weekday;
}

bool CronExpr::matches(UnixSeconds minute) const {
  using namespace std::chrono;
  const sys_seconds t{seconds(minute)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const int64_t sod = (t - day).count();
  return (months_ & (1u << static_cast<unsigned>(ymd.month()))) != 0 &&
         day_matches(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day())) &&
         (hours_ & (1u << (sod / 3600))) != 0 &&
         (minutes_ & (uint64_t{1} << (sod % 3600 / 60))) != 0;
}

std::optional<UnixSeconds> CronExpr::next_after(UnixSeconds instant) const {
  using namespace std::chrono;
  if (!can_ever_fire()) return std::nullopt;
  // Past the last year nothing is searched; before the epoch the search starts at the epoch.
  constexpr int64_t kEnd = 253402300800;  // 10000-01-01T00:00:00Z
  if (instant >= kEnd) return std::nullopt;
  if (instant < -60) instant = -60;
  const int64_t start = (instant >= 0 ? instant / 60 : (instant - 59) / 60) * 60 + 60;
  const sys_seconds t{seconds(start)};
  const sys_days first_day = floor<days>(t);
  const year_month_day ymd(first_day);
  int y = static_cast<int>(ymd.year());
  unsigned mo = static_cast<unsigned>(ymd.month());
  unsigned d = static_cast<unsigned>(ymd.day());
  const int64_t sod = (t - first_day).count();
  unsigned h = static_cast<unsigned>(sod / 3600);
  unsigned mi = static_cast<unsigned>(sod % 3600 / 60);
  while (y <= kLastYear) {
    if ((months_ & (1u << mo)) == 0 || d > days_in_month(y, mo)) {
      d = 1, h = 0, mi = 0;
      if (++mo > 12) mo = 1, ++y;
      continue;
    }
    if (!day_matches(y, mo, d)) {
      ++d, h = 0, mi = 0;
      continue;
    }
    if ((hours_ & (1u << h)) == 0) {
      mi = 0;
      if (++h > 23) h = 0, ++d;
      continue;
    }
    if ((minutes_ & (uint64_t{1} << mi)) == 0) {
      if (++mi > 59) {
        mi = 0;
        if (++h > 23) h = 0, ++d;
      }
      continue;
    }
    const sys_days day{std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d)};
    return day.time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60;
  }
  return std::nullopt;
}

}  // namespace quorva::cron
