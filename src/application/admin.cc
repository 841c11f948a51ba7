// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "application/application.h"
#include "application/metrics.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_metadata.h"
#include "model/backend_state/backend_state.h"
#include "sync_types/identifier.h"

namespace quorva::application {

// ---- Environment variables and listings ---------------------------------------------------------

void validate_env_var_values(
    const std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>& env_vars,
    const common::components::EnvVarValidatorMap& validators) {
  for (const auto& [name, value] : env_vars) {
    std::optional<sync_types::Identifier> identifier;
    try {
      identifier.emplace(sync_types::Identifier::from_str(name.as_str()));
    } catch (const errors::Error&) {
      // No validator can be declared under a name that is no identifier.
      continue;
    }
    auto declared = validators.find(*identifier);
    if (declared == validators.end()) continue;
    try {
      common::components::check_provided_value(declared->second, value.as_str());
    } catch (const errors::Error& e) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "InvalidEnvironmentVariable",
          errors::ErrorText(
              fmt::format("Environment variable {} does not match its declared validator: {}",
                          name.as_str(), e.display()))));
    }
  }
}

std::vector<std::string> unset_env_var_names(
    const std::vector<model::environment_variables::EnvVarChange>& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes) {
    if (const auto* unset =
            std::get_if<model::environment_variables::EnvVarChange::Unset>(&change.change)) {
      names.push_back(unset->name.as_str());
    }
  }
  return names;
}

std::vector<std::string> intersect_names(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second) {
  std::vector<std::string> out;
  for (const std::string& name : first) {
    if (std::find(second.begin(), second.end(), name) != second.end()) out.push_back(name);
  }
  return out;
}

std::vector<LogSinkWithId> log_sinks_with_ids(
    const std::vector<model::log_sinks::LogSinkDocPtr>& rows) {
  std::vector<LogSinkWithId> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(LogSinkWithId{row->id().developer_id, row->value().status, row->value().config});
  }
  return out;
}

// ---- Pausing and resuming -----------------------------------------------------------------------

runtime::Future<void> Application::set_user_stop_state(
    Identity identity, common::types::UserStopState user_stop_state) const {
  database::Transaction tx = co_await begin(std::move(identity));
  auto row = co_await model::backend_state::BackendStateModel(tx).get_backend_state();
  if (row->value().user == user_stop_state) co_return;

  model::backend_state::PersistedBackendState state = row->value();
  state.user = user_stop_state;
  value::QuorvaObject object = state.to_object();
  const value::ResolvedDocumentId row_id = row->id();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(row_id, std::move(object));

  namespace audit_events = model::deployment_audit_log::audit_events;
  std::vector<DeploymentAuditLogEvent> events{
      user_stop_state == common::types::UserStopState::Paused
          ? DeploymentAuditLogEvent{audit_events::PauseDeployment{}}
          : DeploymentAuditLogEvent{audit_events::UnpauseDeployment{}}};
  RequestMetadata no_request;
  database::WriteSource source = database::WriteSource::system("set_user_stop_state");
  (void)co_await commit_with_audit_log_events(std::move(tx), std::move(events),
                                              std::move(no_request), std::move(source));
}

// ---- Table shapes -------------------------------------------------------------------------------

runtime::Future<database::table_summary::TableShapesPtr> Application::table_shapes_at(
    common::types::RepeatableTimestamp ts) const {
  database::table_summary::TableShapesPtr published = database_.table_shapes();
  if (published == nullptr || published->ts() == ts.ts()) co_return published;
  // Catching up reads persistence: time it as a bootstrap of the table summaries.
  quorva::metrics::StatusTimer timer = metrics::table_summary_bootstrap_timer();
  database::table_summary::TableShapesPtr shapes = co_await database_.table_shapes_at(ts);
  timer.finish();
  co_return shapes;
}

}  // namespace quorva::application
