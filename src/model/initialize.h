#pragma once
// Bringing the system tables of the registry (system_tables.h) into being: creating a missing table
// under its default number with all its indexes enabled, and reconciling the indexes of an
// existing one with its definition (missing ones added to be backfilled, undeclared ones dropped).
#include <map>

#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Database;
class Transaction;
}  // namespace quorva::database

namespace quorva::model {

// Server start-up, once, after the database is loaded: in one transaction as the system, creates
// `_next_persistence_index_id` (and its row) when missing, initialises every table of
// `app_system_tables()` in the global namespace (writing the first `_backend_state` and `_db` rows
// when it creates those tables) and the per-component tables in every component's namespace,
// commits with the write source "init_app_system_tables", then has the database keep
// `APP_TABLES_TO_LOAD_IN_MEMORY()` in memory. A store already in line commits no writes. The
// first failure ends the call and nothing is committed.
runtime::Future<void> initialize_application_system_tables(const database::Database& db);

// Initialises `table` in `ns` inside the caller's transaction (which must run as the system).
// True when this call created the table (its own indexes `Enabled`); false when it existed, after
// its indexes have been reconciled:
//  - a declared index missing from the table is added `Backfilling` from the transaction's begin
//    timestamp (retention not started, not staged);
//  - an existing index with other fields than declared fails with "{} has the wrong fields: {} !=
//    {}";
//  - a system index on the table that is not declared is dropped;
//  - a declared index breaking the creation-time rule of SYSTEM_INDEXES_WITHOUT_CREATION_TIME()
//    fails ("System index {} should end with _creationTime" / "System index {} correctly ends with
//    _creationTime. Doesn't need to be in SYSTEM_INDEXES_WITHOUT_CREATION_TIME list.");
//  - an index on the table that is not a database index fails with "system tables indexes must be
//    Database".
// Writes staged before a failure are not undone here.
runtime::Future<bool> initialize_application_system_table(
    database::Transaction& tx, const database::ErasedSystemTable& table, value::TableNamespace ns,
    const std::map<value::TableName, value::TableNumber>& default_table_numbers);

}  // namespace quorva::model
