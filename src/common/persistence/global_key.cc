#include "common/persistence/global_key.h"

namespace quorva::common::persistence {

std::string_view stored_text(PersistenceGlobalKey key) {
  switch (key) {
    case PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp:
      return "min_snapshot_ts";
    case PersistenceGlobalKey::IndexRetentionConfirmedDeletedTimestamp:
      return "confirmed_deleted_ts";
    case PersistenceGlobalKey::DocumentRetentionMinSnapshotTimestamp:
      return "document_min_snapshot_ts";
    case PersistenceGlobalKey::DocumentRetentionConfirmedDeletedTimestamp:
      return "document_confirmed_deleted_ts";
    case PersistenceGlobalKey::MaxRepeatableTimestamp:
      return "max_repeatable_ts";
    case PersistenceGlobalKey::TableSummary:
      return "table_summary_v2";
    case PersistenceGlobalKey::TablesByIdIndex:
      return "tables_by_id";
    case PersistenceGlobalKey::TablesTabletId:
      return "tables_table_id";
    case PersistenceGlobalKey::IndexByIdIndex:
      return "index_by_id";
    case PersistenceGlobalKey::IndexTabletId:
      return "index_table_id";
  }
  return "";
}

std::string_view debug_name(PersistenceGlobalKey key) {
  switch (key) {
    case PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp:
      return "IndexRetentionMinSnapshotTimestamp";
    case PersistenceGlobalKey::IndexRetentionConfirmedDeletedTimestamp:
      return "IndexRetentionConfirmedDeletedTimestamp";
    case PersistenceGlobalKey::DocumentRetentionMinSnapshotTimestamp:
      return "DocumentRetentionMinSnapshotTimestamp";
    case PersistenceGlobalKey::DocumentRetentionConfirmedDeletedTimestamp:
      return "DocumentRetentionConfirmedDeletedTimestamp";
    case PersistenceGlobalKey::MaxRepeatableTimestamp:
      return "MaxRepeatableTimestamp";
    case PersistenceGlobalKey::TableSummary:
      return "TableSummary";
    case PersistenceGlobalKey::TablesByIdIndex:
      return "TablesByIdIndex";
    case PersistenceGlobalKey::TablesTabletId:
      return "TablesTabletId";
    case PersistenceGlobalKey::IndexByIdIndex:
      return "IndexByIdIndex";
    case PersistenceGlobalKey::IndexTabletId:
      return "IndexTabletId";
  }
  return "";
}

}  // namespace quorva::common::persistence
