#pragma once
// `_cron_jobs` and `_cron_next_run` as migration 119 found them: each `_cron_jobs` row carried the
// job's run state ("state", "prevTs", "nextTs") beside its name and spec. Kept as it stood then,
// apart from the live cron model, which has its own records.
//
// `_cron_jobs` row: {"name": String, "cronSpec": {"udfPath": String, "udfArgs": Bytes (UTF-8
// JSON text of an array) or Null (key required), "cronSchedule": tagged by "type"}, "state":
// {"type": "pending" | "inProgress"}, "prevTs": Int64 or Null (optional), "nextTs": Int64}.
// `_cron_next_run` row: {"cronJobId": String (public id), "state", "prevTs", "nextTs"}.
// Unknown keys are ignored everywhere. Schedule fields are taken as stored, unchecked.
//
// An in-progress state is written with a `request_id` and an `execution_id` beside its tag, the
// form the running cron executor reads; those ids are not part of what the state means, so two
// states compare equal by their tag alone.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/system_query/system_table.h"
#include "sync_types/timestamp.h"
#include "sync_types/udf_path.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::runtime {
class Runtime;
}

namespace quorva::migrations_model::migr_119::cron_jobs {

using sync_types::Timestamp;

// ---- Schedule, as stored (no field is range-checked; the expression is not parsed).
struct ScheduleInterval {
  int64_t seconds = 0;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Interval";
  static constexpr auto record_fields() {
    return std::tuple(value::field("seconds", &ScheduleInterval::seconds));
  }
  friend bool operator==(const ScheduleInterval&, const ScheduleInterval&) = default;
};
struct ScheduleHourly {
  int64_t minute_utc = 0;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Hourly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("minuteUTC", &ScheduleHourly::minute_utc));
  }
  friend bool operator==(const ScheduleHourly&, const ScheduleHourly&) = default;
};
struct ScheduleDaily {
  int64_t hour_utc = 0;
  int64_t minute_utc = 0;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Daily";
  static constexpr auto record_fields() {
    return std::tuple(value::field("hourUTC", &ScheduleDaily::hour_utc),
                      value::field("minuteUTC", &ScheduleDaily::minute_utc));
  }
  friend bool operator==(const ScheduleDaily&, const ScheduleDaily&) = default;
};
struct ScheduleWeekly {
  int64_t day_of_week = 0;
  int64_t hour_utc = 0;
  int64_t minute_utc = 0;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Weekly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("dayOfWeek", &ScheduleWeekly::day_of_week),
                      value::field("hourUTC", &ScheduleWeekly::hour_utc),
                      value::field("minuteUTC", &ScheduleWeekly::minute_utc));
  }
  friend bool operator==(const ScheduleWeekly&, const ScheduleWeekly&) = default;
};
struct ScheduleMonthly {
  int64_t day = 0;
  int64_t hour_utc = 0;
  int64_t minute_utc = 0;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Monthly";
  static constexpr auto record_fields() {
    return std::tuple(value::field("day", &ScheduleMonthly::day),
                      value::field("hourUTC", &ScheduleMonthly::hour_utc),
                      value::field("minuteUTC", &ScheduleMonthly::minute_utc));
  }
  friend bool operator==(const ScheduleMonthly&, const ScheduleMonthly&) = default;
};
struct ScheduleCron {
  std::string cron_expr;
  static constexpr std::string_view kRecordName = "variant SerializedCronSchedule::Cron";
  static constexpr auto record_fields() {
    return std::tuple(value::field("cronExpr", &ScheduleCron::cron_expr));
  }
  friend bool operator==(const ScheduleCron&, const ScheduleCron&) = default;
};

struct SerializedCronSchedule
    : std::variant<ScheduleInterval, ScheduleHourly, ScheduleDaily, ScheduleWeekly,
                   ScheduleMonthly, ScheduleCron> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedCronSchedule";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 6> kVariantNames{"interval", "hourly", "daily",
                                                                 "weekly",   "monthly", "cron"};
  friend bool operator==(const SerializedCronSchedule& a, const SerializedCronSchedule& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// ---- Run state.
struct StatePending {};
// The ids are read when present and written when set; they never take part in comparisons.
struct StateInProgress {
  std::optional<std::string> request_id;
  std::optional<std::string> execution_id;
  static constexpr std::string_view kRecordName = "variant CronJobState::InProgress";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("request_id", &StateInProgress::request_id).or_default().omit_if_none(),
        value::field("execution_id", &StateInProgress::execution_id).or_default().omit_if_none());
  }
};

struct CronJobState : std::variant<StatePending, StateInProgress> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "CronJobState";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 2> kVariantNames{"pending", "inProgress"};

  static CronJobState pending() { return {StatePending{}}; }
  static CronJobState in_progress() { return {StateInProgress{}}; }
  bool is_in_progress() const { return index() == 1; }
  friend bool operator==(const CronJobState& a, const CronJobState& b) {
    return a.index() == b.index();
  }
};

