#pragma once
// The admin endpoints of snapshot exports, under /api/export. The handlers only write `_exports`
// rows (the export worker builds the archive) and stream finished archives back:
//   - POST request/zip?includeStorage=&component= (`CreateBackups`): a requested row for the
//     component (the root when absent), expiring 14 days after the transaction's begin time,
//     committed "request_export" with one audit event; empty 200. 400 "ExportInProgress" while
//     another export is requested or in progress; a `component` that is no id or names no
//     component is an internal error (nothing written). The new row's id is not returned.
//   - POST zip/{id}/token (`DownloadBackups`): {"token"}, a download token for the `id` text as
//     given (neither parsed nor looked up), valid 300 s.
//   - GET zip/{id}?token= (`DownloadBackups` without a token; none with a valid one): the
//     archive of a completed export, `id` being the row's id or else its snapshot timestamp in
//     decimal nanoseconds ("+" allowed). Streamed from export storage with Content-Length,
//     Content-Disposition "attachment; filename=snapshot_{instance}_{start_ts}.zip" and
//     Cache-Control "private, max-age=2592000", no Content-Type; no transaction is held while it
//     streams. Refusals: 403 "InvalidExportDownloadToken" / "ExportDownloadTokenExpired", 400
//     "BadSnapshotId", 404 "ExportNotFound" (no row; or its object is gone), 400
//     "ExportNotComplete".
//   - POST set_expiration/{snapshot_id} (`DeleteBackups`), JSON {"expirationTsNs": u64}: the
//     completed export's expiration set as given (no bounds), committed "set_export_expiration".
//   - POST cancel/{snapshot_id} (`ImportBackups`): a requested or running export canceled at the
//     transaction's begin time, committed "cancel_export"; the worker then abandons it.
// Bad ids, unknown rows and wrong states of the last two are internal errors (500).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend::snapshot_export {

// How long a requested export is kept once it completes, counted from the request.
inline constexpr uint64_t kDefaultExportExpirationNs = 1209600000000000ULL;  // 14 days
// The lifetime of a download token.
inline constexpr int64_t kExportDownloadTokenSecs = 300;
inline constexpr std::string_view kDownloadCacheControl = "private, max-age=2592000";

struct SetExportExpirationRequest {
  uint64_t expiration_ts_ns = 0;
  static SetExportExpirationRequest read(json::Reader& r, const json::PathStep& step);
};

runtime::Future<common::http::Response> request_zip_export(LocalAppState state,
                                                           common::http::Request& request);
runtime::Future<common::http::Response> get_zip_export(LocalAppState state,
                                                       common::http::Request& request);
runtime::Future<common::http::Response> request_zip_export_token(LocalAppState state,
                                                                 common::http::Request& request);
runtime::Future<common::http::Response> set_export_expiration(LocalAppState state,
                                                              common::http::Request& request);
runtime::Future<common::http::Response> cancel_export(LocalAppState state,
                                                      common::http::Request& request);

// The five routes, relative to /api/export.
void add_routes(common::http::Router& router, const LocalAppState& state);

}  // namespace quorva::local_backend::snapshot_export
