// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The `_data_sync_progress` row each data sync page records, and the reads of the active syncs.
#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "application/streaming_export/streaming_export.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/query/mod.h"
#include "database/table_summary/table_summary.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "database/transaction.h"
#include "model/data_sync_progress/data_sync_progress.h"
#include "model/deployment_audit_log/types.h"

namespace quorva::application::streaming_export {

namespace dsp = model::data_sync_progress;

namespace {

constexpr std::string_view kTarget = "application::streaming_export";

uint64_t now_ms(const Application& app) {
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(app.runtime()->system_time());
  return now ? now->as_ms_since_epoch() : 0;
}

// Whether the stored row may stay as it is: the same kind of state, no new documents of an
// up-to-date sync, and written less than the write interval ago (a time ahead of ours counts as
// none passed).
bool row_is_current(const dsp::DataSyncProgressMetadata& stored, const dsp::DataSyncState& state,
                    uint64_t now) {
  if (stored.state.index() != state.index()) return false;
  if (const auto* up = std::get_if<dsp::UpToDate>(&state)) {
    if (up->num_documents_synced != std::get<dsp::UpToDate>(stored.state).num_documents_synced) {
      return false;
    }
  }
  const uint64_t interval = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*common::knobs::DATA_SYNC_PROGRESS_WRITE_INTERVAL)
          .count());
  const uint64_t passed = now > stored.last_updated_ms ? now - stored.last_updated_ms : 0;
  return passed < interval;
}

}  // namespace

runtime::Future<void> record_data_sync_progress(const Application& app,
                                                common::identity::Identity identity,
                                                RequestMetadata request_metadata,
                                                std::string sync_id,
                                                std::optional<dsp::DataSyncState> state) {
  bool existed = false;
  std::optional<errors::Error> failure;
  try {
    database::Transaction tx = co_await app.begin(std::move(identity));
    const std::optional<dsp::ParsedDataSyncProgress> row =
        co_await dsp::DataSyncProgressModel(tx).get(sync_id);
    existed = row.has_value();
    // Unavailable for a moment, not a failure: a 503 that the connector retries.
    if (!state) {
      throw database::table_summary::table_summary_bootstrapping_error(
          "table summaries are still bootstrapping");
    }
    const uint64_t now = now_ms(app);
    if (row && row_is_current(***row, *state, now)) co_return;
    const dsp::DataSyncProgressMetadata record{sync_id, now, std::move(*state)};
    database::bootstrap_model::SystemMetadataModel model(tx, value::TableNamespace::global());
    if (row) {
      (void)co_await model.replace((**row).id(), record.to_object());
      (void)co_await app.commit(std::move(tx), database::WriteSource::system("data_sync_progress"));
      co_return;
    }
    (void)co_await model.insert(dsp::DataSyncProgressTable::table_name(), record.to_object());
    std::vector<DeploymentAuditLogEvent> events{
        {model::deployment_audit_log::audit_events::CreateDataSync{sync_id}}};
    (void)co_await app.commit_with_audit_log_events(std::move(tx), std::move(events),
                                                    std::move(request_metadata),
                                                    database::WriteSource::system("data_sync_progress"));
    co_return;
  } catch (errors::Error& e) {
    // The first page of a sync must leave its row; a later page is answered all the same.
    if (!existed) throw;
    failure.emplace(std::move(e));
  }
  log::warn(kTarget, "Failed to record the progress of data sync {}", sync_id);
  (void)co_await errors::report_error(*failure);
}

namespace {

// A sync is active for three days after its latest recorded page.
constexpr uint64_t kActiveWindowMs = 259'200'000;

uint64_t active_cutoff_ms(const Application& app) {
  const uint64_t now = now_ms(app);
  return now < kActiveWindowMs ? 0 : now - kActiveWindowMs;
}

}  // namespace

runtime::Future<ActiveSyncsPage> list_active_syncs(const Application& app,
                                                   common::identity::Identity identity, size_t limit,
                                                   std::optional<common::query::Cursor> cursor) {
  namespace q = common::query;
  const uint64_t cutoff = active_cutoff_ms(app);
  // Only read, then dropped.
  database::Transaction tx = co_await app.begin(std::move(identity));
  database::query::ResolvedQuery query = database::query::ResolvedQuery::new_bounded(
      tx, value::TableNamespace::global(),
      q::Query::index_range(q::IndexRange{dsp::DATA_SYNC_PROGRESS_BY_LAST_UPDATED().name(), {},
                                          q::Order::Desc}),
      database::query::QueryPaging::from_cursor(std::move(cursor)), std::nullopt,
      database::query::TableFilter::IncludePrivateSystemTables);
  ActiveSyncsPage page;
  bool reached_inactive = false;
  while (page.syncs.size() < limit) {
    std::optional<common::document::ResolvedDocument> doc =
        co_await query.next(tx, limit - page.syncs.size());
    if (!doc) break;
    std::optional<dsp::DataSyncProgressMetadata> row;
    try {
      row.emplace(dsp::DataSyncProgressMetadata::from_document_object(doc->value()));
    } catch (errors::Error& e) {
      throw std::move(e).context(
          fmt::format("Failed to parse document id: {}", doc->id().developer_id.encode()));
    }
    if (row->last_updated_ms < cutoff) {
      reached_inactive = true;
      break;
    }
    page.syncs.push_back(std::move(*row));
  }
  if (!reached_inactive) {
    std::optional<q::Cursor> next = query.cursor();
    if (next && !next->position.is_end()) page.next = std::move(next);
  }
  co_return page;
}

runtime::Future<model::data_sync_progress::DataSyncProgressMetadata> get_active_sync(
    const Application& app, common::identity::Identity identity, std::string sync_id) {
  const uint64_t cutoff = active_cutoff_ms(app);
  // Only read, then dropped.
  database::Transaction tx = co_await app.begin(std::move(identity));
  const std::optional<dsp::ParsedDataSyncProgress> row =
      co_await dsp::DataSyncProgressModel(tx).get(sync_id);
  if (!row || (***row).last_updated_ms < cutoff) {
    throw errors::into_error(errors::ErrorMetadata::not_found(
        errors::ErrorText(std::string("DataSyncNotFound")),
        errors::ErrorText(fmt::format("No active data sync with id {}. A data sync is active for 3 "
                                      "days after its most recent page.",
                                      sync_id))));
  }
  co_return ***row;
}

}  // namespace quorva::application::streaming_export
