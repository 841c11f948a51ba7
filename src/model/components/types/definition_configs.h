#pragma once
// The pushed configuration of the app's own definition and of each component definition, as the
// push pipeline builds it from the pushed JSON, and the module listings a push uploads and
// evaluates.
//
// Pushed JSON forms (unknown members skipped, a member given twice "duplicate field `{}`", a
// missing required one "missing field `{}`", an optional one absent or null):
//   AppDefinitionConfigJson: "definition"? ModuleJson, "dependencies" [text], "schema"?
//     ModuleJson, "changedModules" [ModuleJson] (also named "functions": giving both is a
//     duplicate of "changedModules"), "unchangedModuleHashes" [ModuleHashJson] (empty when
//     absent), "udfServerVersion" text.
//   ComponentDefinitionConfigJson: "definitionPath" text, "definition" ModuleJson,
//     "dependencies" [text], "schema"? ModuleJson, "functions" [ModuleJson], "udfServerVersion"
//     text.
// Failures of a nested member carry its path below the step the reader was given.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/semver/semver.h"
#include "common/components/component_definition_path.h"
#include "model/config/module_config.h"
#include "value/record.h"

namespace quorva::model::components {

using ModuleRefs = std::vector<std::reference_wrapper<const config::ModuleConfig>>;

struct AppDefinitionConfigJson {
  std::optional<config::ModuleJson> definition;
  std::vector<std::string> dependencies;
  std::optional<config::ModuleJson> schema;
  std::vector<config::ModuleJson> changed_modules;
  std::vector<config::ModuleHashJson> unchanged_module_hashes;
  std::string udf_server_version;

  // Reads the value at the reader's position ("struct AppDefinitionConfigJson" when it is not an
  // object).
  static AppDefinitionConfigJson read(json::Reader& r, const json::PathStep& step);
};

struct ComponentDefinitionConfigJson {
  std::string definition_path;
  config::ModuleJson definition;
  std::vector<std::string> dependencies;
  std::optional<config::ModuleJson> schema;
  std::vector<config::ModuleJson> functions;
  std::string udf_server_version;

  static constexpr std::string_view kRecordName = "ComponentDefinitionConfigJson";
  static constexpr auto record_fields() {
    using S = ComponentDefinitionConfigJson;
    return std::tuple(value::field("definitionPath", &S::definition_path),
                      value::field("definition", &S::definition),
                      value::field("dependencies", &S::dependencies),
                      value::field("schema", &S::schema), value::field("functions", &S::functions),
                      value::field("udfServerVersion", &S::udf_server_version));
  }
  static ComponentDefinitionConfigJson read(json::Reader& r, const json::PathStep& step);
};

struct AppDefinitionConfig {
  std::optional<config::ModuleConfig> definition;
  std::set<common::components::ComponentDefinitionPath> dependencies;
  std::optional<config::ModuleConfig> schema;
  // The function modules sent in full.
  std::vector<config::ModuleConfig> functions;
  // The function modules sent by hash only, to be taken from the deployed package.
  std::vector<config::ModuleHashConfig> unchanged_module_hashes;
  semver::Version udf_server_version;

  // In order: the definition, the dependencies, the schema, the changed modules, the version,
  // the module hashes; the first failure is thrown unchanged.
  static AppDefinitionConfig try_from(AppDefinitionConfigJson json);

  // The definition module if any, the schema module if any, then `functions` in their order.
  // Refers to the modules; copies nothing.
  ModuleRefs all_modules(const std::vector<config::ModuleConfig>& functions) const;
};

struct ComponentDefinitionConfig {
  common::components::ComponentDefinitionPath definition_path;
  config::ModuleConfig definition;
  std::set<common::components::ComponentDefinitionPath> dependencies;
  std::optional<config::ModuleConfig> schema;
  std::vector<config::ModuleConfig> functions;
  semver::Version udf_server_version;

  // In order: the function modules, the refusal of a Node module (BadRequest
  // "NodeActionsNotSupported", naming the first), the definition path, the definition, the
  // dependencies, the schema, the version.
  static ComponentDefinitionConfig try_from(ComponentDefinitionConfigJson json);

  // The definition module, the schema module if any, then the function modules.
  ModuleRefs modules() const;
};

}  // namespace quorva::model::components
