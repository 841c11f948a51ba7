#pragma once
// The model of `_index` inside one transaction: listing, adding and dropping index records,
// resolving the index a query reads, and bringing a namespace's application indexes in line
// with a pushed schema (diff, prepare, apply).
//
// Every read goes through the transaction and is recorded there, so a concurrent change of the
// index set or the table mapping makes the transaction conflict at commit. Writes go through
// `SystemMetadataModel`; nothing is undone when a later step fails.
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "common/bootstrap_model/index_metadata.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "common/schemas/database_schema.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "value/document_id.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

using common::bootstrap_model::DeveloperIndexMetadata;
using common::bootstrap_model::TabletIndexMetadata;
using ParsedDeveloperIndex = common::document::ParsedDocument<DeveloperIndexMetadata>;
using ParsedTabletIndex = common::document::ParsedDocument<TabletIndexMetadata>;

// The most indexes one table may carry when an application index is added.
inline constexpr size_t kMaxIndexesPerTable = 64;

// System: a reserved descriptor, or an index on a system table. User (also called Application):
// every other index. An index whose table is not active belongs to neither.
enum class IndexCategory { System, User, Application = User };
bool index_category_belongs(IndexCategory category, const TabletIndexMetadata& index,
                            const value::TableMapping& mapping);

// Whether system tables (names starting with "_") can be read by name. Virtual tables are always
// readable.
enum class TableFilter { IncludePrivateSystemTables, ExcludePrivateSystemTables };

// Queryable: a database index `Enabled`, a text or vector index `SnapshottedAt`.
bool is_enabled(const common::bootstrap_model::IndexConfig& config) noexcept;
// The config with its staged flag set to `staged` (Backfilling and Backfilled states only; an
// enabled config comes back unchanged).
common::bootstrap_model::IndexConfig with_staged(common::bootstrap_model::IndexConfig config,
                                                 bool staged);

// The outcome of comparing one declared index with the existing records of its name.
struct IndexComparison {
  struct Added {
    DeveloperIndexMetadata index;
  };
  struct Identical {
    ParsedDeveloperIndex index;
  };
  struct Replaced {
    std::vector<ParsedDeveloperIndex> replaced;
    // Add: the declared definition; Keep: an existing record.
    std::variant<DeveloperIndexMetadata, ParsedDeveloperIndex> replacement;
  };
  struct Enabled {
    ParsedDeveloperIndex index;  // staged flag cleared
  };
  struct Disabled {
    ParsedDeveloperIndex index;  // staged flag set (an enabled record unchanged)
  };
  std::variant<Added, Identical, Replaced, Enabled, Disabled> v;
};

struct IndexDiff {
  std::vector<DeveloperIndexMetadata> added;
  std::vector<ParsedDeveloperIndex> identical;
  std::vector<ParsedDeveloperIndex> dropped;
  std::vector<ParsedDeveloperIndex> enabled;
  std::vector<ParsedDeveloperIndex> disabled;
};

class IndexModel {
 public:
  explicit IndexModel(Transaction& tx) : tx_(tx) {}

  // Records a read of the whole `by_id` index of `_index` (any index change then conflicts).
  // A mapping without `_index` fails with its error under "_index should exist".
  void take_indexes_dependency();

  // The records of `category` whose tables are in `ns`, on table names: enabled ones, then
  // pending ones, each in name order.
  std::vector<ParsedDeveloperIndex> get_indexes(const value::TableNamespace& ns,
                                                IndexCategory category);
  std::vector<ParsedDeveloperIndex> get_system_indexes(const value::TableNamespace& ns) {
    return get_indexes(ns, IndexCategory::System);
  }

  // `_add_index` for the system or an instance admin only (Forbidden "SystemIdentityRequired",
  // "Operation add_system_index not permitted", checked before anything is written). The
  // record is written exactly as given.
  runtime::Future<value::ResolvedDocumentId> add_system_index(value::TableNamespace ns,
                                                              DeveloperIndexMetadata index);
  // An index a developer declared: system or admin identity ("add_index"), not system-owned
  // ("Can't change system indexes"), at most 64 distinct names per table (TooManyIndexes).
  runtime::Future<value::ResolvedDocumentId> add_application_index(value::TableNamespace ns,
                                                                   DeveloperIndexMetadata index);
  // Creates the index's user table when missing, resolves the table in `ns` (the mapping's error
  // when it is not there) and inserts the record into `_index`. No checks of name or identity.
  runtime::Future<value::ResolvedDocumentId> _add_index(value::TableNamespace ns,
                                                        DeveloperIndexMetadata index);
  // Drops the system-category record of that name (nothing when there is none). The table must
  // be a system table.
  runtime::Future<void> drop_system_index(value::TableNamespace ns, common::types::IndexName name);
  runtime::Future<void> drop_index(value::ResolvedDocumentId index_id);

