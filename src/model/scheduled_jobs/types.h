#pragma once
// Scheduled functions: the typed rows of `_scheduled_jobs` and `_scheduled_job_args`, and a job's
// state.
//
// `_scheduled_jobs` row, stored fields (every optional one written as Null when it holds none):
//   component            String or Null (absent, Null and "" mean the root component)
//   udfPath              String, required; read canonicalized (".js", function "default")
//   udfArgs              Bytes or Null: arguments kept inline (older rows only)
//   argsId               String or Null: public id of the `_scheduled_job_args` row
//   state                Object, required: {"type": "pending" | "inProgress" | "success" |
//                        "failed" | "canceled", ...}; inProgress carries `request_id` and
//                        `execution_id`, failed carries `error`
//   nextTs, completedTs  Int64 or Null: nanoseconds since the Unix epoch
//   originalScheduledTs  Int64 or Null; absent or Null falls back to `nextTs`
//   attempts             Object or Null: {"systemErrors", "occErrors"}, each 0..=2^32-1; absent
//                        means zero counts
// `_scheduled_job_args` row: {"args": Bytes}, the JSON text of the argument array in the value
// JSON form.
//
// Read errors are plain errors (no error metadata): "missing field `{}`", "duplicate field `{}`",
// the value reader's kind and range errors, and the path, id and timestamp parsers' own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "sync_types/timestamp.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::scheduled_jobs {

// An execution id inside a stored state: written as the hyphenated lower-case text; read from a
// String holding any UUID text form or from Bytes of exactly 16 bytes.
struct StoredExecutionId {
  common::execution_context::ExecutionId id{common::execution_context::ExecutionId::Bytes{}};
  friend bool operator==(const StoredExecutionId&, const StoredExecutionId&) = default;
};

struct JobPending {
  friend bool operator==(const JobPending&, const JobPending&) = default;
};
struct JobInProgress {
  std::string request_id;
  StoredExecutionId execution_id;
  static constexpr std::string_view kRecordName = "variant SerializedScheduledJobState::InProgress";
  static constexpr auto record_fields() {
    return std::tuple(value::field("request_id", &JobInProgress::request_id),
                      value::field("execution_id", &JobInProgress::execution_id));
  }
  friend bool operator==(const JobInProgress&, const JobInProgress&) = default;
};
struct JobSuccess {
  friend bool operator==(const JobSuccess&, const JobSuccess&) = default;
};
struct JobFailed {
  std::string error;
  static constexpr std::string_view kRecordName = "variant SerializedScheduledJobState::Failed";
  static constexpr auto record_fields() {
    return std::tuple(value::field("error", &JobFailed::error));
  }
  friend bool operator==(const JobFailed&, const JobFailed&) = default;
};
struct JobCanceled {
  friend bool operator==(const JobCanceled&, const JobCanceled&) = default;
};

// A job's state. `Success`, `Failed` and `Canceled` are final; `Pending` and `InProgress` open.
// The typed and the stored form are one: the variants and fields above, tagged by "type".
struct ScheduledJobState
    : std::variant<JobPending, JobInProgress, JobSuccess, JobFailed, JobCanceled> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedScheduledJobState";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 5> kVariantNames{"pending", "inProgress", "success",
                                                                 "failed", "canceled"};

  static ScheduledJobState pending() { return JobPending{}; }
  static ScheduledJobState in_progress(common::execution_context::RequestId request_id,
                                       common::execution_context::ExecutionId execution_id) {
    return JobInProgress{request_id.as_str(), StoredExecutionId{execution_id}};
  }
  static ScheduledJobState success() { return JobSuccess{}; }
  static ScheduledJobState failed(std::string error) { return JobFailed{std::move(error)}; }
  static ScheduledJobState canceled() { return JobCanceled{}; }

  bool is_pending() const { return std::holds_alternative<JobPending>(*this); }
  bool is_in_progress() const { return std::holds_alternative<JobInProgress>(*this); }
  bool is_canceled() const { return std::holds_alternative<JobCanceled>(*this); }
  bool is_final() const { return !is_pending() && !is_in_progress(); }

  // The stored object ({"type": ..., the variant's fields}).
  value::QuorvaObject to_object() const;
  // For messages: Pending, InProgress { request_id: RequestId("..."), execution_id:
  // ExecutionId(...) }, Success, Failed("..."), Canceled.
  std::string debug_string() const;

  friend bool operator==(const ScheduledJobState& a, const ScheduledJobState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};
using SerializedScheduledJobState = ScheduledJobState;

