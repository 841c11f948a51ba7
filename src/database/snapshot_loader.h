#pragma once
// Loading the database state at one timestamp from persistence: what `Database::load` starts
// from.
//
// The store keeps, as persistence globals, where the two tables everything else depends on live:
// the tablet and `by_id` index of `_tables` and of `_index` ("tables_by_id", "tables_table_id",
// "index_by_id", "index_table_id", each a JSON string of the id's text form). From there the
// loader reads `_tables` (the table registry), `_index` (the index registry), loads the enabled
// indexes of the bootstrap system tables into memory, and builds the schema and component
// registries from the in-memory `_schemas` and `_components` documents. Text and vector indexes
// start bootstrapping; table counts start absent.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bootstrap_model/table_metadata.h"
#include "common/document/parsed_document.h"
#include "common/persistence/persistence.h"
#include "common/persistence/repeatable.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "database/snapshot.h"
#include "database/table_registry.h"
#include "indexing/index_registry.h"
#include "value/table_mapping.h"

namespace quorva::database {

using ParsedTableDocument =
    common::document::ParsedDocument<common::bootstrap_model::TableMetadata>;

// Where `_tables` and `_index` live and the ids of their `by_id` indexes.
struct BootstrapGlobals {
  common::types::IndexId tables_by_id;
  value::TabletId tables_table_id;
  common::types::IndexId index_by_id;
  value::TabletId index_table_id;

  friend bool operator==(const BootstrapGlobals&, const BootstrapGlobals&) = default;
};

// The four globals, or none when the store holds none of them (a store never initialised).
// Errors: one or three of them missing ("persistence global {} is missing"); a value that is not a
// string of an id's text form ("persistence global {} is not an id: {}").
runtime::Future<std::optional<BootstrapGlobals>> read_bootstrap_globals(
    common::persistence::PersistenceReaderPtr reader);
// Stores the four globals (the database does so when it initialises a store).
runtime::Future<void> write_bootstrap_globals(common::persistence::Persistence& persistence,
                                              BootstrapGlobals globals);

// The table mapping and the table states of the `_tables` records: an `Active` table is active
// under its name and number, a `Hidden` or `Deleting` one is known only by its tablet. The
// tablet id of a table is the internal id of its record.
std::pair<value::TableMapping, TableRegistry::TabletStates> table_mapping_and_states(
    const std::vector<ParsedTableDocument>& tables);

// Checks that the two registries agree: every index belongs to a table the mapping knows, and
// every active table has an enabled `by_id` index. Errors: "Index {} belongs to unknown table
// {}", "Table {} has no enabled `by_id` index".
void verify_invariants(const TableRegistry& table_registry,
                       const indexing::IndexRegistry& index_registry);

// The database state at `ts` (at most the persistence's upper bound).
runtime::Future<Snapshot> load_snapshot(common::persistence::RepeatablePersistence persistence,
                                        RepeatableTimestamp ts, BootstrapGlobals globals);

}  // namespace quorva::database
