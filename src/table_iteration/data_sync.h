#pragma once
// One page of the streaming export's data sync: first a snapshot of every selected table, copied
// in document-id order at the sync's consistent timestamp (`synced_ts`), then, without end, the
// changes committed since, read from the document log.
//
// Between calls the whole state of a sync is its `DataSyncPosition`, which the caller stores in
// an opaque cursor. A by-id page copies the next part of the current table; a log page sends the
// changes after `synced_ts` that the connector must see (changes to tables already copied and to
// the part of the current table already copied) and moves `synced_ts` forward. By-id pages are
// read while a table is being copied and `synced_ts` is fresh; log pages when it has fallen too
// far behind, and always once every table is copied.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "sync_types/duration.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::table_iteration {

namespace cp = common::persistence;

// The tables a sync selects, each with the id of its `by_id` index. The selection may change
// between calls.
using TargetTables = std::map<value::TabletId, common::types::IndexId>;

struct DataSyncPosition {
  // The table being copied, and the id of the last document of it sent (none before its first
  // page).
  struct InProgress {
    value::TabletId tablet_id;
    std::optional<value::DeveloperDocumentId> cursor;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  // Every target table has been copied.
  struct Synced {
    friend bool operator==(const Synced&, const Synced&) = default;
  };
  using CurrentTable = std::variant<InProgress, Synced>;

  CurrentTable current_table = Synced{};
  // The data sent so far is consistent as of this timestamp.
  sync_types::Timestamp synced_ts = sync_types::Timestamp::min();
  // Tables copied completely.
  std::set<value::TabletId> synced_tablets;
  // Entries sent from the current table, and over the sync's life (both saturating).
  uint64_t documents_synced_in_table = 0;
  uint64_t documents_synced = 0;

  friend bool operator==(const DataSyncPosition&, const DataSyncPosition&) = default;
};

// The status of a sync after a page.
struct DataSyncStatus {
  struct Snapshotting {
    value::TabletId current_table;
    size_t tables_synced = 0;
    uint64_t documents_synced_in_table = 0;
    uint64_t documents_synced = 0;
    friend bool operator==(const Snapshotting&, const Snapshotting&) = default;
  };
  // Every table copied; `synced_ts` behind the latest repeatable timestamp.
  struct Stale {
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  // Every table copied; `synced_ts` at the latest repeatable timestamp.
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  std::variant<Snapshotting, Stale, UpToDate> state;
  friend bool operator==(const DataSyncStatus&, const DataSyncStatus&) = default;
};

struct DataSyncPage {
  std::vector<cp::DocumentLogEntry> entries;
  DataSyncPosition position;
  DataSyncStatus status;
};

// Whether the sync has already copied the place of the document, so that a change to it must be
// sent: its table is copied, or it is the current table and the id sorts at or before the cursor.
bool is_captured(const value::InternalDocumentId& id, const DataSyncPosition& position);

// The first target table (ascending tablet id) not copied yet, with no cursor; `Synced` when none
// is left.
DataSyncPosition::CurrentTable advance_to_next_table(
    const std::set<value::TabletId>& synced_tablets, const TargetTables& target_tables);

// Drops unselected tables from the copied ones and moves off a current table that is no longer
// selected (or, for a `Synced` sync, onto a newly selected table).
void reconcile_target_tables(DataSyncPosition& position, const TargetTables& target_tables);

class DataSyncIterator {
 public:
  // Fails with "page_size_limit ({}) must be <= max_rows_read ({})" when `max_rows_read` is
  // below `page_size_limit`.
  static DataSyncIterator make(runtime::RuntimePtr runtime, cp::PersistenceReaderPtr persistence,
                               cp::RetentionValidatorPtr retention_validator,
                               common::types::RepeatableTimestamp snapshot_ts,
                               size_t page_size_limit, size_t page_bytes_limit,
                               size_t max_rows_read, sync_types::Duration by_id_freshness);

  // The next page of a sync (`position` absent on its first call). Reads persistence only; any
  // number of calls may run at once. A failed call returns no page and no new position.
  runtime::Future<DataSyncPage> next_page(std::optional<DataSyncPosition> position,
                                          TargetTables target_tables) const;

 private:
  DataSyncIterator() = default;

  runtime::Future<std::vector<cp::DocumentLogEntry>> by_id_page(
      DataSyncPosition& position, const TargetTables& target_tables,
      common::types::RepeatableTimestamp latest_ts) const;
  runtime::Future<std::vector<cp::DocumentLogEntry>> log_page(
      DataSyncPosition& position, const TargetTables& target_tables,
      common::types::RepeatableTimestamp latest_ts) const;

  runtime::RuntimePtr runtime_;
  sync_types::Duration by_id_freshness_;
  cp::PersistenceReaderPtr persistence_;
  cp::RetentionValidatorPtr retention_validator_;
  common::types::RepeatableTimestamp snapshot_ts_ = common::types::RepeatableTimestamp::min();
  // Most entries, most document bytes (checked after each entry) and, for log pages, most log
  // rows read in one page.
  size_t page_size_limit_ = 0;
  size_t page_bytes_limit_ = 0;
  size_t max_rows_read_ = 0;
};

}  // namespace quorva::table_iteration
