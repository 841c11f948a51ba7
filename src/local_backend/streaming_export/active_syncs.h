#pragma once
// The active data syncs, read back from their progress rows: a paged listing, most recently
// updated first, and one sync by id. Both demand `ViewData`; a GET reads its query string or path
// before the credentials.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/openapi/openapi.h"
#include "common/http/extract/extract.h"
#include "common/http/router.h"
#include "local_backend/app_state.h"
#include "model/data_sync_progress/types.h"

namespace quorva::local_backend::streaming_export {

// The query string of the listing; other keys are ignored.
struct ListActiveSyncsArgs {
  static constexpr uint64_t kDefaultLimit = 50;
  static constexpr uint64_t kMaxLimit = 100;
  std::optional<uint64_t> limit;
  std::optional<std::string> cursor;  // the previous page's "nextCursor"

  static ListActiveSyncsArgs from_query(const common::http::extract::QueryParams& params);
};

// {"syncId", "lastUpdated", "status": {"type": "snapshotting" | "stale" | "upToDate", ...}}.
void write_active_data_sync(json::Writer& w,
                            const model::data_sync_progress::DataSyncProgressMetadata& row);

// The platform API's description of POST /data/sync, GET /data/list_active_syncs and
// GET /data/sync/{sync_id}, with every component schema they reference (data_sync_doc.cc).
openapi::Document data_sync_api_doc();

// Mounts GET /data/list_active_syncs and GET /data/sync/:sync_id (paths relative to /api/v1).
void add_active_sync_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::streaming_export
