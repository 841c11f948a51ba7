// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// GET /api/v1/data/list_active_syncs and GET /api/v1/data/sync/{sync_id}: the data syncs whose
// progress rows were written in the last three days.
#include <fmt/format.h>

#include <utility>
#include <variant>

#include "application/streaming_export/streaming_export.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "common/http/http_response_error.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/broker.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "local_backend/streaming_export/active_syncs.h"

namespace quorva::local_backend::streaming_export {

namespace http = common::http;
namespace dsp = model::data_sync_progress;
using common::identity::Identity;

void write_active_data_sync(json::Writer& w, const dsp::DataSyncProgressMetadata& row) {
  w.begin_object();
  w.key("syncId").string(row.sync_id);
  w.key("lastUpdated").uint64(row.last_updated_ms);
  w.key("status").begin_object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, dsp::Snapshotting>) {
          w.key("type").string("snapshotting");
          w.key("numTablesSynced").uint64(s.num_tables_synced);
          w.key("totalTables").uint64(s.total_tables);
          w.key("currentComponent").string(s.current_component.to_string());
          w.key("currentTable").string(s.current_table.as_str());
          w.key("numDocumentsInCurrentTable").uint64(s.num_documents_synced_in_current_table);
          w.key("totalDocumentsInCurrentTable").uint64(s.total_documents_in_current_table);
          w.key("numDocumentsSynced").uint64(s.num_documents_synced);
          w.key("totalDocuments").uint64(s.total_documents);
        } else {
          w.key("type").string(std::is_same_v<T, dsp::Stale> ? "stale" : "upToDate");
          w.key("totalTables").uint64(s.total_tables);
          w.key("numDocumentsSynced").uint64(s.num_documents_synced);
          w.key("syncedTs").int64(s.synced_ts);
        }
      },
      static_cast<const dsp::DataSyncState::variant&>(row.state));
  w.end_object();
  w.end_object();
}

ListActiveSyncsArgs ListActiveSyncsArgs::from_query(const http::extract::QueryParams& params) {
  ListActiveSyncsArgs out;
  (void)params.unique_text("limit");
  out.limit = params.integer<uint64_t>("limit");
  out.cursor = params.unique_text("cursor");
  return out;
}

namespace {

runtime::Future<http::Response> list_active_syncs(LocalAppState state, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::list_active_syncs");
  http::extract::QueryParams params(request.query().value_or(""));
  const ListActiveSyncsArgs args = ListActiveSyncsArgs::from_query(params);
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  const uint64_t limit = args.limit.value_or(ListActiveSyncsArgs::kDefaultLimit);
  if (limit < 1 || limit > ListActiveSyncsArgs::kMaxLimit) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        errors::ErrorText(std::string("LimitOutOfRange")),
        errors::ErrorText(fmt::format("The limit for listing active syncs must be between 1 and {}",
                                      ListActiveSyncsArgs::kMaxLimit))));
  }
  std::optional<common::query::Cursor> cursor;
  if (args.cursor) cursor = state.application.key_broker().decrypt_cursor(*args.cursor);
  application::streaming_export::ActiveSyncsPage page =
      co_await application::streaming_export::list_active_syncs(
          state.application, std::move(identity), static_cast<size_t>(limit), std::move(cursor));
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    w.key("syncs").begin_array();
    for (const dsp::DataSyncProgressMetadata& row : page.syncs) write_active_data_sync(w, row);
    w.end_array();
    http::PaginationMetadata pagination;
    if (page.next) {
      pagination.has_more = true;
      pagination.next_cursor = state.application.key_broker().encrypt_cursor(*page.next);
    }
    w.key("pagination");
    http::write_json(w, pagination);
    w.end_object();
  }
  co_return http::json_body_response(std::move(body));
}

runtime::Future<http::Response> get_active_sync(LocalAppState state, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::get_active_sync");
  std::string sync_id = http::extract::Path<std::string>::extract(request).value;
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  const dsp::DataSyncProgressMetadata row = co_await application::streaming_export::get_active_sync(
      state.application, std::move(identity), std::move(sync_id));
  std::string body;
  {
    json::Writer w(body);
    write_active_data_sync(w, row);
  }
  co_return http::json_body_response(std::move(body));
}

}  // namespace

void add_active_sync_routes(http::Router& router, const LocalAppState& state) {
  router.get("/data/list_active_syncs",
             [state](http::Request& request) { return list_active_syncs(state, request); });
  router.get("/data/sync/:sync_id",
             [state](http::Request& request) { return get_active_sync(state, request); });
}

}  // namespace quorva::local_backend::streaming_export
