// Cron definitions as a crons module exports them.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/cron/cron.h"
#include "base/json/record.h"
#include "base/text/quote.h"
#include "model/cron_jobs/types.h"
#include "sync_types/udf_path.h"
#include "value/record.h"
#include "value/value_json.h"

namespace quorva::model::cron_jobs {
namespace {

constexpr uint64_t kMaxCronArgsSize = 1 << 20;

// A weekday by its lower-case name, given as a string or as a one-member object keyed by the
// name whose value is null or empty.
struct DayOfWeek {
  int64_t number = 0;
};
constexpr std::array<std::string_view, 7> kDayNames{"sunday",   "monday", "tuesday", "wednesday",
                                                    "thursday", "friday", "saturday"};

}  // namespace
}  // namespace quorva::model::cron_jobs

namespace quorva::value {

template <>
struct Serde<model::cron_jobs::DayOfWeek> {
  static model::cron_jobs::DayOfWeek deserialize(serde::Deserializer& d) {
    using model::cron_jobs::kDayNames;
    // A name's value in the object form: nothing, or an empty object.
    struct UnitVisitor final : serde::Visitor {
      std::string expecting() const override { return "unit variant"; }
      void visit_unit() override {}
      void visit_none() override {}
      void visit_map(serde::MapAccess& map) override {
        if (map.next_key() != nullptr) de::fail_custom(json::invalid_type("map", expecting()));
      }
    };
    struct DayVisitor final : serde::Visitor {
      std::string expecting() const override { return "enum DayOfWeek"; }
      void visit_str(std::string_view v) override {
        auto it = std::find(kDayNames.begin(), kDayNames.end(), v);
        if (it == kDayNames.end())
          de::fail_custom(json::unknown_variant(v, json::expected_names(kDayNames)));
        out = static_cast<int64_t>(it - kDayNames.begin());
      }
      void visit_map(serde::MapAccess& map) override {
        serde::Deserializer* key = map.next_key();
        if (key == nullptr) de::fail_custom(json::invalid_length(0, "map with a single key"));
        key->deserialize_identifier(*this);
        UnitVisitor unit;
        map.next_value().deserialize_any(unit);
        if (map.next_key() != nullptr)
          de::fail_custom(json::invalid_length(2, "map with a single key"));
      }
      int64_t out = 0;
    } v;
    d.deserialize_enum("DayOfWeek", v);
    return model::cron_jobs::DayOfWeek{v.out};
  }
};

}  // namespace quorva::value

namespace quorva::model::cron_jobs {
namespace {

struct IntervalJson {
  std::optional<int64_t> seconds, minutes, hours;
  static constexpr std::string_view kRecordName = "variant ScheduleJson::Interval";
  static constexpr auto record_fields() {
    return std::tuple(value::field("seconds", &IntervalJson::seconds),
                      value::field("minutes", &IntervalJson::minutes),
                      value::field("hours", &IntervalJson::hours));
  }
};
struct HourlyJson {
  std::optional<int64_t> minute_utc;
  static constexpr std::string_view kRecordName = "variant ScheduleJson::Hourly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("minuteUTC", &HourlyJson::minute_utc).or_default());
  }
};
struct DailyJson {
  std::optional<int64_t> minute_utc;
  int64_t hour_utc = 0;
  static constexpr std::string_view kRecordName = "variant ScheduleJson::Daily";
  static constexpr auto record_fields() {
    return std::tuple(value::field("minuteUTC", &DailyJson::minute_utc),
                      value::field("hourUTC", &DailyJson::hour_utc));
  }
};
struct WeeklyJson {
  std::optional<int64_t> minute_utc;
  int64_t hour_utc = 0;
  DayOfWeek day_of_week;
  static constexpr std::string_view kRecordName = "variant ScheduleJson::Weekly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("minuteUTC", &WeeklyJson::minute_utc),
                      value::field("hourUTC", &WeeklyJson::hour_utc),
                      value::field("dayOfWeek", &WeeklyJson::day_of_week));
  }
};
struct MonthlyJson {
  std::optional<int64_t> minute_utc;
  int64_t hour_utc = 0;
  int64_t day = 0;
  static constexpr std::string_view kRecordName = "variant ScheduleJson::Monthly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("minuteUTC", &MonthlyJson::minute_utc),
                      value::field("hourUTC", &MonthlyJson::hour_utc),
                      value::field("day", &MonthlyJson::day));
  }
};
struct CronJson {
  std::string cron;
  static constexpr std::string_view kRecordName = "variant ScheduleJson::Cron";
  static constexpr auto record_fields() {
    return std::tuple(value::field("cron", &CronJson::cron));
  }
};

struct ScheduleJson
    : std::variant<IntervalJson, HourlyJson, DailyJson, WeeklyJson, MonthlyJson, CronJson> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "ScheduleJson";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 6> kVariantNames{"interval", "hourly",  "daily",
                                                                 "weekly",   "monthly", "cron"};
};

