#pragma once
// The pushed configuration of the app's own definition and of each component definition, as the
// push pipeline builds it from the pushed JSON, and the module listings a push uploads and
// evaluates.
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/semver/semver.h"
#include "common/components/component_definition_path.h"
#include "model/config/module_config.h"

namespace quorva::model::components {

using ModuleRefs = std::vector<std::reference_wrapper<const config::ModuleConfig>>;

struct AppDefinitionConfig {
  std::optional<config::ModuleConfig> definition;
  std::set<common::components::ComponentDefinitionPath> dependencies;
  std::optional<config::ModuleConfig> schema;
  // The changed function modules (unchanged ones travel by hash only).
  std::vector<config::ModuleConfig> changed_modules;
  semver::Version udf_server_version;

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

  // The definition module, the schema module if any, then the function modules.
  ModuleRefs modules() const;
};

}  // namespace quorva::model::components
