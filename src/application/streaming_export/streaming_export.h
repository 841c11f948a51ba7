#pragma once
// The application's connector export reads: the snapshot listing and the document deltas with
// the page limits of the knobs, and the usage record of an answered export page.
#include <optional>
#include <string_view>

#include "application/application.h"
#include "database/streaming_export.h"
#include "common/query/cursor.h"
#include "model/data_sync_progress/types.h"
#include "streaming_export/sync_cursor.h"

namespace quorva::application::streaming_export {

// A listing page with SNAPSHOT_LIST_LIMIT as both the rows-read and the rows-returned limit.
runtime::Future<database::SnapshotPage> list_snapshot(
    const Application& app, const database::ListSnapshotCache& cache,
    common::identity::Identity identity, std::optional<sync_types::Timestamp> snapshot,
    std::optional<value::ResolvedDocumentId> cursor, database::StreamingExportSelection selection);

// A deltas page after `cursor` over every selected table, hidden tablets included, system
// tables left out, with DOCUMENT_DELTAS_LIMIT as both limits.
runtime::Future<database::DocumentDeltasPage> document_deltas(
    const Application& app, common::identity::Identity identity, sync_types::Timestamp cursor,
    database::StreamingExportSelection selection);

// ---- Data sync

struct SyncEntry {
  common::components::ComponentPath component;
  value::TableName table;
  sync_types::Timestamp ts;
  value::DeveloperDocumentId id;
  std::optional<database::StreamingExportDocument> document;  // absent: a deletion
};

struct SyncTruncate {
  common::components::ComponentPath component;
  value::TableName table;
};

struct SyncStatus {
  enum class Kind : uint8_t { Snapshotting, Stale, UpToDate };
  Kind kind = Kind::Snapshotting;
  sync_types::Timestamp synced_ts = sync_types::Timestamp::min();  // stale and up to date
};

struct DataSyncResult {
  std::vector<SyncEntry> entries;
  std::vector<SyncTruncate> truncates;
  quorva::streaming_export::SyncCursor cursor;
  SyncStatus status;
  // What the sync's progress row records of this page; none while a snapshotting sync's document
  // totals are unknown (the table summaries are still loading).
  std::optional<model::data_sync_progress::DataSyncState> progress;
  database::FunctionUsageStats usage;
};

// One page of a data sync, from `cursor` (none starts a sync with a new id of `prefix`). The
// selection is resolved at the latest snapshot (hidden tables in, system tables out), so a changed
// selection or a replaced table takes effect on this page; a table the advanced cursor holds and
// the received one did not is truncated. Instance admins and the system only ("Operation
// data_sync not permitted"); "InvalidDataSyncCursor" for a cursor ahead of the page timestamp;
// an error marked OutOfRetention for one below retention. The page's progress is recorded
// (`record_data_sync_progress`) before it is returned.
runtime::Future<DataSyncResult> data_sync(const Application& app,
                                          common::identity::Identity identity,
                                          std::optional<quorva::streaming_export::SyncCursor> cursor,
                                          database::StreamingExportSelection selection,
                                          quorva::streaming_export::SyncIdPrefix prefix,
                                          RequestMetadata request_metadata);

// Records `state` in the sync's `_data_sync_progress` row (data_sync_progress.cc). A new sync's row
// is inserted with one "create_data_sync" audit event; an existing row is replaced when the kind
// of state changes, when an up-to-date sync delivered documents, or once
// DATA_SYNC_PROGRESS_WRITE_INTERVAL_MS has passed since its last write. No state fails with
// "table summaries are still bootstrapping". A failure is thrown only when the sync had no row
// yet; otherwise it is logged and reported and the page stands.
runtime::Future<void> record_data_sync_progress(const Application& app,
                                                common::identity::Identity identity,
                                                RequestMetadata request_metadata, std::string sync_id,
                                                std::optional<model::data_sync_progress::DataSyncState> state);

// ---- Active data syncs (data_sync_progress.cc)

// A sync is active while its progress row was written at most three days ago.
struct ActiveSyncsPage {
  std::vector<model::data_sync_progress::DataSyncProgressMetadata> syncs;
  // After the page's last row; none once the listing reached an inactive row or the index's end.
  std::optional<common::query::Cursor> next;
};

// Up to `limit` active syncs, most recently updated first (then later-created first), after
// `cursor`. A row that does not read fails with the context "Failed to parse document id: {id}".
runtime::Future<ActiveSyncsPage> list_active_syncs(const Application& app,
                                                   common::identity::Identity identity, size_t limit,
                                                   std::optional<common::query::Cursor> cursor);

// The row of an active sync; NotFound "DataSyncNotFound" for an unknown or inactive one.
runtime::Future<model::data_sync_progress::DataSyncProgressMetadata> get_active_sync(
    const Application& app, common::identity::Identity identity, std::string sync_id);

// One answered export page: `body_bytes` added to the per-URL egress under `route`, then one
// call of the system job "streaming_export" of kind export, with fresh ids.
runtime::Future<void> record_export_usage(const Application& app, database::FunctionUsageStats usage,
                                          std::string_view route, uint64_t body_bytes);

}  // namespace quorva::application::streaming_export