  // Where `name` points in `ns`: `Virtual` for a virtual table (the system index behind it;
  // "Could not find system index for virtual index {}"), `Missing` for a table the namespace lacks
  // or a system table the filter hides, else `Physical`. Records the table-mapping dependency.
  common::types::StableIndexName stable_index_name(const value::TableNamespace& ns,
                                                   const common::types::IndexName& name,
                                                   TableFilter filter);
  // The fields of an enabled database index. BadRequest "IndexNotFoundError" for `Missing`; the
  // registry's errors for an unknown, staged or backfilling index; BadRequest
  // "IndexNotADatabaseIndex" ("Index {} is not a database index") for a text or vector index.
  common::types::IndexedFields indexed_fields(const common::types::StableIndexName& stable,
                                              const common::types::IndexName& printable);

  // The enabled / pending record of a name in `ns` (none when the table does not exist).
  std::optional<ParsedTabletIndex> enabled_index_metadata(const value::TableNamespace& ns,
                                                          const common::types::IndexName& name);
  std::optional<ParsedTabletIndex> pending_index_metadata(const value::TableNamespace& ns,
                                                          const common::types::IndexName& name);
  std::optional<ParsedTabletIndex> pending_resolved_index_metadata(
      const common::types::TabletIndexName& name);
  // "Missing document for index id {}" when there is no such document.
  runtime::Future<ParsedTabletIndex> require_index_by_id(value::ResolvedDocumentId id);
  // "by_id index missing for {}" when the table has none.
  ParsedTabletIndex by_id_index_metadata(const value::TabletId& table);
  // Every tablet's `by_id` index, from all indexes of the registry; records the dependency on
  // the index metadata.
  std::map<value::TabletId, common::types::IndexId> by_id_indexes();
  // Text and vector records (all namespaces) whose tables hold at least one document.
  runtime::Future<std::vector<ParsedTabletIndex>> get_all_non_empty_search_indexes();
  // Whether the reserved index `descriptor` has finished backfilling on every table (global
  // namespace; a pending record wins over an enabled one). BadRequest "MissingIndex" when a
  // table lacks it.
  bool indexes_ready(const common::types::IndexDescriptor& descriptor,
                     const std::set<value::TableName>& tables);

  // ---- schema-driven updates ----

  static IndexComparison identical_or_replaced(ParsedDeveloperIndex existing,
                                               DeveloperIndexMetadata declared);
  IndexComparison compare_new_and_existing_indexes(const value::TableNamespace& ns,
                                                   const DeveloperIndexMetadata& declared);
  IndexDiff get_index_diff(const value::TableNamespace& ns,
                           const std::map<value::TableName, common::schemas::TableDefinition>& tables);
  IndexDiff get_full_index_diff(const value::TableNamespace& ns,
                                const common::schemas::DatabaseSchema* schema);
  // First phase of a push: drops the pending records no longer wanted, adds the new ones
  // (backfilling) and rewrites changed staged flags.
  runtime::Future<IndexDiff> prepare_new_and_mutated_indexes(
      value::TableNamespace ns, const common::schemas::DatabaseSchema* schema);
  // Second phase: drops the enabled records no longer wanted, enables the backfilled ones and
  // disables those now staged.
  runtime::Future<IndexDiff> apply(value::TableNamespace ns,
                                   const common::schemas::DatabaseSchema* schema);
  runtime::Future<void> enable_backfilled_indexes(std::vector<TabletIndexMetadata> indexes);
  runtime::Future<void> enable_index(TabletIndexMetadata index);
  runtime::Future<void> disable_index(ParsedDeveloperIndex index);

 private:
  runtime::Future<IndexDiff> commit_indexes_for_schema(value::TableNamespace ns,
                                                       const common::schemas::DatabaseSchema* schema);
  runtime::Future<void> write_config(const value::ResolvedDocumentId& id,
                                     const common::bootstrap_model::IndexConfig& config);
  std::vector<ParsedTabletIndex> all_indexes_on_table(const value::TabletId& table);

  Transaction& tx_;
};

// The record of an enabled database index on `fields` (no persistence index id).
common::bootstrap_model::IndexConfig enabled_database_index_config(
    common::types::IndexedFields fields);

}  // namespace quorva::database::bootstrap_model
