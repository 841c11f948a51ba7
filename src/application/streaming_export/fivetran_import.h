#pragma once
// The application's side of the Fivetran destination endpoints: preparing a synced table
// (its synchronization indexes, then the wait for its primary-key index), writing a batch of
// rows, and truncating the rows synced before an instant. Every table lives in the root
// component; each call runs on the caller's task and holds no lock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "application/application.h"
#include "common/schemas/database_schema.h"
#include "fivetran_destination/api_types.h"

namespace quorva::application::streaming_export {

// Adds the definition's database indexes (reserved descriptors allowed) as system indexes of
// its table (`add_system_indexes`), then waits, sleeping on the subscription of what each pass
// read, until "_fivetran_by_primary_key" has finished backfilling. BadRequest "MissingIndex"
// when the definition had no such index (the other indexes stay added). No time limit of its
// own.
runtime::Future<void> fivetran_create_table(const Application& app, Identity identity,
                                            common::schemas::TableDefinition definition);

// Applies the rows in order as `identity`. A row that reaches a transaction limit commits the
// transaction before it as "fivetran_write_page" and is applied again in a new one (a second
// failure ends the call, keeping the earlier pages); the last transaction is committed as
// "app_fivetran_import".
runtime::Future<void> apply_fivetran_operations(
    const Application& app, Identity identity,
    std::vector<fivetran_destination::BatchWriteRow> rows);

// Removes the rows of `table` synced before
// `delete_before`, or every row without it. A hard truncation without a bound clears the table
// (`Application::clear_tables`, audited with `request_metadata`); otherwise the rows are
// deleted or marked deleted through "_fivetran_by_synced" in passes committed as
// "app_fivetran_truncate", each pass going on after the last row the previous ones handled (so
// that a soft truncation, whose marked rows stay in the index's range, ends). A pass that
// reaches a limit before handling any row ends the call with that error. A table that does not
// exist is success.
runtime::Future<void> fivetran_truncate(
    const Application& app, Identity identity, value::TableName table,
    std::optional<std::chrono::system_clock::time_point> delete_before,
    fivetran_destination::DeleteType delete_type, RequestMetadata request_metadata);

}  // namespace quorva::application::streaming_export
