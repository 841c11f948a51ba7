#pragma once
// The application's side of the streaming import endpoints: the primary-key indexes a keyed
// connector stream needs, and the writing of a page of connector records.
#include <map>

#include "application/airbyte_import/airbyte_import.h"
#include "application/application.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "database/transaction.h"

namespace quorva::application::streaming_export {

// The descriptor of the index a keyed stream's records are found by.
inline constexpr std::string_view kAirbytePrimaryKeyIndex = "_by_airbyte_primary_key";

using AirbyteStreams = std::map<value::TableName, airbyte_import::ValidatedAirbyteStream>;

// Adds every index (reserved descriptors allowed) as a backfilling database index on its fields
// then `_creationTime`, in one transaction as `identity` committed as "add_system_indexes". An
// index of that name that is already a database index on the same fields is left alone; any
// other one is replaced. Fields are checked as a developer's index fields; a table that does
// not exist fails the whole call ("TableDoesNotExist"), adding nothing. The system and instance
// admins only ("SystemIdentityRequired").
runtime::Future<void> add_system_indexes(const Application& app, common::identity::Identity identity,
                                         std::map<common::types::IndexName, common::types::IndexedFields> indexes);

// Writes one record in `tx`: appended when its stream has no key; otherwise found by its key
// through the table's primary-key index and deleted (when flagged) or replaced, or inserted when
// nothing matches. "MissingStream" for a table without a stream, "MissingPrimaryKeyValue" for a
// record without a key field.
runtime::Future<void> process_record(database::Transaction& tx, const AirbyteStreams& streams,
                                     const airbyte_import::AirbyteRecord& record);

// Writes the records in order as `identity`. A transaction that fills up is committed as
// "airbyte_write_page" and the record is tried again in a new one (a second failure ends the
// call, keeping the earlier pages); the last transaction is committed as
// "app_private_import_airbyte".
runtime::Future<void> import_airbyte_records(const Application& app, common::identity::Identity identity,
                                             std::vector<airbyte_import::AirbyteRecord> records,
                                             AirbyteStreams streams);

}  // namespace quorva::application::streaming_export
