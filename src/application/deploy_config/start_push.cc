// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The first step of a staged push: evaluate what the push carries, record its schema change, and
// hand the client everything the finish step will need. Nothing of the new code is deployed here.
#include <set>
#include <utility>

#include "application/application.h"
#include "application/deploy_config/push_types.h"
#include "application/deploy_config/types.h"
#include "database/bootstrap_model/defaults.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/components/config/component_config.h"
#include "model/components/file_based_routing.h"

namespace quorva::application {

namespace mc = model::components;

runtime::Future<mc::SchemaChange> Application::handle_schema_change_in_start_push(
    const mc::CheckedComponent& app, const mc::EvaluatedComponentDefinitions& analysis,
    bool dry) const {
  auto body = [&app, &analysis, dry](database::Transaction& tx) -> runtime::Future<mc::SchemaChange> {
    co_return co_await mc::ComponentConfigModel(tx).start_component_schema_changes(app, analysis,
                                                                                   dry);
  };
  // The counts of this transaction are not function usage.
  std::shared_ptr<database::FunctionUsageTracker> usage;
  database::OccRetryResult<mc::SchemaChange> committed = co_await database_.execute_with_occ_retries(
      Identity::system(), std::move(usage), database::WriteSource::system("start_push"), body);
  co_return std::move(committed.value);
}

runtime::Future<std::pair<deploy_config::StartPushResponse, std::vector<model::config::ModuleConfig>>>
Application::start_push(deploy_config::ProjectConfig config) const {
  const bool dry = config.dry_run || config.for_codegen;
  EvaluatedPushContents contents = co_await evaluate_push_contents(std::move(config));

  mc::SchemaChange schema_change =
      co_await handle_schema_change_in_start_push(contents.app, contents.analysis, dry);
  if (dry) {
    // The committed step staged no index; the preview says what the push would stage. Its ids
    // are dropped: the answer names what was committed.
    mc::SchemaChange preview =
        co_await handle_schema_change_read_only(contents.app, contents.analysis);
    schema_change.index_diffs = std::move(preview.index_diffs);
  }

  std::set<value::TableName> schema_tables;
  schema_tables.insert(database::bootstrap_model::SchemasTable::table_name());
  co_await database_.load_indexes_into_memory(std::move(schema_tables));

  for (auto& [path, definition] : contents.analysis) {
    if (path.path().empty()) continue;
    if (!definition.definition.exports.empty()) {
      throw errors::Error("Condition failed: `definition.definition.exports.is_empty()`");
    }
    definition.definition.exports = mc::file_based_exports(definition.functions);
  }

  std::pair<deploy_config::StartPushResponse, std::vector<model::config::ModuleConfig>> out;
  deploy_config::StartPushResponse& response = out.first;
  response.environment_variables = std::move(contents.environment_variables);
  response.external_deps_id = std::move(contents.external_deps_id);
  response.component_definition_packages = std::move(contents.component_definition_packages);
  response.app_auth = std::move(contents.app_auth);
  response.analysis = std::move(contents.analysis);
  response.app = std::move(contents.app);
  response.schema_change = std::move(schema_change);
  out.second = std::move(contents.app_modules);
  co_return out;
}

}  // namespace quorva::application
