#pragma once
// The application's connector export reads: the snapshot listing and the document deltas with
// the page limits of the knobs, and the usage record of an answered export page.
#include <optional>
#include <string_view>

#include "application/application.h"
#include "database/streaming_export.h"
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
  database::FunctionUsageStats usage;
};

// One page of a data sync, from `cursor` (none starts a sync with a new id of `prefix`). The
// selection is resolved at the latest snapshot (hidden tables in, system tables out), so a changed
// selection or a replaced table takes effect on this page; a table the advanced cursor holds and
// the received one did not is truncated. Instance admins and the system only ("Operation
// data_sync not permitted"); "InvalidDataSyncCursor" for a cursor ahead of the page timestamp;
// an error marked OutOfRetention for one below retention.
runtime::Future<DataSyncResult> data_sync(const Application& app,
                                          common::identity::Identity identity,
                                          std::optional<quorva::streaming_export::SyncCursor> cursor,
                                          database::StreamingExportSelection selection,
                                          quorva::streaming_export::SyncIdPrefix prefix);

// One answered export page: `body_bytes` added to the per-URL egress under `route`, then one
// call of the system job "streaming_export" of kind export, with fresh ids.
runtime::Future<void> record_export_usage(const Application& app, database::FunctionUsageStats usage,
                                          std::string_view route, uint64_t body_bytes);

}  // namespace quorva::application::streaming_export
