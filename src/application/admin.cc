// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/admin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "application/application.h"
#include "application/metrics.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/system_metadata.h"
#include "model/environment_variables/environment_variables.h"
#include "errors/error_metadata.h"
#include "model/backend_state/backend_state.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/modules/module_model.h"
#include "model/components/config/component_config.h"
#include "common/component_refs/component_id_text.h"
#include "database/bootstrap_model/table.h"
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

void order_env_var_changes(std::vector<model::environment_variables::EnvVarChange>& changes) {
  using Change = model::environment_variables::EnvVarChange;
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    const auto* sa = std::get_if<Change::Set>(&a.change);
    const auto* sb = std::get_if<Change::Set>(&b.change);
    if ((sa == nullptr) != (sb == nullptr)) return sa == nullptr;  // unsets first
    if (sa == nullptr) return a.name() < b.name();
    if (sa->variable.name != sb->variable.name) return sa->variable.name < sb->variable.name;
    return sa->variable.value < sb->variable.value;
  });
}

runtime::Future<std::vector<DeploymentAuditLogEvent>> update_environment_variables(
    const Application& app, database::Transaction& tx,
    std::vector<model::environment_variables::EnvVarChange> changes) {
  using Change = model::environment_variables::EnvVarChange;
  namespace audit_events = model::deployment_audit_log::audit_events;
  namespace ev = common::env_vars;

  // The app definition; none yet counts as empty.
  std::optional<database::bootstrap_model::ParsedDefinitionPtr> definition =
      co_await database::bootstrap_model::BootstrapComponentsModel(tx).load_definition(
          common::components::ComponentDefinitionId::root());
  const common::components::ComponentDefinitionMetadata* app_definition =
      definition && *definition ? &(*definition)->value() : nullptr;

  const std::vector<std::string> unset = unset_env_var_names(changes);
  if (!unset.empty() && app_definition != nullptr) {
    const std::vector<std::string> required =
        intersect_names(unset, app_definition->required_env_var_names());
    if (!required.empty()) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "RequiredEnvironmentVariable",
          errors::ErrorText(fmt::format("Cannot delete required environment variables: {}. These "
                                        "are declared as required in the app definition.",
                                        fmt::join(required, ", ")))));
    }
  }
  std::map<ev::EnvVarName, ev::EnvVarValue> set_values;
  for (const Change& change : changes) {
    if (const auto* set = std::get_if<Change::Set>(&change.change)) {
      set_values.insert_or_assign(set->variable.name, set->variable.value);
    }
  }
  if (app_definition != nullptr) validate_env_var_values(set_values, app_definition->env_vars);

  model::environment_variables::EnvironmentVariablesModel vars(tx);
  std::vector<DeploymentAuditLogEvent> events;
  for (Change& change : changes) {
    const bool had_row = (co_await vars.delete_variable(change.name())).has_value();
    auto* set = std::get_if<Change::Set>(&change.change);
    if (set == nullptr) {
      if (had_row) {
        events.push_back({audit_events::DeleteEnvironmentVariable{change.name()}});
      }
      continue;
    }
    if (had_row) {
      events.push_back({audit_events::UpdateEnvironmentVariable{set->variable.name}});
    } else {
      events.push_back({audit_events::CreateEnvironmentVariable{set->variable.name}});
    }
    if (app.system_env_var_names().contains(set->variable.name)) {
      throw ev::env_var_name_forbidden(set->variable.name.as_str());
    }
    model::environment_variables::PersistedEnvironmentVariable row{set->variable};
    (void)co_await database::bootstrap_model::SystemMetadataModel(tx,
                                                                  value::TableNamespace::global())
        .insert(model::environment_variables::EnvironmentVariablesTable::table_name(),
                row.to_object());
  }

  const auto all = co_await vars.get_all();
  if (all.size() > static_cast<size_t>(common::knobs::ENV_VAR_LIMIT.get())) {
    throw ev::env_var_limit_met();
  }
  const uint64_t total = ev::env_var_total_size(all);
  if (total > static_cast<uint64_t>(common::knobs::ENV_VAR_TOTAL_SIZE_LIMIT.get())) {
    throw ev::env_var_total_size_limit_met(total);
  }
  co_await app.reevaluate_existing_auth_config(tx);
  co_return events;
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
  co_await application::set_user_stop_state(*this, std::move(identity), user_stop_state,
                                             RequestMetadata{});
}

