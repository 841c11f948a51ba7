// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/streaming_export/streaming_export.h"

#include <string>
#include <utility>

#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/functions/udf_identifier.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "database/database_snapshot.h"
#include "events/call_type.h"
#include "streaming_export/resolved_filter.h"
#include "table_iteration/data_sync.h"
#include "usage_tracking/usage_counter.h"

namespace quorva::application::streaming_export {

runtime::Future<database::SnapshotPage> list_snapshot(
    const Application& app, const database::ListSnapshotCache& cache,
    common::identity::Identity identity, std::optional<sync_types::Timestamp> snapshot,
    std::optional<value::ResolvedDocumentId> cursor, database::StreamingExportSelection selection) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("Application::list_snapshot");
  const size_t limit = *common::knobs::SNAPSHOT_LIST_LIMIT;
  co_return co_await database::list_snapshot(app.database(), cache, std::move(identity), snapshot,
                                             std::move(cursor), std::move(selection), limit, limit);
}

runtime::Future<database::DocumentDeltasPage> document_deltas(
    const Application& app, common::identity::Identity identity, sync_types::Timestamp cursor,
    database::StreamingExportSelection selection) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("Application::document_deltas");
  const size_t limit = *common::knobs::DOCUMENT_DELTAS_LIMIT;
  database::StreamingExportFilter filter{std::move(selection), true, false};
  co_return co_await database::document_deltas(app.database(), std::move(identity), cursor,
                                               std::move(filter), limit, limit);
}

namespace {

// The progress row's state of a page. A snapshotting sync needs the document counts of the table
// summaries; none while they are not loaded.
template <typename NameOf>
std::optional<model::data_sync_progress::DataSyncState> progress_state(
    const database::Snapshot& snapshot,
    const quorva::streaming_export::ResolvedStreamingExportFilter& resolved,
    const table_iteration::DataSyncStatus& status, const quorva::streaming_export::SyncCursor& next,
    NameOf& name_of) {
  namespace dsp = model::data_sync_progress;
  const uint64_t total_tables = resolved.tables().size();
  if (const auto* s = std::get_if<table_iteration::DataSyncStatus::Snapshotting>(&status.state)) {
    if (!snapshot.table_summaries) return std::nullopt;
    uint64_t total_documents = 0;
    for (const auto& [tablet, index] : resolved.tables()) {
      total_documents += snapshot.table_summaries->tablet_count(tablet);
    }
    const auto& [component, table] = name_of(s->current_table);
    return dsp::DataSyncState(dsp::Snapshotting{
        s->tables_synced, total_tables, component, table, s->documents_synced_in_table,
        snapshot.table_summaries->tablet_count(s->current_table), s->documents_synced,
        total_documents});
  }
  dsp::SyncedSnapshot synced{total_tables, next.num_docs_synced,
                             static_cast<int64_t>(next.synced_ts.nanos())};
  if (std::holds_alternative<table_iteration::DataSyncStatus::Stale>(status.state)) {
    return dsp::DataSyncState(dsp::Stale{synced});
  }
  return dsp::DataSyncState(dsp::UpToDate{synced});
}

}  // namespace

