#pragma once
// The rows of `_cron_jobs` and `_cron_next_run`, and `CronJob`, the pair the cron executor
// handles as one job.
//
// `_cron_jobs`: {"name": String (a `CronIdentifier`), "cronSpec": Object (the stored spec)}.
// `_cron_next_run`: {"cronJobId": String (public id of the `_cron_jobs` row), "state": Object,
// "prevTs": Int64 or Null (missing reads as Null; always written), "nextTs": Int64}; timestamps
// in nanoseconds since the epoch, a negative one refused. The state is tagged by "type":
// "pending", or "inProgress" with `request_id` and `execution_id` (snake case, unlike the row's
// own fields; both forms are the stored format the dashboard reads).
//
// Conversion errors carry no error metadata. Other fields are ignored when read.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/components/component_id.h"
#include "model/cron_jobs/types.h"
#include "model/scheduled_jobs/types.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::cron_jobs {

struct SerializedCronJobMetadata {
  std::string name;
  SerializedCronSpec cron_spec;
  static constexpr std::string_view kRecordName = "SerializedCronJobMetadata";
  static constexpr auto record_fields() {
    return std::tuple(value::field("name", &SerializedCronJobMetadata::name),
                      value::field("cronSpec", &SerializedCronJobMetadata::cron_spec));
  }
};

struct CronJobMetadata {
  CronIdentifier name;
  CronSpec cron_spec;

  using Serialized = SerializedCronJobMetadata;
  // The name (its character rule), then the spec.
  static CronJobMetadata from_serialized(SerializedCronJobMetadata s);
  SerializedCronJobMetadata to_serialized() const;
  value::QuorvaObject to_object() const { return value::to_object(to_serialized()); }
  friend bool operator==(const CronJobMetadata&, const CronJobMetadata&) = default;
};

struct CronPending {
  friend bool operator==(const CronPending&, const CronPending&) = default;
};
struct CronInProgress {
  std::string request_id;
  scheduled_jobs::StoredExecutionId execution_id;
  static constexpr std::string_view kRecordName = "variant CronJobState::InProgress";
  static constexpr auto record_fields() {
    return std::tuple(value::field("request_id", &CronInProgress::request_id),
                      value::field("execution_id", &CronInProgress::execution_id));
  }
  friend bool operator==(const CronInProgress&, const CronInProgress&) = default;
};

struct CronJobState : std::variant<CronPending, CronInProgress> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "CronJobState";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 2> kVariantNames{"pending", "inProgress"};
  bool is_pending() const { return std::holds_alternative<CronPending>(*this); }
  friend bool operator==(const CronJobState& a, const CronJobState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct SerializedCronNextRun {
  std::string cron_job_id;
  CronJobState state;
  std::optional<int64_t> prev_ts;
  int64_t next_ts = 0;
  static constexpr std::string_view kRecordName = "SerializedCronNextRun";
  static constexpr auto record_fields() {
    return std::tuple(value::field("cronJobId", &SerializedCronNextRun::cron_job_id),
                      value::field("state", &SerializedCronNextRun::state),
                      value::field("prevTs", &SerializedCronNextRun::prev_ts),
                      value::field("nextTs", &SerializedCronNextRun::next_ts));
  }
};

struct CronNextRun {
  value::DeveloperDocumentId cron_job_id;
  CronJobState state;
  std::optional<sync_types::Timestamp> prev_ts;
  sync_types::Timestamp next_ts;

  using Serialized = SerializedCronNextRun;
  // The id's decoding error; a negative timestamp fails with the integer range error.
  static CronNextRun from_serialized(SerializedCronNextRun s);
  SerializedCronNextRun to_serialized() const;
  value::QuorvaObject to_object() const { return value::to_object(to_serialized()); }
  friend bool operator==(const CronNextRun&, const CronNextRun&) = default;
};

// A cron job as the executor sees it: its `_cron_jobs` row joined with its next-run record.
struct CronJob {
  value::ResolvedDocumentId id;
  common::components::ComponentId component;
  CronIdentifier name;
  CronSpec cron_spec;
  CronJobState state;
  std::optional<sync_types::Timestamp> prev_ts;
  sync_types::Timestamp next_ts;

  CronNextRun cron_next_run() const {
    return CronNextRun{id.developer_id, state, prev_ts, next_ts};
  }
  friend bool operator==(const CronJob&, const CronJob&) = default;
};

}  // namespace quorva::model::cron_jobs