struct ScheduledJobAttempts {
  uint32_t system_errors = 0;
  uint32_t occ_errors = 0;
  static constexpr std::string_view kRecordName = "ScheduledJobAttempts";
  static constexpr auto record_fields() {
    return std::tuple(value::field("systemErrors", &ScheduledJobAttempts::system_errors),
                      value::field("occErrors", &ScheduledJobAttempts::occ_errors));
  }
  friend bool operator==(const ScheduledJobAttempts&, const ScheduledJobAttempts&) = default;
};

// The stored form of a `_scheduled_jobs` row, field for field.
struct SerializedScheduledJob {
  std::optional<std::string> component;
  std::string udf_path;
  std::optional<value::ByteBuf> udf_args;
  std::optional<std::string> args_id;
  ScheduledJobState state;
  std::optional<int64_t> next_ts;
  std::optional<int64_t> completed_ts;
  std::optional<int64_t> original_scheduled_ts;
  std::optional<ScheduledJobAttempts> attempts;
  static constexpr std::string_view kRecordName = "SerializedScheduledJob";
  static constexpr auto record_fields() {
    using S = SerializedScheduledJob;
    return std::tuple(value::field("component", &S::component),
                      value::field("udfPath", &S::udf_path), value::field("udfArgs", &S::udf_args),
                      value::field("argsId", &S::args_id), value::field("state", &S::state),
                      value::field("nextTs", &S::next_ts),
                      value::field("completedTs", &S::completed_ts),
                      value::field("originalScheduledTs", &S::original_scheduled_ts),
                      value::field("attempts", &S::attempts));
  }
};

// The typed `_scheduled_jobs` row. Both it and `ScheduledJob` answer `matches_metadata`, with
// which the executor checks that a row it re-reads is still the job it holds.
struct ScheduledJobMetadata {
  common::components::CanonicalizedComponentFunctionPath path;
  std::optional<std::vector<uint8_t>> udf_args;
  std::optional<value::DeveloperDocumentId> args_id;
  ScheduledJobState state;
  std::optional<sync_types::Timestamp> next_ts;
  std::optional<sync_types::Timestamp> completed_ts;
  sync_types::Timestamp original_scheduled_ts;
  ScheduledJobAttempts attempts;

  using Serialized = SerializedScheduledJob;
  // Converts in field order, the first failure thrown: component, udfPath, argsId, state,
  // nextTs, completedTs (negative fails), originalScheduledTs ("Could not use next_ts as a
  // fallback for original_scheduled_ts" when it and nextTs are both absent).
  static ScheduledJobMetadata from_serialized(SerializedScheduledJob s);
  SerializedScheduledJob to_serialized() const;
  static ScheduledJobMetadata from_object(value::QuorvaObject object);
  value::QuorvaObject to_object() const;

  // Every field equal.
  bool matches_metadata(const ScheduledJobMetadata& row) const;
};

// A job with its arguments resolved (from the arguments row or the inline bytes).
struct ScheduledJob {
  common::components::CanonicalizedComponentFunctionPath path;
  // JSON text of the argument array.
  std::vector<uint8_t> udf_args_bytes;
  ScheduledJobState state;
  std::optional<sync_types::Timestamp> next_ts;
  std::optional<sync_types::Timestamp> completed_ts;
  sync_types::Timestamp original_scheduled_ts;
  ScheduledJobAttempts attempts;

  // The argument bytes parsed as JSON text (the JSON reader's error otherwise).
  json::Value udf_args() const;
  // Everything but the arguments equal.
  bool matches_metadata(const ScheduledJobMetadata& row) const;
};

struct SerializedScheduledJobArgs {
  value::ByteBuf args;
  static constexpr std::string_view kRecordName = "SerializedScheduledJobArgs";
  static constexpr auto record_fields() {
    return std::tuple(value::field("args", &SerializedScheduledJobArgs::args));
  }
};

// The typed `_scheduled_job_args` row.
struct ScheduledJobArgs {
  std::vector<uint8_t> args;

  // The JSON text (value JSON form) of the arguments.
  static ScheduledJobArgs from_array(const value::QuorvaArray& args);

  using Serialized = SerializedScheduledJobArgs;
  static ScheduledJobArgs from_serialized(SerializedScheduledJobArgs s) {
    return {std::move(s.args.bytes)};
  }
  value::QuorvaObject to_object() const;
};

}  // namespace quorva::model::scheduled_jobs

namespace quorva::value {
template <>
struct Serde<model::scheduled_jobs::StoredExecutionId> {
  static void serialize(const model::scheduled_jobs::StoredExecutionId& v, serde::Serializer& s);
  static model::scheduled_jobs::StoredExecutionId deserialize(serde::Deserializer& d);
};
}  // namespace quorva::value
