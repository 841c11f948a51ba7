#pragma once
// `ComponentDefinitionConfigModel`: writes the component definitions of the global
// `_component_definitions` table inside a transaction its caller lends it (and never commits).
//
// `apply_component_definitions_diff` makes the stored definitions equal to the evaluated
// definitions of a push: stored paths the push lacks are deleted first, then every evaluated
// definition is rewritten in place (same document, so its id stays) or created. For every kept
// definition it gathers what the component tree step later installs in each instance: the
// modules of its downloaded source package, the package itself and the analysis (a module
// without analysis outside "_deps" gets an empty one, with a warning), and its runtime settings.
#include <map>
#include <vector>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/components/component_definition_path.h"
#include "common/runtime/runtime.h"
#include "database/bootstrap_model/components.h"
#include "model/components/config/component_diff.h"
#include "model/components/types/evaluated_definition.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/types.h"
#include "value/id_v6.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::components {

// What a push brings for one kept definition.
struct NewModules {
  std::vector<model::config::ModuleConfig> modules;
  source_packages::SourcePackage source_package;
  modules::AnalyzeResults analyze_results;
};

struct DefinitionsDiff {
  std::map<common::components::ComponentDefinitionPath, ComponentDefinitionDiff> definition_diffs;
  std::map<value::DeveloperDocumentId, NewModules> modules_by_definition;
  std::map<value::DeveloperDocumentId, model::config::UdfConfig> udf_configs_by_definition;
};

class ComponentDefinitionConfigModel {
 public:
  explicit ComponentDefinitionConfigModel(database::Transaction& tx) : tx_(tx) {}

  // Inserts the definition (system or instance admin only) and gives its id.
  runtime::Future<value::DeveloperDocumentId> create_component_definition(
      common::components::ComponentDefinitionMetadata definition);
  // Replaces the document's value ("Replace on nonexistent document ID {}" when it is gone).
  runtime::Future<void> modify_component_definition(
      database::bootstrap_model::ParsedDefinitionPtr existing,
      common::components::ComponentDefinitionMetadata definition);
  runtime::Future<void> delete_component_definition(
      database::bootstrap_model::ParsedDefinitionPtr existing);

  // Fails with BadRequest "MissingSourcePackage" ("Missing source package for component") for an
  // evaluated definition without a source package, with "Missing downloaded source package for
  // component" without a downloaded one; deletions made before stay in the transaction.
  runtime::Future<DefinitionsDiff> apply_component_definitions_diff(
      EvaluatedComponentDefinitions evaluated,
      std::map<common::components::ComponentDefinitionPath, source_packages::SourcePackage>
          source_packages,
      std::map<common::components::ComponentDefinitionPath, source_packages::DownloadedPackage>
          downloaded);

 private:
  database::Transaction& tx_;
};

// The analysis and module list of one definition from its downloaded package.
std::pair<modules::AnalyzeResults, std::vector<model::config::ModuleConfig>> gather_modules(
    const modules::AnalyzeResults& functions, const source_packages::DownloadedPackage& package);

}  // namespace quorva::model::components