struct CronSpecJson {
  std::string name;
  json::Value args;
  ScheduleJson schedule;
  static constexpr std::string_view kRecordName = "CronSpecJson";
  static constexpr auto record_fields() {
    return std::tuple(value::field("name", &CronSpecJson::name),
                      value::field("args", &CronSpecJson::args),
                      value::field("schedule", &CronSpecJson::schedule));
  }
};

// Ranges compare as unsigned, so a negative value fails like one that is too large.
void check_below(std::optional<int64_t> v, uint64_t limit, std::string_view message,
                 const json::Value& definition) {
  if (v.has_value() && static_cast<uint64_t>(*v) >= limit) {
    throw errors::Error(fmt::format("{} in {}", message, json::to_pretty_string(definition)));
  }
}
void check_minute(std::optional<int64_t> m, const json::Value& d) {
  check_below(m, 60, "minuteUTC must be 0-59", d);
}
void check_hour(int64_t h, const json::Value& d) { check_below(h, 24, "hourUTC must be 0-23", d); }

CronSchedule interval_schedule(const IntervalJson& j) {
  const int present = j.seconds.has_value() + j.minutes.has_value() + j.hours.has_value();
  if (present != 1) {
    throw errors::Error(CronValidationError(CronValidationError::Kind::SecondsMinutesHours));
  }
  const auto [value, unit, name] = j.seconds   ? std::tuple(*j.seconds, int64_t{1}, "seconds")
                                   : j.minutes ? std::tuple(*j.minutes, int64_t{60}, "minutes")
                                               : std::tuple(*j.hours, int64_t{3600}, "hours");
  if (value < 1) {
    throw errors::Error(CronValidationError(CronValidationError::Kind::InvalidIntervalValue));
  }
  if (value > std::numeric_limits<int64_t>::max() / unit) {
    throw errors::Error(fmt::format("Interval of {} {} is too large", value, name));
  }
  return CronInterval{value * unit};
}

CronSchedule check_schedule(const ScheduleJson& schedule, const json::Value& d) {
  return std::visit(
      [&](const auto& j) -> CronSchedule {
        using J = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<J, IntervalJson>) {
          return interval_schedule(j);
        } else if constexpr (std::is_same_v<J, HourlyJson>) {
          check_minute(j.minute_utc, d);
          return CronHourly{j.minute_utc};
        } else if constexpr (std::is_same_v<J, DailyJson>) {
          check_minute(j.minute_utc, d);
          check_hour(j.hour_utc, d);
          return CronDaily{j.hour_utc, j.minute_utc};
        } else if constexpr (std::is_same_v<J, WeeklyJson>) {
          check_minute(j.minute_utc, d);
          check_hour(j.hour_utc, d);
          return CronWeekly{j.day_of_week.number, j.hour_utc, j.minute_utc};
        } else if constexpr (std::is_same_v<J, MonthlyJson>) {
          check_minute(j.minute_utc, d);
          check_hour(j.hour_utc, d);
          if (j.day < 1 || j.day > 31) {
            throw errors::Error(
                fmt::format("day of month must be 1-31 in {}", json::to_pretty_string(d)));
          }
          return CronMonthly{j.day, j.hour_utc, j.minute_utc};
        } else {
          if (!cron::CronExpr::parse(j.cron).can_ever_fire()) {
            throw errors::Error(fmt::format("The cron spec {} will never match any time",
                                            text::debug_quote(j.cron)));
          }
          return CronExpression{j.cron};
        }
      },
      static_cast<const ScheduleJson::variant&>(schedule));
}

}  // namespace

std::string CronValidationError::display() const {
  switch (kind_) {
    case Kind::InvalidJson:
      return "Invalid JSON";
    case Kind::SecondsMinutesHours:
      return "Exactly one of (seconds, minutes, hours) should be specified";
    case Kind::InvalidIntervalValue:
      return "Interval must be an integer greater than 0";
  }
  return "";
}

CronSpec CronSpec::from_exported_json(json::Value definition) {
  CronSpecJson j;
  try {
    j = value::from_json<CronSpecJson>(definition);
  } catch (errors::Error& e) {
    throw std::move(e.context(CronValidationError(CronValidationError::Kind::InvalidJson)));
  }
  CronSchedule schedule = check_schedule(j.schedule, definition);
  sync_types::CanonicalizedUdfPath path = sync_types::CanonicalizedUdfPath::from_str(j.name);
  value::QuorvaArray args = value::array_from_internal_json(j.args);
  if (args.size() > kMaxCronArgsSize) {
    throw errors::Error(fmt::format("Cron job args too large ({} > maximum size {})", args.size(),
                                    kMaxCronArgsSize));
  }
  return CronSpec{std::move(path), sync_types::SerializedArgs::from_array(args),
                  std::move(schedule)};
}

}  // namespace quorva::model::cron_jobs
