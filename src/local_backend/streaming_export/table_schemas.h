#pragma once
// The connector endpoints that describe the exported tables without reading their documents:
// GET /api/get_table_column_names (each component's active user tables with their column names)
// and GET /api/json_schemas (a JSON Schema per table in a chosen value format).
//
// Both demand `ViewData` and answer from one snapshot and the table shapes at exactly its
// timestamp.
#include <optional>
#include <string>

#include "common/http/extract/extract.h"
#include "common/http/router.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend::streaming_export {

// The query string of GET /api/json_schemas; other keys are ignored.
struct JsonSchemaArgs {
  bool delta_schema = false;
  std::optional<std::string> format;
  bool by_component = false;

  static JsonSchemaArgs from_query(const common::http::extract::QueryParams& params);
};

// Mounts both routes on the admin API router (paths relative to /api).
void add_table_schema_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::streaming_export