runtime::Future<DataSyncResult> data_sync(const Application& app,
                                          common::identity::Identity identity,
                                          std::optional<quorva::streaming_export::SyncCursor> cursor,
                                          database::StreamingExportSelection selection,
                                          quorva::streaming_export::SyncIdPrefix prefix,
                                          RequestMetadata request_metadata) {
  namespace sx = quorva::streaming_export;
  namespace ti = table_iteration;
  using common::identity::Identity;
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("Application::data_sync");
  const auto& who = identity.variant();
  if (!std::holds_alternative<Identity::System>(who) &&
      !std::holds_alternative<Identity::InstanceAdmin>(who)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("data_sync"));
  }
  auto tracker = database::UsageStatsTracker::make();
  const database::DatabaseSnapshot snapshot = app.database().latest_database_snapshot();
  const database::StreamingExportFilter filter{std::move(selection), true, false};
  const sx::ResolvedStreamingExportFilter resolved =
      sx::ResolvedStreamingExportFilter::resolve(snapshot.snapshot(), filter);
  const value::TableMapping& mapping = snapshot.snapshot().table_mapping();
  const auto paths = sx::component_paths(snapshot.snapshot());

  std::optional<ti::DataSyncPosition> position;
  std::set<value::TabletId> held_before;
  if (cursor) {
    ti::DataSyncPosition p;
    if (cursor->table_cursor) {
      p.current_table = ti::DataSyncPosition::InProgress{cursor->table_cursor->tablet_id,
                                                         cursor->table_cursor->current_id};
      p.documents_synced_in_table = cursor->table_cursor->docs_synced;
      held_before.insert(cursor->table_cursor->tablet_id);
    }
    p.synced_ts = cursor->synced_ts;
    p.synced_tablets = cursor->synced_tablets;
    p.documents_synced = cursor->num_docs_synced;
    held_before.insert(cursor->synced_tablets.begin(), cursor->synced_tablets.end());
    position = std::move(p);
  }
  const auto freshness = std::chrono::duration_cast<std::chrono::nanoseconds>(
      *common::knobs::DATA_SYNC_BY_ID_FRESHNESS);
  const ti::DataSyncIterator iterator = ti::DataSyncIterator::make(
      app.runtime(), snapshot.persistence_reader(), snapshot.retention_validator(),
      snapshot.timestamp(), *common::knobs::DATA_SYNC_PAGE_SIZE_LIMIT,
      *common::knobs::DATA_SYNC_PAGE_BYTES_LIMIT, *common::knobs::DATA_SYNC_MAX_ROWS_READ,
      sync_types::Duration::from_chrono(freshness));
  ti::DataSyncPage page = co_await iterator.next_page(std::move(position), resolved.tables());

  DataSyncResult out;
  std::map<value::TabletId, std::pair<common::components::ComponentPath, value::TableName>> names;
  auto name_of = [&](const value::TabletId& tablet) -> const auto& {
    auto it = names.find(tablet);
    if (it == names.end()) it = names.emplace(tablet, sx::resolve_name(mapping, paths, tablet)).first;
    return it->second;
  };
  // Each table's column filter, looked up at its first document.
  std::map<value::TabletId, database::StreamingExportColumnSelection> columns;
  for (common::persistence::DocumentLogEntry& e : page.entries) {
    const value::TabletId tablet = e.id.table();
    const auto& [component, table] = name_of(tablet);
    SyncEntry entry{component, table, e.ts,
                    value::DeveloperDocumentId(mapping.tablet_number(tablet), e.id.internal_id()),
                    std::nullopt};
    if (e.value) {
      auto filter_of = columns.find(tablet);
      if (filter_of == columns.end()) {
        filter_of = columns.emplace(tablet, filter.selection.column_filter(component, table)).first;
      }
      entry.document = filter_of->second.filter_document(*e.value);
      tracker->track_database_egress_v2(component, table, entry.document->value.size(), false);
      tracker->track_database_egress_rows(component, table, 1, false);
    }
    out.entries.push_back(std::move(entry));
  }

  sx::SyncCursor& next = out.cursor;
  next.sync_id = cursor ? cursor->sync_id : sx::new_sync_id(*app.runtime(), prefix);
  next.synced_ts = page.position.synced_ts;
  next.synced_tablets = page.position.synced_tablets;
  next.num_docs_synced = page.position.documents_synced;
  if (const auto* in_progress = std::get_if<ti::DataSyncPosition::InProgress>(&page.position.current_table)) {
    next.table_cursor = sx::InProgressTable{in_progress->tablet_id, in_progress->cursor,
                                            page.position.documents_synced_in_table};
  }
  std::set<value::TabletId> held = next.synced_tablets;
  if (next.table_cursor) held.insert(next.table_cursor->tablet_id);
  std::set<std::pair<common::components::ComponentPath, value::TableName>> truncated;
  for (const value::TabletId& tablet : held) {
    const auto& name = name_of(tablet);
    next.tablet_names.insert_or_assign(tablet, name);
    if (!held_before.contains(tablet)) truncated.insert(name);
  }
  for (const auto& [component, table] : truncated) out.truncates.push_back(SyncTruncate{component, table});

  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ti::DataSyncStatus::Snapshotting>) {
          out.status.kind = SyncStatus::Kind::Snapshotting;
        } else if constexpr (std::is_same_v<T, ti::DataSyncStatus::Stale>) {
          out.status.kind = SyncStatus::Kind::Stale;
        } else {
          out.status.kind = SyncStatus::Kind::UpToDate;
        }
      },
      page.status.state);
  out.status.synced_ts = next.synced_ts;
  out.progress = progress_state(snapshot.snapshot(), resolved, page.status, next, name_of);
  out.usage = tracker->gather_user_stats();
  co_await record_data_sync_progress(app, identity, std::move(request_metadata), next.sync_id,
                                     out.progress);
  co_return out;
}

runtime::Future<void> record_export_usage(const Application& app, database::FunctionUsageStats usage,
                                          std::string_view route, uint64_t body_bytes) {
  usage.fetch_egress[std::string(route)] += body_bytes;
  runtime::Runtime& rt = *app.runtime();
  // Every argument is a named local: temporaries inside a co_await expression are destroyed
  // twice by g++ 12.
  common::functions::UdfIdentifier job(
      common::functions::UdfIdentifier::SystemJob{std::string("streaming_export")});
  common::execution_context::ExecutionId execution_id =
      common::execution_context::ExecutionId::new_id(rt);
  common::execution_context::RequestId request_id = common::execution_context::RequestId::new_id(rt);
  events::usage::CallType call_type(events::usage::CallType::Export{});
  auto counter = app.usage_tracking();
  co_await counter->track_call(std::move(job), std::move(execution_id), std::move(request_id),
                               std::move(call_type), true, std::move(usage));
}

}  // namespace quorva::application::streaming_export
