#pragma once
// Cron job specifications: what a cron job runs and when.
//
// - `CronIdentifier`: a job's name; every character printable ASCII (space to tilde), the empty
//   name included. Ordered by its bytes.
// - `CronSpec`: the function path, the arguments (JSON text of the argument array) and the
//   `CronSchedule` (fixed interval, hourly, daily, weekly, monthly or a cron expression). Nothing
//   here range-checks a schedule; building specs from exported definitions and computing run
//   times do.
// - `SerializedCronSpec` / `SerializedCronSchedule`: the stored form inside document values
//   ({"udfPath", "udfArgs" (Bytes or Null, the key required), "cronSchedule": {"type": ..., the
//   kind's fields}}) and, with the same names, the JSON form of the push protocol ("udfArgs" an
//   array of byte values; read also from a string).
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "sync_types/serialized_args.h"
#include "sync_types/udf_path.h"
#include "value/record.h"

namespace quorva::model::cron_jobs {

class CronIdentifier {
 public:
  // Fails with "CronIdentifier {} has invalid character '{}': CronIdentifiers can only contain
  // ASCII letters, numbers, spaces, underscores, dashes and apostrophes" at the first character
  // outside U+0020 to U+007E (a plain error).
  static CronIdentifier from_str(std::string_view text);

  const std::string& as_str() const { return text_; }
  // The text itself.
  const std::string& display() const { return text_; }
  // CronIdentifier("...") with the usual escapes.
  std::string debug_string() const;
  uint64_t heap_size() const;

  friend std::strong_ordering operator<=>(const CronIdentifier& a, const CronIdentifier& b) {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend bool operator==(const CronIdentifier&, const CronIdentifier&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CronIdentifier& c) {
    return os << c.text_;
  }

 private:
  explicit CronIdentifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// ---- schedules (the typed and the stored form carry the same variants and fields)

struct CronInterval {
  int64_t seconds = 0;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Interval";
  static constexpr auto record_fields() {
    return std::tuple(value::field("seconds", &CronInterval::seconds));
  }
  friend bool operator==(const CronInterval&, const CronInterval&) = default;
};
struct CronHourly {
  std::optional<int64_t> minute_utc;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Hourly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("minuteUTC", &CronHourly::minute_utc).or_default());
  }
  friend bool operator==(const CronHourly&, const CronHourly&) = default;
};
struct CronDaily {
  int64_t hour_utc = 0;
  std::optional<int64_t> minute_utc;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Daily";
  static constexpr auto record_fields() {
    return std::tuple(value::field("hourUTC", &CronDaily::hour_utc),
                      value::field("minuteUTC", &CronDaily::minute_utc).or_default());
  }
  friend bool operator==(const CronDaily&, const CronDaily&) = default;
};
struct CronWeekly {
  int64_t day_of_week = 0;
  int64_t hour_utc = 0;
  std::optional<int64_t> minute_utc;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Weekly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("dayOfWeek", &CronWeekly::day_of_week),
                      value::field("hourUTC", &CronWeekly::hour_utc),
                      value::field("minuteUTC", &CronWeekly::minute_utc).or_default());
  }
  friend bool operator==(const CronWeekly&, const CronWeekly&) = default;
};
struct CronMonthly {
  int64_t day = 0;
  int64_t hour_utc = 0;
  std::optional<int64_t> minute_utc;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Monthly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("day", &CronMonthly::day),
                      value::field("hourUTC", &CronMonthly::hour_utc),
                      value::field("minuteUTC", &CronMonthly::minute_utc).or_default());
  }
  friend bool operator==(const CronMonthly&, const CronMonthly&) = default;
};
struct CronExpression {
  std::string cron_expr;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Cron";
  static constexpr auto record_fields() {
    return std::tuple(value::field("cronExpr", &CronExpression::cron_expr));
  }
  friend bool operator==(const CronExpression&, const CronExpression&) = default;
};

// The schedule; its stored form is tagged by "type" ("interval", "hourly", "daily", "weekly",
// "monthly", "cron") with the kind's fields beside it.
struct CronSchedule
    : std::variant<CronInterval, CronHourly, CronDaily, CronWeekly, CronMonthly, CronExpression> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedCronSchedule";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 6> kVariantNames{"interval", "hourly",  "daily",
                                                                 "weekly",   "monthly", "cron"};
  uint64_t heap_size() const;
  friend bool operator==(const CronSchedule& a, const CronSchedule& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
using SerializedCronSchedule = CronSchedule;

// Bytes that may be absent, whose key must still be present: written as Bytes or Null; read from
// Null, Bytes, an array of byte values or (JSON text) a string's UTF-8.
struct NullableBytes {
  std::optional<std::vector<uint8_t>> bytes;
  friend bool operator==(const NullableBytes&, const NullableBytes&) = default;
};

struct SerializedCronSpec {
  std::string udf_path;
  NullableBytes udf_args;
  SerializedCronSchedule cron_schedule;
  static constexpr std::string_view kRecordName = "SerializedCronSpec";
  static constexpr auto record_fields() {
    return std::tuple(value::field("udfPath", &SerializedCronSpec::udf_path),
                      value::field("udfArgs", &SerializedCronSpec::udf_args),
                      value::field("cronSchedule", &SerializedCronSpec::cron_schedule));
  }
  friend bool operator==(const SerializedCronSpec&, const SerializedCronSpec&) = default;
};

// The three refusals of building a spec from an exported cron definition; a plain error layer
// (no `ErrorMetadata`).
class CronValidationError final : public errors::ErrorObjectBase<CronValidationError> {
 public:
  enum class Kind : uint8_t { InvalidJson, SecondsMinutesHours, InvalidIntervalValue };
  explicit CronValidationError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "Invalid JSON", "Exactly one of (seconds, minutes, hours) should be specified",
  // "Interval must be an integer greater than 0".
  std::string display() const override;

 private:
  Kind kind_;
};

struct CronSpec {
  sync_types::CanonicalizedUdfPath udf_path;
  sync_types::SerializedArgs udf_args;
  CronSchedule cron_schedule;

  // In order: the function path (its parse error), the arguments (no bytes: the empty array's
  // text "[]"; otherwise the bytes must hold one JSON value), the schedule copied.
  static CronSpec try_from(SerializedCronSpec s);
  // Checks one cron definition as a crons module exports it ({"name", "args", "schedule"}, or
  // the three as an array) and builds its spec. In order: reading the JSON form (any failure is
  // `CronValidationError::InvalidJson` over the reader's error), the schedule's ranges ("... in
  // {}" quoting the whole definition pretty-printed; a cron expression that does not parse or
  // can never fire), the function path (canonicalized), the arguments (an array in the value
  // JSON form of at most 1 MiB).
  static CronSpec from_exported_json(json::Value definition);
  // Never fails; the argument bytes are always written.
  SerializedCronSpec to_serialized() const;

  // Argument text length + the function path's + 8 per schedule field (Interval, Hourly 8; Daily
  // 16; Weekly, Monthly 24) or the expression text's.
  uint64_t heap_size() const;

  friend bool operator==(const CronSpec&, const CronSpec&) = default;
};

}  // namespace quorva::model::cron_jobs

namespace quorva::value {
template <>
struct Serde<model::cron_jobs::NullableBytes> {
  static void serialize(const model::cron_jobs::NullableBytes& v, serde::Serializer& s);
  static model::cron_jobs::NullableBytes deserialize(serde::Deserializer& d);
};
}  // namespace quorva::value