runtime::Future<void> set_user_stop_state(const Application& app, Identity identity,
                                          common::types::UserStopState user_stop_state,
                                          RequestMetadata request_metadata) {
  database::Transaction tx = co_await app.begin(std::move(identity));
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
  database::WriteSource source = database::WriteSource::system("set_user_stop_state");
  (void)co_await app.commit_with_audit_log_events(std::move(tx), std::move(events),
                                                  std::move(request_metadata), std::move(source));
}

runtime::Future<void> unset_canonical_url(const Application& app, database::Transaction& tx,
                                          common::http::RequestDestination destination) {
  co_await model::canonical_urls::CanonicalUrlsModel(tx).unset_canonical_url(destination);
  co_await app.reevaluate_existing_auth_config(tx);
}

// ---- Deleting tables and components ------------------------------------------------------------

common::components::ComponentPath requested_component_path(
    database::Transaction& tx, const common::components::ComponentId& component) {
  std::optional<common::components::ComponentPath> path =
      tx.component_registry().get_component_path(component, tx.reads());
  if (!path) {
    throw errors::into_error(errors::ErrorMetadata::not_found(
        "ComponentNotFound",
        fmt::format("Component {} not found", common::components::debug_string(component))));
  }
  return std::move(*path);
}

runtime::Future<uint64_t> delete_tables(const Application& app, Identity identity,
                                        std::vector<value::TableName> names,
                                        common::components::ComponentId component,
                                        RequestMetadata request_metadata) {
  namespace audit_events = model::deployment_audit_log::audit_events;
  database::Transaction tx = co_await app.begin(std::move(identity));
  common::components::ComponentPath path = requested_component_path(tx, component);
  const value::TableNamespace ns = model::modules::component_namespace(component);
  database::bootstrap_model::TableModel tables(tx);
  uint64_t total = 0;
  for (const value::TableName& name : names) {
    if (name.is_system()) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "CannotDeleteSystemTable",
          fmt::format("cannot delete system table {}", name.to_string())));
    }
    total += co_await tables.must_count(ns, name);
    co_await tables.delete_active_table(ns, name);
  }
  std::vector<DeploymentAuditLogEvent> events{{audit_events::DeleteTables{
      common::components::serialize_to_string(component), std::move(path), std::move(names)}}};
  (void)co_await app.commit_with_audit_log_events(std::move(tx), std::move(events),
                                                  std::move(request_metadata),
                                                  database::WriteSource::system("delete_tables"));
  co_return total;
}

runtime::Future<void> delete_component(const Application& app, Identity identity,
                                       common::components::ComponentId component,
                                       RequestMetadata request_metadata) {
  namespace audit_events = model::deployment_audit_log::audit_events;
  database::Transaction tx = co_await app.begin(std::move(identity));
  std::optional<std::string> id_text = common::components::serialize_to_string(component);
  if (component.is_root()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request("CannotDeleteRootComponent",
                                                                "Cannot delete root component"));
  }
  common::components::ComponentPath path = requested_component_path(tx, component);
  co_await model::components::ComponentConfigModel(tx).delete_component(component);
  std::vector<DeploymentAuditLogEvent> events{
      {audit_events::DeleteComponent{std::move(id_text), std::move(path)}}};
  (void)co_await app.commit_with_audit_log_events(std::move(tx), std::move(events),
                                                  std::move(request_metadata),
                                                  database::WriteSource::system("delete_component"));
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
