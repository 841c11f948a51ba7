#pragma once
// The `_scheduled_functions` virtual table: how a `_scheduled_jobs` row is shown to functions.
//
// A `_scheduled_functions` id is the public id of the `_scheduled_jobs` row itself. The document
// keeps the row's id and creation time and carries {"name": the function path text (no
// component), "args": the decoded arguments, "scheduledTime": `originalScheduledTs` in
// milliseconds, "completedTime": `completedTs` in milliseconds (absent while none), "state": the
// stored state with its tag under "kind" instead of "type"}; never the arguments row, the attempt
// counters or `nextTs`. Clients older than `MIN_NPM_VERSION_SCHEDULED_JOBS_V1` cannot read it.
#include "base/semver/semver.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "errors/error_metadata.h"

namespace quorva::model::scheduled_jobs {

const semver::Version& MIN_NPM_VERSION_SCHEDULED_JOBS_V1();  // 1.6.1

// BadRequest "InvalidArgument": "Invalid scheduled function ID. The ID must be an ID on the
// '_scheduled_functions' table."
errors::ErrorMetadata invalid_scheduled_function_id();

// Stateless: one instance is shared by every transaction. Reads the job's arguments row through
// the getter (joining the caller's read set). Internal errors: "System document cannot be
// converted to a virtual document" (client too old), "Missing scheduled job args with id {}",
// "Missing udf args bytes for job {}"; the row reader's and the JSON reader's errors pass on.
class ScheduledJobsDocMapper final : public common::virtual_system_mapping::VirtualSystemDocMapper {
 public:
  runtime::Future<value::QuorvaObject> system_to_virtual_doc(
      common::virtual_system_mapping::GetDocument& tx,
      const common::virtual_system_mapping::VirtualSystemMapping& mapping,
      common::document::ResolvedDocument doc, const value::TableMapping& table_mapping,
      common::version::ClientVersion version) const override;
};

}  // namespace quorva::model::scheduled_jobs
