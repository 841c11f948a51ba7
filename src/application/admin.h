#pragma once
// The small computations behind the administrative endpoints: checking environment variable
// values against the validators a component definition declares, the lists an environment
// variable update works with, and the listing form of the configured log sinks.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/env_vars/environment_variables.h"
#include "model/environment_variables/types.h"
#include "model/log_sinks/log_sinks.h"
#include "model/log_sinks/types.h"
#include "common/http/request_destination.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "common/types/deployment.h"
#include "model/deployment_audit_log/events.h"
#include "model/deployment_audit_log/types.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::application {

class Application;

// Checks each variable, in name order, against the validator declared under its name. A name
// that is no identifier, or that has no declared validator, is not checked. The first mismatch
// throws BadRequest "InvalidEnvironmentVariable", "Environment variable {} does not match its
// declared validator: {}" (the name and the validator's error text).
void validate_env_var_values(
    const std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>& env_vars,
    const common::components::EnvVarValidatorMap& validators);

// The names of the changes that unset a variable, in the order of `changes`.
std::vector<std::string> unset_env_var_names(
    const std::vector<model::environment_variables::EnvVarChange>& changes);

// The names of `first` that also occur in `second` (exact comparison), in `first`'s order,
// repetitions kept.
std::vector<std::string> intersect_names(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second);

// Puts a change list in the order it is applied in: every unset before every set; unsets by
// name, sets by name and then value (byte order); equal changes keep their order.
void order_env_var_changes(std::vector<model::environment_variables::EnvVarChange>& changes);

// Applies `changes` (already ordered) in `tx` and gives the audit events of the effective ones,
// in order: unsetting a name the root definition requires fails with BadRequest
// "RequiredEnvironmentVariable" (a name that is also set counts too); the values set are checked
// against the root definition's validators ("InvalidEnvironmentVariable"; of one name set twice,
// the later value); a set of a built-in name fails with "EnvVarNameForbidden"; then the whole set
// must keep ENV_VAR_LIMIT ("EnvVarLimitMet") and ENV_VAR_TOTAL_SIZE_LIMIT
// ("EnvVarTotalSizeLimitMet"), exactly the limit passing; last the deployed auth config is
// evaluated again. Reads and writes only through `tx`; neither begins nor commits.
runtime::Future<std::vector<model::deployment_audit_log::DeploymentAuditLogEvent>>
update_environment_variables(const Application& app, database::Transaction& tx,
                             std::vector<model::environment_variables::EnvVarChange> changes);

// Pauses (Paused) or resumes (None) the deployment as `identity` in a transaction of its own:
// nothing is written when the state is already the wanted one; otherwise the state row is
// replaced and committed as "set_user_stop_state" with one `pause_deployment` or
// `unpause_deployment` event recording `request_metadata`.
runtime::Future<void> set_user_stop_state(
    const Application& app, common::identity::Identity identity,
    common::types::UserStopState user_stop_state,
    model::deployment_audit_log::RequestMetadata request_metadata);

// Removes the destination's canonical URL (when there is one) in `tx`, then evaluates the
// deployed auth config again. Neither begins nor commits.
runtime::Future<void> unset_canonical_url(const Application& app, database::Transaction& tx,
                                          common::http::RequestDestination destination);

// The path of a component that a request names; one the tree does not hold is NotFound
// "ComponentNotFound" ("Component {} not found").
common::components::ComponentPath requested_component_path(
    database::Transaction& tx, const common::components::ComponentId& component);

// Deletes the tables of `ns` named in `names`, in order, in one transaction for `identity`,
// committed as "delete_tables" with one `delete_tables` event listing the names as given. A
// system name fails the whole call (BadRequest "CannotDeleteSystemTable", "cannot delete system
// table {}"); a name no active table carries is skipped; the schemas of the namespace are
// enforced as `delete_active_table` does; the namespace's component must exist
// (`requested_component_path`). Gives the number of documents the tables held.
runtime::Future<uint64_t> delete_tables(const Application& app, common::identity::Identity identity,
                                        std::vector<value::TableName> names,
                                        common::components::ComponentId component,
                                        model::deployment_audit_log::RequestMetadata request_metadata);

// Deletes an unmounted component with its descendants and their tables, committed as
// "delete_component" with one `delete_component` event. An unknown component is
// "ComponentNotFound", the root BadRequest "CannotDeleteRootComponent".
runtime::Future<void> delete_component(const Application& app, common::identity::Identity identity,
                                       common::components::ComponentId component,
                                       model::deployment_audit_log::RequestMetadata request_metadata);

// One configured log sink as listed to clients.
struct LogSinkWithId {
  value::DeveloperDocumentId id;
  model::log_sinks::SinkState status;
  model::log_sinks::SinkConfig config;
  friend bool operator==(const LogSinkWithId&, const LogSinkWithId&) = default;
};

// Each stored row as listed, in the order of the rows.
std::vector<LogSinkWithId> log_sinks_with_ids(
    const std::vector<model::log_sinks::LogSinkDocPtr>& rows);

// A log stream id as its clients write it; BadRequest "InvalidLogStreamId", "The log stream id is
// invalid" for a text that is no document id.
value::DeveloperDocumentId parse_log_stream_id(std::string_view text);

// The reads of the log stream API, each in a transaction of `identity` that is dropped.
// Every `_log_sinks` row in id order, tombstoned ones included.
runtime::Future<std::vector<LogSinkWithId>> list_log_sinks(const Application& app,
                                                           common::identity::Identity identity);
// The live sink of the type, or none; two live sinks of it fail as an internal error ("Multiple
// sinks found of the same type: {}").
runtime::Future<std::optional<LogSinkWithId>> get_log_sink(const Application& app,
                                                           common::identity::Identity identity,
                                                           model::log_sinks::SinkType type);
// The sink by its id text: "InvalidLogStreamId", or NotFound "LogStreamDoesntExist" when it is
// missing or tombstoned.
runtime::Future<LogSinkWithId> must_get_log_sink_with_id(const Application& app,
                                                         common::identity::Identity identity,
                                                         std::string id);

}  // namespace quorva::application
