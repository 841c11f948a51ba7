#pragma once
// How far one data sync (a streaming-export run of an outside connector) has come:
// `DataSyncProgressMetadata` and its stored `_data_sync_progress` document.
//
// Stored document:
//   syncId         String
//   lastUpdatedMs  Int64 >= 0
//   state          {"type": "Snapshotting", numTablesSynced, totalTables, currentComponent
//                  (path text, "" for the root), currentTable, numDocumentsSyncedInCurrentTable,
//                  totalDocumentsInCurrentTable, numDocumentsSynced, totalDocuments}
//                  | {"type": "Stale" | "UpToDate", totalTables, numDocumentsSynced, syncedTs}
// Every field is required; counts are Int64 >= 0, `syncedTs` any Int64. Counts above 2^63 - 1
// cannot be written.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/components/component_path.h"
#include "value/record.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::model::data_sync_progress {

struct SerializedSnapshotting {
  uint64_t num_tables_synced = 0;
  uint64_t total_tables = 0;
  std::string current_component;
  std::string current_table;
  uint64_t num_documents_synced_in_current_table = 0;
  uint64_t total_documents_in_current_table = 0;
  uint64_t num_documents_synced = 0;
  uint64_t total_documents = 0;
  static constexpr std::string_view kRecordName = "variant SerializedDataSyncState::Snapshotting";
  static constexpr auto record_fields() {
    using S = SerializedSnapshotting;
    return std::tuple(
        value::field("numTablesSynced", &S::num_tables_synced),
        value::field("totalTables", &S::total_tables),
        value::field("currentComponent", &S::current_component),
        value::field("currentTable", &S::current_table),
        value::field("numDocumentsSyncedInCurrentTable", &S::num_documents_synced_in_current_table),
        value::field("totalDocumentsInCurrentTable", &S::total_documents_in_current_table),
        value::field("numDocumentsSynced", &S::num_documents_synced),
        value::field("totalDocuments", &S::total_documents));
  }
  friend bool operator==(const SerializedSnapshotting&, const SerializedSnapshotting&) = default;
};

struct SyncedSnapshot {
  uint64_t total_tables = 0;
  uint64_t num_documents_synced = 0;
  int64_t synced_ts = 0;
  static constexpr std::string_view kRecordName = "variant SerializedDataSyncState::Synced";
  static constexpr auto record_fields() {
    return std::tuple(value::field("totalTables", &SyncedSnapshot::total_tables),
                      value::field("numDocumentsSynced", &SyncedSnapshot::num_documents_synced),
                      value::field("syncedTs", &SyncedSnapshot::synced_ts));
  }
  friend bool operator==(const SyncedSnapshot&, const SyncedSnapshot&) = default;
};
// A consistent snapshot while newer data exists.
struct Stale : SyncedSnapshot {
  static constexpr std::string_view kRecordName = "variant SerializedDataSyncState::Stale";
};
// A consistent snapshot, caught up.
struct UpToDate : SyncedSnapshot {
  static constexpr std::string_view kRecordName = "variant SerializedDataSyncState::UpToDate";
};

struct SerializedDataSyncState : std::variant<SerializedSnapshotting, Stale, UpToDate> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedDataSyncState";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 3> kVariantNames{"Snapshotting", "Stale",
                                                                 "UpToDate"};
};

struct Snapshotting {
  uint64_t num_tables_synced = 0;
  uint64_t total_tables = 0;
  common::components::ComponentPath current_component;
  value::TableName current_table;
  uint64_t num_documents_synced_in_current_table = 0;
  uint64_t total_documents_in_current_table = 0;
  uint64_t num_documents_synced = 0;
  uint64_t total_documents = 0;
  friend bool operator==(const Snapshotting&, const Snapshotting&) = default;
};

struct DataSyncState : std::variant<Snapshotting, Stale, UpToDate> {
  using variant::variant;
  // An independent copy.
  DataSyncState clone() const { return *this; }
  friend bool operator==(const DataSyncState& a, const DataSyncState& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct SerializedDataSyncProgressMetadata {
  std::string sync_id;
  uint64_t last_updated_ms = 0;
  SerializedDataSyncState state;
  static constexpr std::string_view kRecordName = "SerializedDataSyncProgressMetadata";
  static constexpr auto record_fields() {
    using S = SerializedDataSyncProgressMetadata;
    return std::tuple(value::field("syncId", &S::sync_id),
                      value::field("lastUpdatedMs", &S::last_updated_ms),
                      value::field("state", &S::state));
  }
};

struct DataSyncProgressMetadata {
  std::string sync_id;
  uint64_t last_updated_ms = 0;
  DataSyncState state;

  using Serialized = SerializedDataSyncProgressMetadata;
  Serialized to_serialized() const;
  // The component path (`ComponentPath::from_str`), then the table name, of a snapshotting
  // state; their errors pass unchanged.
  static DataSyncProgressMetadata from_serialized(Serialized s);
  // The stored document (the writer's integer range error above 2^63 - 1).
  value::QuorvaObject to_object() const;
  static DataSyncProgressMetadata from_document_object(const value::QuorvaObject& object);

  friend bool operator==(const DataSyncProgressMetadata&, const DataSyncProgressMetadata&) = default;
};

}  // namespace quorva::model::data_sync_progress
