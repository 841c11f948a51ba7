#pragma once
// The connector import endpoints under /api/streaming_import: the active schema, clearing
// tables, the primary-key indexes of keyed streams and their readiness, and the import of a page
// of Airbyte records. Every handler reads the credentials, then the body, then demands
// `ImportBackups`; `replace_tables` refuses every request.
//
// Table names pass through the connector name conversion (`ValidIdentifier<TableName>`): a valid
// name that is not reserved stays, any other becomes "source_" and its slug. Every table lives in
// the root component.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/router.h"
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

// {"tables": stream name -> {"primaryKey"?, "jsonSchema"}, "messages": [{"tableName", "data"}]}.
struct AirbyteImportArgs {
  std::vector<std::pair<std::string, json::Value>> tables;
  std::vector<json::Value> messages;
  static AirbyteImportArgs read(json::Reader& r, const json::PathStep& at);
};

// Mounts the routes on the router nested at /api/streaming_import.
void add_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::streaming_import
