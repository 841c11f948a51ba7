#pragma once
// The admin endpoints that bring a file (CSV, JSON lines, a JSON array or a snapshot ZIP) into
// the deployment, all POST under /api in the command-line group's CORS policy, each demanding
// `ImportBackups`:
//   - import?format=&tableName=&componentPath=&mode= (body: the file): stored through the
//     parallel buffered upload, parsed by the import worker, confirmed at once (even when the
//     summary asks for confirmation) and answered {"numWritten"} once written; 400
//     "ImportFailed" with the worker's message when it fails (the record stays failed);
//   - import/start_upload: {"uploadToken"} of a client-driven upload;
//   - import/upload_part?uploadToken=&partNumber= (body: one part): the right is checked before
//     the body is read, and a part holds at most STORAGE_MAX_INTERMEDIATE_PART_SIZE bytes (413
//     "ImportPartTooLarge" for a larger declared length before reading, or once a longer body
//     passes it); answers the part token as a JSON string;
//   - import/finish_upload {"import": {format, tableName, componentPath, mode}, "uploadToken",
//     "partTokens"}: the parts joined in the tokens' order and an import recorded; {"importId"};
//   - perform_import {"importId"}, cancel_import {"importId"}: confirm or cancel; empty 200.
// Argument refusals: "ImportInvalidName" (a table name that does not parse, checked first),
// "InvalidName" (csv/jsonLines/jsonArray without a table, zip with one), "InvalidImport" (an id
// that does not decode), "BadQueryArgs"/"BadJsonBody" from the readers.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "local_backend/app_state.h"
#include "common/http/extract/extract.h"
#include "model/snapshot_imports/types.h"

namespace quorva::local_backend::snapshot_import {

// The four arguments of an import, from the query string or the finishing body's "import".
struct ImportQueryArgs {
  std::optional<std::string> table_name;
  std::optional<std::string> component_path;
  std::string format;  // "csv", "jsonLines", "jsonArray", "zip"
  model::snapshot_imports::ImportMode mode = model::snapshot_imports::ImportMode::RequireEmpty;
  static ImportQueryArgs from_query(common::http::extract::QueryParams& query);
  static ImportQueryArgs read(json::Reader& r, const json::PathStep& step);
};

struct ImportFinishUploadArgs {
  ImportQueryArgs import;
  std::string upload_token;
  std::vector<std::string> part_tokens;
  static ImportFinishUploadArgs read(json::Reader& r, const json::PathStep& step);
};

struct ImportIdArgs {
  std::string import_id;
  static ImportIdArgs read(json::Reader& r, const json::PathStep& step);
};

// The table name parsed first (400 "ImportInvalidName"), then the format's rule on it.
model::snapshot_imports::ImportFormat parse_format_arg(const std::optional<std::string>& table_name,
                                                       const std::string& format);

// The six routes, relative to /api.
void add_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::snapshot_import
