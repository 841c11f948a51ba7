#pragma once
// The connector import endpoints under /api/streaming_import: the active schema, clearing
// tables, the primary-key indexes of keyed streams and their readiness, and the import of a page
// of Airbyte records. Every handler reads the credentials, then the body, then demands
// `ImportBackups`; `replace_tables` refuses every request.
//
// The Fivetran destination's three routes (create table, batch writes, truncate) keep the same
// order and write only user tables of the root component.
//
// Table names pass through the connector name conversion (`ValidIdentifier<TableName>`): a valid
// name that is not reserved stays, any other becomes "source_" and its slug. Every table lives in
// the root component.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/airbyte_import/airbyte_import.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/router.h"
#include "common/schemas/schema_json.h"
#include "fivetran_destination/api_types.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend::streaming_import {

struct ClearTableArgs {
  std::vector<std::string> table_names;
  static ClearTableArgs read(json::Reader& r, const json::PathStep& at);
};

// Read and never used: this sync mode is refused.
struct ReplaceTableArgs {
  std::map<std::string, std::string> table_names;
  static ReplaceTableArgs read(json::Reader& r, const json::PathStep& at);
};

// Table name -> key paths (each a list of field names, outermost first), in name order.
struct AddIndexesArgs {
  std::map<std::string, std::vector<std::vector<std::string>>> indexes;
  static AddIndexesArgs read(json::Reader& r, const json::PathStep& at);
};

struct IndexesReadyArgs {
  std::set<std::string> tables;
  static IndexesReadyArgs read(json::Reader& r, const json::PathStep& at);
};

// {"tables": stream name -> {"primaryKey"?, "jsonSchema"}, "messages": [{"tableName", "data"}]},
// each stream and record also as the array of its values; every one read here, so that a
// malformed one is BadJsonBody naming its place.
struct AirbyteImportArgs {
  std::vector<std::pair<std::string, application::airbyte_import::AirbyteStream>> tables;
  std::vector<application::airbyte_import::AirbyteRecordMessage> messages;
  static AirbyteImportArgs read(json::Reader& r, const json::PathStep& at);
};

// ---- The Fivetran destination (fivetran.cc)

// {"tableDefinition": a table definition}; only its name and database indexes are used.
struct CreateTableArgs {
  common::schemas::TableDefinitionJson table_definition;
  static CreateTableArgs read(json::Reader& r, const json::PathStep& at);
};

// {"tableName", "deleteBefore"?: RFC 3339 date-time (any offset) or null, "deleteType"}.
struct TruncateTableArgs {
  std::string table_name;
  std::optional<std::chrono::system_clock::time_point> delete_before;
  fivetran_destination::DeleteType delete_type = fivetran_destination::DeleteType::HardDelete;
  static TruncateTableArgs read(json::Reader& r, const json::PathStep& at);
};

// [{"table", "operation", "row"}...], applied in that order. Each row in the JSON form of
// document values; a row that is no valid document object fails the whole body.
struct BatchWriteRows {
  std::vector<fivetran_destination::BatchWriteRow> rows;
  static BatchWriteRows read(json::Reader& r, const json::PathStep& at);
};

// A UTC instant as seconds since the Unix epoch (negative before it) and nanoseconds.
struct DateTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};

// An RFC 3339 date-time ("2026-01-02T03:04:05.5+01:00", "...Z") as its UTC instant, for every
// four-digit year; none for any other text.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// The instant on the system clock, which counts signed 64-bit nanoseconds; none outside what it
// holds (`kSystemTimeRange`).
std::optional<std::chrono::system_clock::time_point> to_system_time(DateTime t);
inline constexpr std::string_view kSystemTimeRange =
    "a date-time from 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z";

// The connector table-name conversion; a name that cannot be made valid is BadRequest
// "InvalidIdentifier".
value::TableName connector_table_name(std::string_view text);

void add_fivetran_routes(common::http::Router& router, const LocalAppState& state);

// Mounts the routes on the router nested at /api/streaming_import.
void add_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::streaming_import
