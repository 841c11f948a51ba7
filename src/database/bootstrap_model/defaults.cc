#include "database/bootstrap_model/defaults.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "database/bootstrap_model/index.h"
#include "database/system_query/system_table.h"

namespace quorva::database::bootstrap_model {

using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TableState;
using common::bootstrap_model::TabletIndexMetadata;

namespace {

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

value::FieldPath builtin_path(std::string_view text, std::string_view failure) {
  try {
    return value::FieldPath::from_str(text);
  } catch (const errors::Error&) {
    fatal(failure);
  }
}

value::TableName builtin_table(std::string_view name) {
  try {
    return value::TableName::from_str(name);
  } catch (const errors::Error& e) {
    fatal(fmt::format("Invalid built-in table name {}: {}", name, e.chain()));
  }
}

}  // namespace

const value::FieldPath& NAME_FIELD_PATH() {
  static const value::FieldPath p = builtin_path("name", "Invalid built-in field");
  return p;
}
const value::FieldPath& SCHEMA_STATE_FIELD() {
  static const value::FieldPath p = builtin_path("state", "invalid state field");
  return p;
}
const value::FieldPath& PARENT_FIELD() {
  static const value::FieldPath p = builtin_path("parent", "Invalid built-in field");
  return p;
}
const value::FieldPath& NAME_FIELD() {
  static const value::FieldPath p = builtin_path("name", "Invalid built-in field");
  return p;
}
const value::FieldPath& SCHEMA_ID_FIELD() {
  static const value::FieldPath p = builtin_path("schemaId", "invalid schemaId field");
  return p;
}
const value::FieldPath& INDEX_DOC_ID_FIELD() {
  static const value::FieldPath p = builtin_path("index_id", "Invalid built-in field");
  return p;
}
const value::FieldPath& INDEX_ID_FIELD() {
  static const value::FieldPath p = builtin_path("indexId", "Invalid built-in field");
  return p;
}

const SystemIndex<TablesTable>& TABLES_BY_NAME_INDEX() {
  static const auto i = SystemIndex<TablesTable>::builtin("by_name", {NAME_FIELD_PATH()});
  return i;
}
const SystemIndex<SchemasTable>& SCHEMAS_STATE_INDEX() {
  static const auto i = SystemIndex<SchemasTable>::builtin("by_state", {SCHEMA_STATE_FIELD()});
  return i;
}
const SystemIndex<ComponentsTable>& COMPONENTS_BY_PARENT_INDEX() {
  static const auto i =
      SystemIndex<ComponentsTable>::builtin("by_parent_and_name", {PARENT_FIELD(), NAME_FIELD()});
  return i;
}
const SystemIndex<SchemaValidationProgressTable>& SCHEMA_VALIDATION_PROGRESS_BY_SCHEMA_ID() {
  static const auto i = SystemIndex<SchemaValidationProgressTable>::builtin(
      "by_schema_id", {SCHEMA_ID_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return i;
}
const SystemIndex<IndexWorkerMetadataTable>& INDEX_DOC_ID_INDEX() {
  static const auto i =
      SystemIndex<IndexWorkerMetadataTable>::builtin("by_index_doc_id", {INDEX_DOC_ID_FIELD()});
  return i;
}
const SystemIndex<IndexBackfillTable>& INDEX_BACKFILLS_BY_INDEX_ID() {
  static const auto i = SystemIndex<IndexBackfillTable>::builtin(
      "by_index_id", {INDEX_ID_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return i;
}

#define QUORVA_TABLE_NAME(Type, text)                      \
  value::TableName Type::table_name() {                    \
    static const value::TableName n = builtin_table(text); \
    return n;                                              \
  }
QUORVA_TABLE_NAME(TablesTable, "_tables")
QUORVA_TABLE_NAME(IndexTable, "_index")
QUORVA_TABLE_NAME(SchemasTable, "_schemas")
QUORVA_TABLE_NAME(IndexWorkerMetadataTable, "_index_worker_metadata")
QUORVA_TABLE_NAME(ComponentDefinitionsTable, "_component_definitions")
QUORVA_TABLE_NAME(ComponentsTable, "_components")
QUORVA_TABLE_NAME(IndexBackfillTable, "_index_backfills")
QUORVA_TABLE_NAME(SchemaValidationProgressTable, "_schema_validation_progress")
QUORVA_TABLE_NAME(NextPersistenceIndexIdTable, "_next_persistence_index_id")
#undef QUORVA_TABLE_NAME

std::vector<SystemIndex<TablesTable>> TablesTable::indexes() { return {TABLES_BY_NAME_INDEX()}; }
std::vector<SystemIndex<SchemasTable>> SchemasTable::indexes() { return {SCHEMAS_STATE_INDEX()}; }
std::vector<SystemIndex<IndexWorkerMetadataTable>> IndexWorkerMetadataTable::indexes() {
  return {INDEX_DOC_ID_INDEX()};
}
std::vector<SystemIndex<ComponentsTable>> ComponentsTable::indexes() {
  return {COMPONENTS_BY_PARENT_INDEX()};
}
std::vector<SystemIndex<IndexBackfillTable>> IndexBackfillTable::indexes() {
  return {INDEX_BACKFILLS_BY_INDEX_ID()};
}
std::vector<SystemIndex<SchemaValidationProgressTable>> SchemaValidationProgressTable::indexes() {
  return {SCHEMA_VALIDATION_PROGRESS_BY_SCHEMA_ID()};
}

std::vector<ErasedSystemTablePtr> bootstrap_system_tables() {
  return {
      erased_system_table<TablesTable>(),
      erased_system_table<IndexTable>(),
      erased_system_table<SchemasTable>(),
      erased_system_table<IndexBackfillTable>(),
      erased_system_table<IndexWorkerMetadataTable>(),
      erased_system_table<NextPersistenceIndexIdTable>(),
      erased_system_table<ComponentDefinitionsTable>(),
      erased_system_table<ComponentsTable>(),
      erased_system_table<SchemaValidationProgressTable>(),
  };
}

const std::map<value::TableName, value::TableNumber>& DEFAULT_BOOTSTRAP_TABLE_NUMBERS() {
  static const std::map<value::TableName, value::TableNumber> numbers = [] {
    std::map<value::TableName, value::TableNumber> m;
    auto add = [&](value::TableName name, uint32_t number) {
      m.emplace(std::move(name), value::TableNumber::try_from(number));
    };
    add(TablesTable::table_name(), 513);
    add(IndexTable::table_name(), 514);
    add(SchemasTable::table_name(), 532);
    add(IndexWorkerMetadataTable::table_name(), 542);
    add(ComponentDefinitionsTable::table_name(), 543);
    add(ComponentsTable::table_name(), 544);
    add(IndexBackfillTable::table_name(), 548);
    add(SchemaValidationProgressTable::table_name(), 549);
    add(NextPersistenceIndexIdTable::table_name(), 554);
    return m;
  }();
  return numbers;
}

bool is_bootstrap_system_table(const value::TableName& name) {
  return DEFAULT_BOOTSTRAP_TABLE_NUMBERS().contains(name);
}

BootstrapTableIds bootstrap_table_ids(const value::TableMapping& mapping) {
  const value::NamespacedTableMapping global =
      mapping.namespace_view(value::TableNamespace::global());
  std::optional<value::TabletIdAndTableNumber> tables =
      global.id_and_number_if_exists(TablesTable::table_name());
  if (!tables) fatal("_tables should exist");
  std::optional<value::TabletIdAndTableNumber> index =
      global.id_and_number_if_exists(IndexTable::table_name());
  if (!index) fatal("_index should exist");
  return BootstrapTableIds{*tables, index->tablet_id};
}

BootstrapDocuments bootstrap_documents(const std::function<value::InternalId()>& next_internal_id,
                                       common::document::CreationTime first_creation_time,
                                       bool allocate_persistence_index_ids) {
  using common::document::ResolvedDocument;
  BootstrapDocuments out;
  common::document::CreationTime creation_time = first_creation_time;
  const value::TableNamespace global = value::TableNamespace::global();
  const auto& numbers = DEFAULT_BOOTSTRAP_TABLE_NUMBERS();
  const std::vector<ErasedSystemTablePtr> tables = bootstrap_system_tables();

  // `_tables` and `_index` must be known before any row of them is written: their tablets are
  // the internal ids of their own `_tables` rows, drawn first.
  std::vector<value::TabletIdAndTableNumber> ids;
  for (const auto& table : tables) {
    value::TableName name = table->table_name();
    value::TabletId tablet{next_internal_id().bytes()};
    value::TableNumber number = numbers.at(name);
    ids.push_back({tablet, number});
    out.table_mapping.insert(tablet, global, number, name);
  }
  const value::TabletIdAndTableNumber tables_id = ids[0];
  const value::TabletIdAndTableNumber index_id = ids[1];

  uint32_t next_persistence_id = 1;
  auto index_config = [&](common::types::IndexedFields fields) {
    common::bootstrap_model::IndexConfig config = enabled_database_index_config(std::move(fields));
    if (allocate_persistence_index_ids) {
      if (next_persistence_id == std::numeric_limits<uint32_t>::max()) {
        fatal("bootstrap persistence index IDs cannot exhaust u32");
      }
      std::get<common::bootstrap_model::IndexConfig::Database>(config.v).persistence_index_id =
          common::types::PersistenceIndexId::try_from(next_persistence_id++);
    }
    return config;
  };
  auto push = [&](const value::TabletIdAndTableNumber& table, value::InternalId internal_id,
                  value::QuorvaObject object) {
    value::ResolvedDocumentId id{table.tablet_id,
                                 value::DeveloperDocumentId(table.table_number, internal_id)};
    out.documents.push_back(ResolvedDocument::make(id, creation_time, std::move(object)));
    (void)creation_time.increment();
  };

  for (size_t i = 0; i < tables.size(); ++i) {
    const auto& table = tables[i];
    const value::TabletIdAndTableNumber& id = ids[i];
    TableMetadata metadata{table->table_name(), id.table_number, TableState::Active, global};
    push(tables_id, value::InternalId(id.tablet_id.bytes), metadata.to_object());

    auto add_index = [&](std::string_view descriptor, common::types::IndexedFields fields) {
      TabletIndexMetadata index{
          system_index_name(id.tablet_id, IndexDescriptor::try_from(descriptor)),
          index_config(std::move(fields))};
      value::InternalId doc = next_internal_id();
      push(index_id, doc, index.to_object());
      return doc;
    };
    value::InternalId by_id_doc = add_index("by_id", common::types::IndexedFields());
    if (i == 0) {
      out.globals.tables_by_id = common::types::IndexId(by_id_doc);
      out.globals.tables_table_id = id.tablet_id;
    } else if (i == 1) {
      out.globals.index_by_id = common::types::IndexId(by_id_doc);
      out.globals.index_table_id = id.tablet_id;
    }
    if (id.tablet_id != index_id.tablet_id) {
      add_index("by_creation_time", common::types::IndexedFields::creation_time());
    }
    for (ErasedSystemIndex& own : table->indexes()) {
      add_index(own.name.descriptor().as_str(), std::move(own.fields));
    }
  }

  const value::TabletIdAndTableNumber& counter = ids[5];
  NextPersistenceIndexIdMetadata row{
      common::types::PersistenceIndexId::try_from(next_persistence_id)};
  push(counter, next_internal_id(), row.to_object());
  return out;
}

}  // namespace quorva::database::bootstrap_model
