#pragma once
// The rows of `_cron_job_logs`: one per finished (or skipped) cron run.
//
// Stored object, in the order the writer adds the fields:
//   name           String   the job's name
//   ts             Int64    the time the run was scheduled for (nanoseconds since the epoch)
//   udfPath        String   the function that ran
//   udfArgs        Bytes    the JSON text of the argument array
//   status         Object   {"type": "success", "result": <result>} | {"type": "err", "error"} |
//                           {"type": "canceled", "num_canceled": Int64}
//   logLines       Object   {"logLines": [String], "isTruncated": Boolean}
//   executionTime  Float64  seconds
// A result is {"type": "default", "value": <JSON text of the value as a String, or the pending
// value itself when it holds the commit-timestamp placeholder>} or {"type": "truncated",
// "truncated_log": String}. The dashboard reads these rows as stored, so names, tags and kinds
// are fixed.
//
// These rows are converted by hand, field by field, with messages of the form "Missing or invalid
// `{}` field for CronJobLog: {}" listing the fields not yet taken out. Errors carry no metadata;
// fields a reader does not name are ignored.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "model/cron_jobs/types.h"
#include "sync_types/serialized_args.h"
#include "sync_types/timestamp.h"
#include "sync_types/udf_path.h"
#include "value/pending_value.h"
#include "value/value.h"

namespace quorva::model::cron_jobs {

// The whole result value (complete, or holding the commit-timestamp placeholder).
struct CronResultDefault {
  value::PendingValue value;
  friend bool operator==(const CronResultDefault&, const CronResultDefault&) = default;
};
// The beginning of the result's text, when the whole is too long to keep.
struct CronResultTruncated {
  std::string truncated_log;
  friend bool operator==(const CronResultTruncated&, const CronResultTruncated&) = default;
};

struct CronJobResult : std::variant<CronResultDefault, CronResultTruncated> {
  using variant::variant;
  value::PendingValue to_pending() const;
  // A `default` String `value` is parsed as JSON text; a `value` of any other kind is the value.
  static CronJobResult from_object(const value::QuorvaObject& object);
  friend bool operator==(const CronJobResult& a, const CronJobResult& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct CronStatusSuccess {
  CronJobResult result;
  friend bool operator==(const CronStatusSuccess&, const CronStatusSuccess&) = default;
};
struct CronStatusErr {
  std::string error;
  friend bool operator==(const CronStatusErr&, const CronStatusErr&) = default;
};
// Scheduled runs that were not run because several were already in the past.
struct CronStatusCanceled {
  int64_t num_canceled = 0;
  friend bool operator==(const CronStatusCanceled&, const CronStatusCanceled&) = default;
};

struct CronJobStatus : std::variant<CronStatusSuccess, CronStatusErr, CronStatusCanceled> {
  using variant::variant;
  value::PendingValue to_pending() const;
  static CronJobStatus from_object(const value::QuorvaObject& object);
  friend bool operator==(const CronJobStatus& a, const CronJobStatus& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct CronJobLogLines {
  std::vector<std::string> log_lines;
  bool is_truncated = false;
  value::QuorvaObject to_object() const;
  static CronJobLogLines from_object(const value::QuorvaObject& object);
  friend bool operator==(const CronJobLogLines&, const CronJobLogLines&) = default;
};

struct CronJobLog {
  CronIdentifier name;
  sync_types::Timestamp ts;
  sync_types::CanonicalizedUdfPath udf_path;
  sync_types::SerializedArgs udf_args;
  CronJobStatus status;
  CronJobLogLines log_lines;
  double execution_time = 0;

  // The row to insert (pending when the result holds the placeholder).
  value::PendingValue to_pending() const;
  // Reads the stored document's object; the system fields are ignored.
  static CronJobLog from_object(value::QuorvaObject object);

  // Rows are read only from their whole object (`from_object`).
  struct Serialized {};
  [[noreturn]] static CronJobLog from_serialized(Serialized) {
    throw errors::Error("CronJobLog is read from its whole object");
  }
  friend bool operator==(const CronJobLog&, const CronJobLog&) = default;
};

}  // namespace quorva::model::cron_jobs
