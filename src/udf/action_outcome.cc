#include "udf/action_outcome.h"

#include "udf/returns_check.h"

namespace quorva::udf {

ValidatedActionOutcome ValidatedActionOutcome::make(
    ActionOutcome o, const model::modules::ReturnsValidator& returns,
    const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) {
  ValidatedActionOutcome v{std::move(o.path),          std::move(o.arguments),
                           std::move(o.identity),      o.unix_timestamp,
                           o.user_execution_time,      std::move(o.result),
                           std::move(o.syscall_trace), std::move(o.udf_server_version)};
  check_returned_value(v.result, returns, table_mapping, virtual_system_mapping, "Action", v.path);
  return v;
}

ValidatedActionOutcome ValidatedActionOutcome::from_error(
    errors::JsError error, common::components::CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::InertIdentity identity,
    runtime::Runtime& rt, std::optional<semver::Version> udf_server_version) {
  return ValidatedActionOutcome{std::move(path),     std::move(arguments),
                                std::move(identity), rt.unix_timestamp(),
                                std::nullopt,        ActionResult(std::move(error)),
                                SyscallTrace(),      std::move(udf_server_version)};
}

ValidatedActionOutcome ValidatedActionOutcome::from_system_error(
    common::components::CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::InertIdentity identity,
    runtime::UnixTimestamp unix_timestamp, const errors::Error& error) {
  return ValidatedActionOutcome{
      std::move(path), std::move(arguments), std::move(identity),
      unix_timestamp,  std::nullopt,         ActionResult(errors::JsError::from_error_ref(error)),
      SyscallTrace(),  std::nullopt};
}

}  // namespace quorva::udf
