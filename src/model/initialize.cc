#include "model/initialize.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/bootstrap_model/index_config.h"
#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/bootstrap_model/types.h"
#include "database/database.h"
#include "database/system_tables.h"
#include "database/transaction.h"
#include "migrations_model/database_globals.h"
#include "model/backend_state/backend_state.h"
#include "model/backend_state/types.h"
#include "model/system_tables.h"

namespace quorva::model {

namespace {

using common::bootstrap_model::DatabaseIndexBackfillState;
using common::bootstrap_model::DatabaseIndexSpec;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::DeveloperIndexMetadata;
using common::bootstrap_model::IndexConfig;
using common::types::IndexedFields;
using common::types::IndexName;
using common::types::TabletIndexName;

DeveloperIndexMetadata system_index(IndexName name, IndexedFields fields,
                                    DatabaseIndexState state) {
  return DeveloperIndexMetadata{
      std::move(name), IndexConfig{IndexConfig::Database{DatabaseIndexSpec{std::move(fields)},
                                                         std::move(state), std::nullopt}}};
}

bool ends_with_creation_time(const IndexedFields& fields) {
  return !fields.is_empty() &&
         fields[fields.len() - 1] == common::document::CREATION_TIME_FIELD_PATH();
}

// A declared own index ends with `_creationTime` exactly when it is not on the exempt list.
void check_creation_time_rule(const database::ErasedSystemIndex& index) {
  const bool exempt = SYSTEM_INDEXES_WITHOUT_CREATION_TIME().contains(index.name);
  const bool ends = ends_with_creation_time(index.fields);
  if (exempt && ends) {
    throw errors::Error(
        fmt::format("System index {} correctly ends with _creationTime. Doesn't need to be in "
                    "SYSTEM_INDEXES_WITHOUT_CREATION_TIME list.",
                    index.name.to_string()));
  }
  if (!exempt && !ends) {
    throw errors::Error(
        fmt::format("System index {} should end with _creationTime", index.name.to_string()));
  }
}

// The indexes of `tablet` other than `by_id` and `by_creation_time`, by name on the tablet; a
// pending record replaces the enabled one of the same name.
std::map<TabletIndexName, IndexedFields> existing_indexes(database::Transaction& tx,
                                                          const value::TabletId& tablet) {
  std::map<TabletIndexName, IndexedFields> existing;
  for (const auto& doc : tx.index().index_registry().all_indexes()) {
    const auto& index = doc->value();
    if (!(index.name.table() == tablet) || index.name.is_by_id_or_creation_time()) continue;
    const auto* db = std::get_if<IndexConfig::Database>(&index.config.v);
    if (db == nullptr) throw errors::Error("system tables indexes must be Database");
    existing.insert_or_assign(index.name, db->spec.fields);
  }
  return existing;
}

runtime::Future<void> reconcile_indexes(database::Transaction& tx,
                                        const database::ErasedSystemTable& table,
                                        value::TableNamespace ns, value::TableName name) {
  tx.take_table_mapping_dep();
  const value::TabletId tablet = tx.table_mapping().namespace_view(ns).id(name).tablet_id;
  database::bootstrap_model::IndexModel(tx).take_indexes_dependency();
  const std::map<TabletIndexName, IndexedFields> existing = existing_indexes(tx, tablet);

  const std::vector<database::ErasedSystemIndex> declared = table.indexes();
  std::set<IndexName> declared_names;
  for (const auto& index : declared) {
    check_creation_time_rule(index);
    declared_names.insert(index.name);
    TabletIndexName on_tablet = TabletIndexName::create(tablet, index.name.descriptor());
    auto found = existing.find(on_tablet);
    if (found != existing.end()) {
      if (!(found->second == index.fields)) {
        throw errors::Error(fmt::format("{} has the wrong fields: {} != {}", index.name.to_string(),
                                        found->second.to_text(), index.fields.to_text()));
      }
      continue;
    }
    DatabaseIndexBackfillState backfill;
    backfill.index_created_lower_bound = tx.begin_timestamp().ts();
    backfill.retention_started = false;
    backfill.staged = false;
    DeveloperIndexMetadata metadata =
        system_index(index.name, index.fields, DatabaseIndexState::backfilling(backfill));
    (void)co_await database::bootstrap_model::IndexModel(tx).add_system_index(ns,
                                                                              std::move(metadata));
  }

  for (const auto& entry : existing) {
    IndexName on_table = IndexName::create(name, entry.first.descriptor());
    if (declared_names.contains(on_table)) continue;
    co_await database::bootstrap_model::IndexModel(tx).drop_system_index(ns, std::move(on_table));
  }
}

}  // namespace

runtime::Future<bool> initialize_application_system_table(
    database::Transaction& tx, const database::ErasedSystemTable& table, value::TableNamespace ns,
    const std::map<value::TableName, value::TableNumber>& default_table_numbers) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::initialize::initialize_application_system_table");
  value::TableName name = table.table_name();
  std::optional<value::TableNumber> number;
  if (auto it = default_table_numbers.find(name); it != default_table_numbers.end()) {
    number = it->second;
  }
  database::bootstrap_model::DefaultSystemTableModels models;
  const bool created = co_await database::create_system_table(tx, models, ns, name, number);
  if (created) {
    for (auto& index : table.indexes()) {
      DeveloperIndexMetadata metadata = system_index(std::move(index.name), std::move(index.fields),
                                                     DatabaseIndexState::enabled());
      (void)co_await database::bootstrap_model::IndexModel(tx).add_system_index(
          ns, std::move(metadata));
    }
    co_return true;
  }
  co_await reconcile_indexes(tx, table, std::move(ns), std::move(name));
  co_return false;
}