// "udfArgs": Bytes or Null, the key itself required.
struct SerializedUdfArgs {
  std::optional<value::ByteBuf> bytes;
};

struct SerializedCronSpec {
  std::string udf_path;
  SerializedUdfArgs udf_args;
  SerializedCronSchedule cron_schedule;
  static constexpr std::string_view kRecordName = "SerializedCronSpec";
  static constexpr auto record_fields() {
    using S = SerializedCronSpec;
    return std::tuple(value::field("udfPath", &S::udf_path), value::field("udfArgs", &S::udf_args),
                      value::field("cronSchedule", &S::cron_schedule));
  }
};

struct SerializedCronJob {
  std::string name;
  SerializedCronSpec cron_spec;
  CronJobState state;
  std::optional<int64_t> prev_ts;
  int64_t next_ts = 0;
  static constexpr std::string_view kRecordName = "SerializedCronJob";
  static constexpr auto record_fields() {
    using S = SerializedCronJob;
    return std::tuple(value::field("name", &S::name), value::field("cronSpec", &S::cron_spec),
                      value::field("state", &S::state), value::field("prevTs", &S::prev_ts),
                      value::field("nextTs", &S::next_ts));
  }
};

struct SerializedCronNextRun {
  std::string cron_job_id;
  CronJobState state;
  std::optional<int64_t> prev_ts;
  int64_t next_ts = 0;
  static constexpr std::string_view kRecordName = "SerializedCronNextRun";
  static constexpr auto record_fields() {
    using S = SerializedCronNextRun;
    return std::tuple(value::field("cronJobId", &S::cron_job_id), value::field("state", &S::state),
                      value::field("prevTs", &S::prev_ts), value::field("nextTs", &S::next_ts));
  }
};

// ---- Typed records.

// A cron job's name: printable ASCII (0x20 to 0x7E), possibly empty.
class CronIdentifier {
 public:
  // "CronIdentifier {} has invalid character '{}': ..." naming the first other character.
  static CronIdentifier from_str(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend auto operator<=>(const CronIdentifier&, const CronIdentifier&) = default;

 private:
  explicit CronIdentifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct CronSpec {
  sync_types::CanonicalizedUdfPath udf_path;
  value::QuorvaArray udf_args;
  SerializedCronSchedule cron_schedule;
  static CronSpec from_serialized(SerializedCronSpec s);
};

struct CronJob {
  CronIdentifier name;
  CronSpec cron_spec;
  CronJobState state;
  std::optional<Timestamp> prev_ts;
  Timestamp next_ts;

  using Serialized = SerializedCronJob;
  static CronJob from_serialized(SerializedCronJob s);
  // A stored document body (the parsed-document path reads the stored form directly).
  static CronJob read_object(value::QuorvaObject object);
};

struct CronNextRun {
  value::DeveloperDocumentId cron_job_id;
  CronJobState state;
  std::optional<Timestamp> prev_ts;
  Timestamp next_ts;

  using Serialized = SerializedCronNextRun;
  static CronNextRun from_serialized(SerializedCronNextRun s);
  static CronNextRun read_object(value::QuorvaObject object);
  SerializedCronNextRun to_serialized() const;
  value::QuorvaObject to_object() const { return value::to_object(to_serialized()); }
  // By job id, state tag and both times (an in-progress state's ids ignored).
  friend bool operator==(const CronNextRun&, const CronNextRun&) = default;
};

// The state to store for `state`: an in-progress state gets a fresh request id and a random
// version-4 execution id, so that the cron executor reads it and ends the interrupted run.
CronJobState state_for_write(const CronJobState& state, runtime::Runtime& rt);

struct CronJobsTable {
  using Metadata = CronJob;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<CronJobsTable>> indexes() { return {}; }
};

struct CronNextRunTable {
  using Metadata = CronNextRun;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<CronNextRunTable>> indexes();
};

const value::FieldPath& CRON_NEXT_RUN_CRON_JOB_ID_FIELD();
const database::SystemIndex<CronNextRunTable>& CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID();

}  // namespace quorva::migrations_model::migr_119::cron_jobs

namespace quorva::value {
template <>
struct Serde<migrations_model::migr_119::cron_jobs::SerializedUdfArgs> {
  static void serialize(const migrations_model::migr_119::cron_jobs::SerializedUdfArgs& v,
                        serde::Serializer& s) {
    Serde<std::optional<ByteBuf>>::serialize(v.bytes, s);
  }
  static migrations_model::migr_119::cron_jobs::SerializedUdfArgs deserialize(
      serde::Deserializer& d) {
    return {Serde<std::optional<ByteBuf>>::deserialize(d)};
  }
};
}  // namespace quorva::value
