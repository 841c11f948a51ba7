#pragma once
// The nine bootstrap system tables: the tables that describe the database itself and exist in
// the global namespace from the first start on. Their definitions, default numbers and indexes,
// the list a fresh database is created from, and the documents that creation writes.
//
// | table                         | number | own indexes                                    |
// |-------------------------------|--------|------------------------------------------------|
// | `_tables`                     | 513    | `by_name`: name                                |
// | `_index`                      | 514    | none                                           |
// | `_schemas`                    | 532    | `by_state`: state                              |
// | `_index_worker_metadata`      | 542    | `by_index_doc_id`: index_id                    |
// | `_component_definitions`      | 543    | none                                           |
// | `_components`                 | 544    | `by_parent_and_name`: parent, name             |
// | `_index_backfills`            | 548    | `by_index_id`: indexId, _creationTime          |
// | `_schema_validation_progress` | 549    | `by_schema_id`: schemaId, _creationTime        |
// | `_next_persistence_index_id`  | 554    | none                                           |
//
// The records of `_index_worker_metadata` and `_index_backfills` are not built yet: their
// definitions carry no record type and are left out of the erased list's document checks (see
// `bootstrap_system_tables`).
#include <functional>
#include <map>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "database/bootstrap_model/types.h"
#include "database/bootstrap_table_ids.h"
#include "database/snapshot_loader.h"
#include "database/system_query/system_table.h"
#include "value/document_id.h"
#include "value/table_mapping.h"

namespace quorva::database::bootstrap_model {

// Table numbers of system tables lie in [512, 10000): below are legacy tables, above user tables.
inline constexpr uint32_t kSystemTableNumberFloor = 512;
inline constexpr uint32_t kUserTableNumberFloor = 10000;

// Shared field paths (built once).
const value::FieldPath& NAME_FIELD_PATH();     // `_tables`.name
const value::FieldPath& SCHEMA_STATE_FIELD();  // `_schemas`.state
const value::FieldPath& PARENT_FIELD();        // `_components`.parent
const value::FieldPath& NAME_FIELD();          // `_components`.name
const value::FieldPath& SCHEMA_ID_FIELD();     // `_schema_validation_progress`.schemaId
const value::FieldPath& INDEX_DOC_ID_FIELD();  // `_index_worker_metadata`.index_id
const value::FieldPath& INDEX_ID_FIELD();      // `_index_backfills`.indexId

struct TablesTable;
struct IndexTable;
struct SchemasTable;
struct IndexWorkerMetadataTable;
struct ComponentDefinitionsTable;
struct ComponentsTable;
struct IndexBackfillTable;
struct SchemaValidationProgressTable;
struct NextPersistenceIndexIdTable;

// Shared index definitions (built once; `indexes()` hands out copies).
const SystemIndex<TablesTable>& TABLES_BY_NAME_INDEX();
const SystemIndex<SchemasTable>& SCHEMAS_STATE_INDEX();
const SystemIndex<ComponentsTable>& COMPONENTS_BY_PARENT_INDEX();
const SystemIndex<SchemaValidationProgressTable>& SCHEMA_VALIDATION_PROGRESS_BY_SCHEMA_ID();
const SystemIndex<IndexWorkerMetadataTable>& INDEX_DOC_ID_INDEX();
const SystemIndex<IndexBackfillTable>& INDEX_BACKFILLS_BY_INDEX_ID();

// A record type that no model reads yet: the table's documents are objects, checked as such.
struct UncheckedSystemRecord {
  value::QuorvaObject object;
  static UncheckedSystemRecord from_object(value::QuorvaObject o) { return {std::move(o)}; }
  struct Serialized {};
  static UncheckedSystemRecord from_serialized(Serialized) { return {}; }
};

struct TablesTable {
  using Metadata = common::bootstrap_model::TableMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<TablesTable>> indexes();
};
struct IndexTable {
  using Metadata = common::bootstrap_model::TabletIndexMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<IndexTable>> indexes() { return {}; }
};
struct SchemasTable {
  using Metadata = common::bootstrap_model::SchemaMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<SchemasTable>> indexes();
};
struct IndexWorkerMetadataTable {
  using Metadata = UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<SystemIndex<IndexWorkerMetadataTable>> indexes();
};
struct ComponentDefinitionsTable {
  using Metadata = common::components::ComponentDefinitionMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<ComponentDefinitionsTable>> indexes() { return {}; }
};
struct ComponentsTable {
  using Metadata = common::components::ComponentMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<ComponentsTable>> indexes();
};
struct IndexBackfillTable {
  using Metadata = UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<SystemIndex<IndexBackfillTable>> indexes();
};
struct SchemaValidationProgressTable {
  using Metadata = SchemaValidationProgressMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<SchemaValidationProgressTable>> indexes();
};
struct NextPersistenceIndexIdTable {
  using Metadata = NextPersistenceIndexIdMetadata;
  static value::TableName table_name();
  static std::vector<SystemIndex<NextPersistenceIndexIdTable>> indexes() { return {}; }
};

// The nine definitions, always in this order: `_tables`, `_index`, `_schemas`,
// `_index_backfills`, `_index_worker_metadata`, `_next_persistence_index_id`,
// `_component_definitions`, `_components`, `_schema_validation_progress`.
std::vector<ErasedSystemTablePtr> bootstrap_system_tables();

// Table name -> default number, the nine pairs above.
const std::map<value::TableName, value::TableNumber>& DEFAULT_BOOTSTRAP_TABLE_NUMBERS();

// Whether `name` is one of the nine.
bool is_bootstrap_system_table(const value::TableName& name);

// The tablets of `_tables` and `_index` in the global namespace of `mapping`. A mapping without
// them is a broken invariant: the process ends with "_tables should exist" / "_index should
// exist".
BootstrapTableIds bootstrap_table_ids(const value::TableMapping& mapping);

// The documents a fresh database starts with, in the order they are written: per bootstrap
// table (list order) its `_tables` row, its enabled `by_id` index, its enabled
// `by_creation_time` index (every table but `_index`) and one enabled index per own index;
// then the one `_next_persistence_index_id` row. With `allocate_persistence_index_ids` the
// index records get the persistence index ids 1, 2, 3... in creation order and the row holds
// the next one; without it they get none and the row holds 1.
//
// `next_internal_id` gives the internal ids (a table's tablet id is the internal id of its
// `_tables` row); creation times start at `first_creation_time` and increase by one step per
// document.
struct BootstrapDocuments {
  std::vector<common::document::ResolvedDocument> documents;
  // The resulting tables (all in the global namespace).
  value::TableMapping table_mapping;
  // The `by_id` indexes and tablets of `_tables` and `_index`, as the store keeps them.
  BootstrapGlobals globals;
};
BootstrapDocuments bootstrap_documents(const std::function<value::InternalId()>& next_internal_id,
                                       common::document::CreationTime first_creation_time,
                                       bool allocate_persistence_index_ids);

}  // namespace quorva::database::bootstrap_model
