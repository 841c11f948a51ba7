#pragma once
// The keys of the store's small global-value table. Each key is stored under a fixed text that
// existing stores already hold: never change one.
#include <array>
#include <string_view>

namespace quorva::common::persistence {

enum class PersistenceGlobalKey {
  IndexRetentionMinSnapshotTimestamp,
  IndexRetentionConfirmedDeletedTimestamp,
  DocumentRetentionMinSnapshotTimestamp,
  DocumentRetentionConfirmedDeletedTimestamp,
  MaxRepeatableTimestamp,
  TableSummary,
  TablesByIdIndex,
  TablesTabletId,
  IndexByIdIndex,
  IndexTabletId,
};

inline constexpr std::array<PersistenceGlobalKey, 10> kAllPersistenceGlobalKeys = {
    PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp,
    PersistenceGlobalKey::IndexRetentionConfirmedDeletedTimestamp,
    PersistenceGlobalKey::DocumentRetentionMinSnapshotTimestamp,
    PersistenceGlobalKey::DocumentRetentionConfirmedDeletedTimestamp,
    PersistenceGlobalKey::MaxRepeatableTimestamp,
    PersistenceGlobalKey::TableSummary,
    PersistenceGlobalKey::TablesByIdIndex,
    PersistenceGlobalKey::TablesTabletId,
    PersistenceGlobalKey::IndexByIdIndex,
    PersistenceGlobalKey::IndexTabletId,
};

// The stored text ("min_snapshot_ts", "table_summary_v2", ...).
std::string_view stored_text(PersistenceGlobalKey key);
// The variant name ("MaxRepeatableTimestamp").
std::string_view debug_name(PersistenceGlobalKey key);

}  // namespace quorva::common::persistence