runtime::Future<void> initialize_application_system_tables(const database::Database& db) {
  namespace bm = database::bootstrap_model;
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::initialize::initialize_application_system_tables");
  database::Transaction tx = co_await db.begin_system();
  const value::TableNamespace global = value::TableNamespace::global();
  const auto& defaults = DEFAULT_TABLE_NUMBERS();

  // The persistence index id counter comes first: index records written below may need ids.
  const value::TableName counter = bm::NextPersistenceIndexIdTable::table_name();
  {
    bm::DefaultSystemTableModels models;
    const bool created =
        co_await database::create_system_table(tx, models, global, counter, defaults.at(counter));
    if (created) {
      bm::NextPersistenceIndexIdMetadata row{common::types::PersistenceIndexId::try_from(1)};
      (void)co_await bm::SystemMetadataModel(tx, global).insert(counter, row.to_object());
    }
  }

  for (const auto& table : app_system_tables()) {
    const value::TableName name = table->table_name();
    if (name == counter) continue;
    const bool created = co_await initialize_application_system_table(tx, *table, global, defaults);
    if (!created) continue;
    if (name == backend_state::BackendStateTable::table_name()) {
      value::QuorvaObject running = backend_state::PersistedBackendState{}.to_object();
      (void)co_await bm::SystemMetadataModel(tx, global).insert(name, std::move(running));
    } else if (name == migrations_model::DatabaseGlobalsTable::table_name()) {
      co_await migrations_model::DatabaseGlobalsModel(tx).initialize();
    }
  }

  const auto components = tx.component_registry().all_component_paths(tx.reads());
  const std::vector<database::ErasedSystemTablePtr> per_component = component_system_tables();
  for (const auto& entry : components) {
    if (entry.first.is_root()) continue;
    const value::TableNamespace ns = value::TableNamespace::by_component(entry.first);
    for (const auto& table : per_component) {
      (void)co_await initialize_application_system_table(tx, *table, ns, defaults);
    }
  }

  const char* source = "init_app_system_tables";
  (void)co_await db.commit_with_write_source(std::move(tx), source);
  std::set<value::TableName> in_memory = APP_TABLES_TO_LOAD_IN_MEMORY();
  co_await db.load_indexes_into_memory(std::move(in_memory));
}

}  // namespace quorva::model
