#pragma once
// The connector export endpoints under /api: the export connection test, the snapshot listing
// and the document deltas, each as GET (query string) and POST (JSON body) where both exist.
//
// Every handler demands `ViewData` of the caller before it reads anything. A GET reads its query
// string before the credentials, a POST its body after them.
//
// Client input that cannot be served is a 400, never a 500 (connectors retry a 500 for ever):
// a selection whose names do not convert is "InvalidSelection" ("Invalid selection: {error}"),
// a negative snapshot "SnapshotTooOld", a negative deltas cursor "InvalidDocumentDeltasCursor".
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/extract/extract.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/types/streaming_export/selection.h"
#include "database/streaming_export.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::streaming_export {

// The request's own members and, read from the others, its selection.
struct ListSnapshotArgs {
  std::optional<int64_t> snapshot;
  std::optional<std::string> cursor;
  std::optional<std::string> format;
  common::types::streaming_export::SelectionArg selection;

  static ListSnapshotArgs from_query(common::http::extract::QueryParams& params);
  static ListSnapshotArgs read(json::Reader& r, const json::PathStep& at);
};

struct DocumentDeltasArgs {
  std::optional<int64_t> cursor;
  std::optional<std::string> format;
  common::types::streaming_export::SelectionArg selection;

  static DocumentDeltasArgs from_query(common::http::extract::QueryParams& params);
  static DocumentDeltasArgs read(json::Reader& r, const json::PathStep& at);
};

// The body of POST /api/data_sync_cursor_from_deltas: {"cursor": i64, "selection"?: Selection},
// or the two values as an array.
struct DataSyncCursorFromDeltasArgs {
  int64_t cursor = 0;
  common::types::streaming_export::Selection selection;

  static DataSyncCursorFromDeltasArgs read(json::Reader& r, const json::PathStep& at);
};

// The body of POST /api/v1/data/sync: {"cursor"?: string | null, "selection"?: Selection}, or
// the two values as an array.
struct DataSyncArgs {
  std::optional<std::string> cursor;
  common::types::streaming_export::Selection selection;

  static DataSyncArgs read(json::Reader& r, const json::PathStep& at);
};

// The text of a listing cursor: {"tablet": tablet id text, "id": public id text}.
std::string write_list_snapshot_cursor(const value::ResolvedDocumentId& id);
// "InvalidListSnapshotCursor" for text that is not such an object or whose ids do not read.
value::ResolvedDocumentId read_list_snapshot_cursor(std::string_view text);

// Mounts the export routes on the admin API router (paths relative to /api). The routes share
// one cached listing iterator.
void add_routes(common::http::Router& router, const LocalAppState& state);

// The data sync routes (paths relative to /api/v1): POST /data/sync, GET /data/list_active_syncs
// and GET /data/sync/:sync_id.
RouteGroup platform_router(const LocalAppState& state);

}  // namespace quorva::local_backend::streaming_export
