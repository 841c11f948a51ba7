// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Schema modules of a push: evaluating and checking them, the schema change a push would make,
// and the prediction of what a new schema costs the existing components.
//
// Nothing here writes: every transaction is begun with the system identity and dropped.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "application/application.h"
#include "application/deploy_config/index_state.h"
#include "application/deploy_config/types.h"
#include "application/schema_worker/schema_worker.h"
#include "base/log/log.h"
#include "common/document/resolved_document.h"
#include "common/errors/js_error.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/types/index_validation_error.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/index.h"
#include "database/table_summary/table_summary.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/components/config/component_config.h"

namespace quorva::application {

namespace {

namespace bm = database::bootstrap_model;
namespace cb = common::bootstrap_model;
namespace cc = common::components;
using common::schemas::DatabaseSchema;

// Definition path to the schema it pushes (none: the definition pushes no schema module).
using SchemaMap = std::map<cc::ComponentDefinitionPath, std::optional<DatabaseSchema>>;

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

value::TableNamespace namespace_of(const cc::ComponentId& id) {
  return id.is_root() ? value::TableNamespace::global() : value::TableNamespace::by_component(id);
}

// The components a prediction considers, in order: the root first, then every stored child.
struct ComponentToPredict {
  cc::ComponentId id;
  cc::ComponentPath path;
  cc::ComponentDefinitionPath definition_path;
};

runtime::Future<std::vector<ComponentToPredict>> components_to_predict(database::Transaction& tx) {
  bm::BootstrapComponentsModel components(tx);
  auto definitions = co_await components.load_all_definitions();
  std::map<value::DeveloperDocumentId, cc::ComponentDefinitionPath> definition_paths;
  for (const auto& [path, definition] : definitions) {
    definition_paths.emplace(definition->id().developer_id, path);
  }
  std::vector<ComponentToPredict> out;
  out.push_back(
      {cc::ComponentId::root(), cc::ComponentPath::root(), cc::ComponentDefinitionPath()});
  for (const bm::ParsedComponentPtr& component : co_await components.load_all_components()) {
    const cc::ComponentMetadata& metadata = component->value();
    if (std::holds_alternative<cc::ComponentType::App>(metadata.component_type.v)) continue;
    const cc::ComponentId id = model::components::child_component_id(component->id().developer_id);
    std::optional<cc::ComponentPath> path =
        tx.component_registry().get_component_path(id, tx.reads());
    if (!path) continue;
    auto definition = definition_paths.find(metadata.definition_id);
    if (definition == definition_paths.end()) {
      if (metadata.state == cc::ComponentState::Unmounted) continue;
      throw errors::Error(
          fmt::format("component {} references an unknown definition", path->to_string()));
    }
    out.push_back({id, std::move(*path), definition->second});
  }
  co_return out;
}

// The task body of the prediction: owns the transaction, the snapshot and the shapes.
runtime::Future<EvaluateSchemaPredictionResponse> predict_schemas(
    Application app, database::Transaction tx, database::DatabaseSnapshot snapshot,
    database::table_summary::TableShapesPtr shapes, SchemaMap schemas) {
  std::vector<ComponentToPredict> components = co_await components_to_predict(tx);
  EvaluateSchemaPredictionResponse out;
  std::set<cc::ComponentDefinitionPath> used;
  for (ComponentToPredict& component : components) {
    used.insert(component.definition_path);
    auto schema = schemas.find(component.definition_path);
    if (schema == schemas.end()) continue;
    ComponentSchemaPrediction prediction = co_await app.predict_component_schema(
        tx, component.id, component.definition_path, schema->second, shapes, snapshot.snapshot());
    out.component_schema_evaluations.insert_or_assign(std::move(component.path),
                                                      std::move(prediction));
  }
  for (const auto& [path, schema] : schemas) {
    if (!used.contains(path)) out.new_component_definitions.push_back(path);
  }
  co_return out;
}

}  // namespace

// ---- Index fields ----------------------------------------------------------------------------

common::types::IndexedFields Application::_validate_user_defined_index_fields(
    std::vector<value::FieldPath> fields) {
  namespace ive = common::types::index_validation_error;
  const value::FieldPath& creation_time = common::document::CREATION_TIME_FIELD_PATH();
  // `_creationTime` has its own message although it is also reserved: look for it everywhere
  // before looking at reserved names.
  if (std::find(fields.begin(), fields.end(), creation_time) != fields.end()) {
    throw ive::fields_contain_creation_time();
  }
  for (const value::FieldPath& field : fields) {
    for (const value::IdentifierFieldName& name : field.fields()) {
      if (name.is_system()) throw ive::field_name_reserved();
    }
  }
  fields.push_back(creation_time);
  return common::types::IndexedFields::try_from(std::move(fields));
}

// ---- Evaluation ------------------------------------------------------------------------------

runtime::Future<DatabaseSchema> Application::evaluate_schema(
    model::config::ModuleConfig schema) const {
  std::optional<errors::Error> failure;
  try {
    // The module's own randomness and clock, not the push's UdfConfig.
    std::array<uint8_t, 32> seed{};
    runtime_->rng()->fill_bytes(seed);
    std::optional<runtime::UnixTimestamp> now =
        runtime::UnixTimestamp::from_system_time(runtime_->system_time());
    if (!now) throw errors::Error("Failed to compute unix timestamp");
    DatabaseSchema evaluated =
        co_await runner_->evaluate_schema(schema.source.str(), schema.source_map, seed, *now);
    // The index is built on the checked fields, `_creationTime` last, so that documents with
    // equal values come in creation order.
    for (auto& [name, table] : evaluated.tables) {
      for (auto* indexes : {&table.indexes, &table.staged_db_indexes}) {
        for (auto& [descriptor, index] : *indexes) {
          index.fields = _validate_user_defined_index_fields(index.fields.fields());
        }
      }
    }
    evaluated.check_index_references();
    co_return evaluated;
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  throw errors::wrap_error_message(std::move(*failure), [](std::string message) {
    return fmt::format("Hit an error while evaluating your schema:\n{}", message);
  });
}

runtime::Future<DatabaseSchema> Application::evaluate_schema_or_user_error(
    model::config::ModuleConfig schema) const {
  std::optional<errors::Error> failure;
  try {
    co_return co_await evaluate_schema(std::move(schema));
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  if (const auto* js = failure->find<errors::JsError>()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request("InvalidSchema", js->to_string()));
  }
  throw std::move(*failure);
}

// ---- Schema change without writing -------------------------------------------------------------

runtime::Future<model::components::SchemaChange> Application::handle_schema_change_read_only(
    const model::components::CheckedComponent& app,
    const model::components::EvaluatedComponentDefinitions& evaluated_components) const {
  database::Transaction tx = co_await begin(Identity::system());
  model::components::ComponentConfigModel model(tx);
  // Dropped with `tx`: only the change it computed survives.
  co_return co_await model.start_component_schema_changes(app, evaluated_components);
}

// ---- Prediction --------------------------------------------------------------------------------

runtime::Future<ComponentSchemaPrediction> Application::predict_component_schema(
    database::Transaction& tx, common::components::ComponentId component_id,
    common::components::ComponentDefinitionPath definition_path,
    std::optional<DatabaseSchema> new_schema, database::table_summary::TableShapesPtr table_shapes,
    const database::Snapshot& snapshot) const {
  const value::TableNamespace ns = namespace_of(component_id);
  ComponentSchemaPrediction out;
  out.definition_path = std::move(definition_path);

  static const std::map<value::TableName, common::schemas::TableDefinition> kNoTables;
  bm::IndexDiff diff =
      bm::IndexModel(tx).get_index_diff(ns, new_schema ? new_schema->tables : kNoTables);
  auto predict = [&](const cb::DeveloperIndexMetadata& index, IndexChangePrediction change,
                     bool needs_backfill) {
    const uint64_t num_docs = snapshot.must_table_count(ns, index.name.table()).first;
    out.indexes.push_back(IndexPrediction{
        index.name, model::deployment_audit_log::DeveloperIndexConfig::from(index.config), num_docs,
        needs_backfill, change});
  };
  for (const auto& index : diff.added) predict(index, IndexChangePrediction::Added, true);
  for (const auto& index : diff.identical) {
    predict(index.value(), IndexChangePrediction::Identical, is_backfilling(index->config));
  }
  for (const auto& index : diff.enabled) {
    predict(index.value(), IndexChangePrediction::Enabled, is_backfilling(index->config));
  }
  for (const auto& index : diff.disabled)
    predict(index.value(), IndexChangePrediction::Disabled, false);
  for (const auto& index : diff.dropped)
    predict(index.value(), IndexChangePrediction::Dropped, false);

  if (new_schema) {
    out.schema_validation = new_schema->schema_validation;
    auto active = tx.get_schema_by_state(ns, cb::SchemaState::active());
    const value::NamespacedTableMapping mapping = tx.table_mapping().namespace_view(ns);
    auto outcomes = common::schema_shapes::table_validation_outcomes(
        *new_schema, active ? active->second.get() : nullptr, mapping, tx.virtual_system_mapping(),
        schema_worker::table_shape_provider(table_shapes, mapping, tx.begin_timestamp().ts()));
    for (auto& [table, outcome] : outcomes) {
      // With validation off nothing is checked: no tables to report.
      if (outcome == common::schema_shapes::TableValidationOutcome::NotValidated) continue;
      auto [count, size] = snapshot.must_table_count(ns, table);
      out.tables.push_back(TablePrediction{std::move(table), count, non_negative(size), outcome});
    }
  }
  co_return out;
}

runtime::Future<EvaluateSchemaPredictionResponse> Application::evaluate_schema_prediction_of(
    std::vector<std::pair<common::components::ComponentDefinitionPath,
                          std::optional<model::config::ModuleConfig>>>
        schema_modules) const {
  SchemaMap schemas;
  for (auto& [path, module] : schema_modules) {
    std::optional<DatabaseSchema> schema;
    if (module) schema = co_await evaluate_schema_or_user_error(std::move(*module));
    schemas.insert_or_assign(std::move(path), std::move(schema));
  }

  database::Transaction tx = co_await begin(Identity::system());
  const common::types::RepeatableTimestamp ts = tx.begin_timestamp();
  database::DatabaseSnapshot snapshot = database_.snapshot(ts);
  if (!snapshot.snapshot().table_summaries) {
    throw database::table_summary::table_summary_bootstrapping_error();
  }
  // The published shapes when they are at `ts`, else recomputed as of `ts`: counts, shapes and
  // index records then agree.
  database::table_summary::TableShapesPtr shapes = co_await table_shapes_at(ts);

  runtime::JoinHandle<EvaluateSchemaPredictionResponse> task =
      runtime::executor_spawn<EvaluateSchemaPredictionResponse>(
          runtime_->executor(), runtime::task_names::kEvaluateSchemaPrediction,
          predict_schemas(*this, std::move(tx), std::move(snapshot), std::move(shapes),
                          std::move(schemas)));
  co_return co_await task.join();
}

runtime::Future<EvaluateSchemaPredictionResponse> Application::evaluate_schema_prediction(
    deploy_config::ProjectConfig config) const {
  // The app's schema first, then each definition's in the order pushed.
  std::vector<std::pair<cc::ComponentDefinitionPath, std::optional<model::config::ModuleConfig>>>
      modules;
  modules.emplace_back(cc::ComponentDefinitionPath(), std::move(config.app_definition.schema));
  for (auto& definition : config.component_definitions) {
    modules.emplace_back(std::move(definition.definition_path), std::move(definition.schema));
  }
  co_return co_await evaluate_schema_prediction_of(std::move(modules));
}

}  // namespace quorva::application
