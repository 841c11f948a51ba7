#include "model/scheduled_jobs/virtual_table.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>

#include "base/json/json.h"
#include "common/document/creation_time.h"
#include "common/document/parsed_document.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "model/scheduled_jobs/types.h"
#include "value/value_json.h"

namespace quorva::model::scheduled_jobs {

const semver::Version& MIN_NPM_VERSION_SCHEDULED_JOBS_V1() {
  static const semver::Version v{1, 6, 1, {}, {}};
  return v;
}

errors::ErrorMetadata invalid_scheduled_function_id() {
  return errors::ErrorMetadata::bad_request(
      "InvalidArgument",
      "Invalid scheduled function ID. The ID must be an ID on the '_scheduled_functions' table.");
}

namespace {

// Versions that are not semantic versions are taken as current.
bool older_than(const common::version::ClientVersion& version, const semver::Version& threshold) {
  const semver::Version* v = version.version.semver();
  return v != nullptr && semver::cmp_precedence(*v, threshold) < 0;
}

value::FieldName name(std::string_view text) { return value::FieldName::from_str(text); }

}  // namespace

runtime::Future<value::QuorvaObject> ScheduledJobsDocMapper::system_to_virtual_doc(
    common::virtual_system_mapping::GetDocument& tx,
    const common::virtual_system_mapping::VirtualSystemMapping& /*mapping*/,
    common::document::ResolvedDocument doc, const value::TableMapping& table_mapping,
    common::version::ClientVersion version) const {
  const value::TabletId tablet = doc.id().tablet_id;
  if (table_mapping.tablet_name(tablet) == ScheduledJobsTable::table_name() &&
      older_than(version, MIN_NPM_VERSION_SCHEDULED_JOBS_V1())) {
    throw errors::Error("System document cannot be converted to a virtual document");
  }
  const value::DeveloperDocumentId id = doc.developer_id();
  const common::document::CreationTime creation_time = doc.creation_time();
  ScheduledJobMetadata job =
      common::document::parse_document<ScheduledJobMetadata>(std::move(doc)).into_value();
  const value::TableNamespace ns = table_mapping.tablet_namespace(tablet);

  std::vector<uint8_t> bytes;
  if (job.args_id) {
    const value::TabletId args_tablet =
        table_mapping.namespace_view(ns).id(ScheduledJobArgsTable::table_name()).tablet_id;
    std::optional<common::document::ResolvedDocument> args_doc =
        co_await tx.get_document(value::ResolvedDocumentId{args_tablet, *job.args_id});
    if (!args_doc) {
      throw errors::Error(
          fmt::format("Missing scheduled job args with id {}", job.args_id->encode()));
    }
    bytes =
        common::document::parse_document<ScheduledJobArgs>(std::move(*args_doc)).into_value().args;
  } else if (job.udf_args) {
    bytes = std::move(*job.udf_args);
  } else {
    throw errors::Error(fmt::format("Missing udf args bytes for job {}", id.encode()));
  }
  value::QuorvaArray args = value::array_from_internal_json(
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));

  value::FieldMap state = job.state.to_object().into_map();
  auto tag = state.extract(name("type"));
  if (tag.empty()) throw errors::Error("Missing `type` field in ScheduledJobState");
  state.emplace(name("kind"), std::move(tag.mapped()));

  value::FieldMap fields;
  fields.emplace(name("name"), value::QuorvaValue::string(job.path.udf_path.to_string()));
  fields.emplace(name("args"), value::QuorvaValue(std::move(args)));
  fields.emplace(name("state"), value::QuorvaValue::object(std::move(state)));
  fields.emplace(
      name("scheduledTime"),
      value::QuorvaValue::float64(common::document::timestamp_to_ms(job.original_scheduled_ts)));
  if (job.completed_ts) {
    fields.emplace(
        name("completedTime"),
        value::QuorvaValue::float64(common::document::timestamp_to_ms(*job.completed_ts)));
  }
  // Building the object applies the value limits before the system fields join it.
  fields = value::QuorvaObject::try_from(std::move(fields)).into_map();
  fields.emplace(name("_id"), value::QuorvaValue::string(id.encode()));
  fields.emplace(name("_creationTime"), value::QuorvaValue::float64(creation_time.value()));
  co_return value::QuorvaObject::try_from(std::move(fields));
}

}  // namespace quorva::model::scheduled_jobs
