#pragma once
// The application's one list of its system tables: for each, its definition (name, own indexes,
// virtual table, document check), the number it is created with, the namespaces it is created in
// and whether the database keeps its indexes in memory; plus the system indexes allowed not to end
// with `_creationTime` and the mapping of the virtual tables functions see.
//
// Everything here is built once, on first use, and never changes; readers share it without
// locking. The definitions are stateless singletons handed out as shared references.
#include <map>
#include <set>
#include <vector>

#include "common/types/index_name.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/system_query/system_table.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::model {

// The 35 definitions: the 17 application tables (global namespace only), then
// `component_system_tables()`, then the bootstrap tables. A new list on every call.
std::vector<database::ErasedSystemTablePtr> app_system_tables();

// The nine definitions created in the global namespace and in every component's namespace:
// `_file_storage`, `_scheduled_jobs`, `_scheduled_job_args`, `_cron_jobs`, `_cron_job_logs`,
// `_cron_next_run`, `_modules`, `_udf_config`, `_source_packages`.
std::vector<database::ErasedSystemTablePtr> component_system_tables();

// Table name -> the number a system table is created with: the 35 system tables, and each virtual
// table with the number of the system table behind it (a virtual document's id is that of the
// system document it shows).
const std::map<value::TableName, value::TableNumber>& DEFAULT_TABLE_NUMBERS();

// The tables whose indexes the database keeps in memory once the system tables are initialised.
const std::set<value::TableName>& APP_TABLES_TO_LOAD_IN_MEMORY();

// The own system indexes whose fields do not end with `_creationTime`; every other own index
// must end with it.
const std::set<common::types::IndexName>& SYSTEM_INDEXES_WITHOUT_CREATION_TIME();

// The virtual tables functions see (`_storage`, `_scheduled_functions`) and the system tables
// behind them. Callers that need their own copy (a transaction's) copy it.
const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping();

}  // namespace quorva::model
