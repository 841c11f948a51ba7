#pragma once
// The records of a staged push: the start-push request body and the typed project configuration
// the pipeline works on (`StartPushRequest`, `ProjectConfig`), the start-push answer that travels
// through the client to the finish step (`StartPushResponse` and its JSON form
// `SerializedStartPushResponse`), what finishing changed (`FinishPushDiff`), and the check of
// component environment variable declarations.
//
// StartPushRequest (the body of start_push, evaluate_push and evaluate_schema): "adminKey" text,
// "functions" text, "appDefinition" AppDefinitionConfigJson, "componentDefinitions" [...],
// "nodeDependencies" [NodeDependencyJson], "nodeVersion" text or null, "dryRun" and "forCodegen"
// booleans (false when absent; null refused). Unknown members are skipped; a failure names the
// member path ("appDefinition.changedModules[2]") below the top-level object.
//
// SerializedStartPushResponse, keys written in this order (maps in ascending key order):
//   "environmentVariables" {name: value}; "externalDepsId" id text or null;
//   "componentDefinitionPackages" {definition path: the `_source_packages` row in the internal
//   JSON form of values}; "appAuth" [auth info]; "analysis" {definition path: evaluated
//   definition}; "app" checked component; "schemaChange" schema change.
// Read with the same member rules ("externalDepsId" optional, the rest required), also as an
// array of the seven values; a map key given twice keeps its later value.
//
// SerializedFinishPushDiff: {"authDiff": {"added", "removed"}, "definitionDiffs": {path: {}},
// "componentDiffs": {path: component diff}}.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/auth/auth_info.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_path.h"
#include "common/env_vars/environment_variables.h"
#include "common/functions/http_action_route.h"
#include "model/auth/types.h"
#include "model/components/config/component_diff.h"
#include "model/components/config/schema_change.h"
#include "model/components/type_checking/checked_component.h"
#include "model/components/type_checking/json/checked_component_json.h"
#include "model/components/types/definition_configs.h"
#include "model/components/types/evaluated_definition.h"
#include "model/config/config_metadata.h"
#include "model/source_packages/types.h"
#include "value/record.h"

namespace quorva::application::deploy_config {

struct NodeDependencyJson {
  std::string name;
  std::string version;

  static constexpr std::string_view kRecordName = "NodeDependencyJson";
  static constexpr auto record_fields() {
    return std::tuple(value::field("name", &NodeDependencyJson::name),
                      value::field("version", &NodeDependencyJson::version));
  }
  friend bool operator==(const NodeDependencyJson&, const NodeDependencyJson&) = default;
};

// The typed configuration of one push.
struct ProjectConfig {
  // The functions folder; `auth_info` stays empty (the providers come from evaluation).
  model::config::ConfigMetadata config;
  model::components::AppDefinitionConfig app_definition;
  std::vector<model::components::ComponentDefinitionConfig> component_definitions;
  std::vector<common::functions::NodeDependency> node_dependencies;
  bool dry_run = false;
  bool for_codegen = false;
  std::optional<model::source_packages::NodeVersion> node_version;
};

struct StartPushRequest {
  std::string admin_key;
  std::string functions;
  model::components::AppDefinitionConfigJson app_definition;
  std::vector<model::components::ComponentDefinitionConfigJson> component_definitions;
  std::vector<NodeDependencyJson> node_dependencies;
  std::optional<std::string> node_version;
  bool dry_run = false;
  bool for_codegen = false;

  // The request body; failures are JSON data errors carrying their member path.
  static StartPushRequest read(json::Reader& r, const json::PathStep& step);

  // In order: the Node version ("Invalid node version: {}"; "18" refused with BadRequest
  // "NodeVersionNotSupported"), the app definition, each component definition, the
  // dependencies, the flags. The admin key is dropped. The first failure is thrown unchanged.
  ProjectConfig into_project_config() &&;
};

struct SerializedStartPushResponse;

// What the start step worked out and the finish step applies.
struct StartPushResponse {
  std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue> environment_variables;
  std::optional<model::source_packages::ExternalDepsPackageId> external_deps_id;
  // The app's package under the empty path.
  std::map<common::components::ComponentDefinitionPath, model::source_packages::SourcePackage>
      component_definition_packages;
  std::vector<common::auth::AuthInfo> app_auth;
  model::components::EvaluatedComponentDefinitions analysis;
  model::components::CheckedComponent app;
  model::components::SchemaChange schema_change;

  // Field by field in the order above, every entry re-validated (names, values, ids, paths,
  // package rows, providers, definitions, the tree, the schema change); the first failure is
  // thrown unchanged.
  static StartPushResponse try_from(SerializedStartPushResponse s);

  friend bool operator==(const StartPushResponse&, const StartPushResponse&) = default;
};

struct SerializedStartPushResponse {
  std::map<std::string, std::string> environment_variables;
  std::optional<std::string> external_deps_id;
  // Each value is a source package row in the internal JSON form of values.
  std::map<std::string, json::Value> component_definition_packages;
  std::vector<common::auth::SerializedAuthInfo> app_auth;
  std::map<std::string, model::components::SerializedEvaluatedComponentDefinition> analysis;
  model::components::SerializedCheckedComponent app;
  model::components::SerializedSchemaChange schema_change;

  // Any conversion that fails fails the whole answer with its error.
  static SerializedStartPushResponse from(const StartPushResponse& response);

  void write_json(json::Writer& w) const;
  std::string to_json_text() const;
  // The value at the reader's position; failures carry their path below `step`.
  static SerializedStartPushResponse read(json::Reader& r, const json::PathStep& step);
  static SerializedStartPushResponse from_json_text(std::string_view text);
};

// What finishing a push changed.
struct FinishPushDiff {
  model::auth::AuthDiff auth_diff;
  std::map<common::components::ComponentDefinitionPath, model::components::ComponentDefinitionDiff>
      definition_diffs;
  std::map<common::components::ComponentPath, model::components::ComponentDiff> component_diffs;

  friend bool operator==(const FinishPushDiff&, const FinishPushDiff&) = default;
};

struct SerializedFinishPushDiff {
  model::auth::AuthDiff auth_diff;
  std::map<std::string, model::components::ComponentDefinitionDiff> definition_diffs;
  std::map<std::string, model::components::SerializedComponentDiff> component_diffs;

  // Fails when a component diff has no serialized form.
  static SerializedFinishPushDiff try_from(const FinishPushDiff& diff);
  json::Value to_json() const;
  std::string to_json_text() const;
};

// Every declared environment variable of every definition (definition paths in order, names in
// order) must have a string-like validator; the first that has not fails with BadRequest
// "InvalidEnvVarDeclaration", naming the variable and "the app" or "component {path}".
void validate_env_var_declarations(const model::components::EvaluatedComponentDefinitions& defs);

}  // namespace quorva::application::deploy_config
