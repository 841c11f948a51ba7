#include "table_iteration/data_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "common/index/index_key.h"
#include "common/persistence/repeatable.h"
#include "errors/error_metadata.h"
#include "table_iteration/table_scan_cursor.h"

namespace quorva::table_iteration {

using common::types::RepeatableTimestamp;
using sync_types::Timestamp;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

DataSyncStatus status_of(const DataSyncPosition& position, RepeatableTimestamp latest_ts) {
  if (const auto* in_progress =
          std::get_if<DataSyncPosition::InProgress>(&position.current_table)) {
    return DataSyncStatus{DataSyncStatus::Snapshotting{
        in_progress->tablet_id, position.synced_tablets.size(), position.documents_synced_in_table,
        position.documents_synced}};
  }
  if (position.synced_ts < latest_ts.ts()) return DataSyncStatus{DataSyncStatus::Stale{}};
  return DataSyncStatus{DataSyncStatus::UpToDate{}};
}

}  // namespace

bool is_captured(const value::InternalDocumentId& id, const DataSyncPosition& position) {
  if (position.synced_tablets.contains(id.table())) return true;
  const auto* in_progress = std::get_if<DataSyncPosition::InProgress>(&position.current_table);
  if (in_progress == nullptr || !in_progress->cursor || in_progress->tablet_id != id.table()) {
    return false;
  }
  // Within one table, `by_id` order is the order of the internal ids.
  return id.internal_id() <= in_progress->cursor->internal_id();
}

DataSyncPosition::CurrentTable advance_to_next_table(
    const std::set<value::TabletId>& synced_tablets, const TargetTables& target_tables) {
  for (const auto& [tablet_id, by_id] : target_tables) {
    if (!synced_tablets.contains(tablet_id)) {
      return DataSyncPosition::InProgress{tablet_id, std::nullopt};
    }
  }
  return DataSyncPosition::Synced{};
}

void reconcile_target_tables(DataSyncPosition& position, const TargetTables& target_tables) {
  std::erase_if(position.synced_tablets,
                [&](const value::TabletId& t) { return !target_tables.contains(t); });
  if (const auto* in_progress = std::get_if<DataSyncPosition::InProgress>(&position.current_table);
      in_progress != nullptr && target_tables.contains(in_progress->tablet_id)) {
    return;
  }
  position.current_table = advance_to_next_table(position.synced_tablets, target_tables);
  position.documents_synced_in_table = 0;
}

DataSyncIterator DataSyncIterator::make(runtime::RuntimePtr runtime,
                                        cp::PersistenceReaderPtr persistence,
                                        cp::RetentionValidatorPtr retention_validator,
                                        RepeatableTimestamp snapshot_ts, size_t page_size_limit,
                                        size_t page_bytes_limit, size_t max_rows_read,
                                        sync_types::Duration by_id_freshness) {
  if (max_rows_read < page_size_limit) {
    throw errors::Error(fmt::format("page_size_limit ({}) must be <= max_rows_read ({})",
                                    page_size_limit, max_rows_read));
  }
  DataSyncIterator it;
  it.runtime_ = std::move(runtime);
  it.by_id_freshness_ = by_id_freshness;
  it.persistence_ = std::move(persistence);
  it.retention_validator_ = std::move(retention_validator);
  it.snapshot_ts_ = snapshot_ts;
  it.page_size_limit_ = page_size_limit;
  it.page_bytes_limit_ = page_bytes_limit;
  it.max_rows_read_ = max_rows_read;
  return it;
}

runtime::Future<DataSyncPage> DataSyncIterator::next_page(std::optional<DataSyncPosition> position,
                                                          TargetTables target_tables) const {
  const RepeatableTimestamp latest_ts =
      std::max(snapshot_ts_, co_await cp::new_static_repeatable_recent(persistence_));
  if (!position) {
    position = DataSyncPosition{advance_to_next_table({}, target_tables), latest_ts.ts(), {}, 0, 0};
  } else {
    reconcile_target_tables(*position, target_tables);
  }
  if (latest_ts.ts() < position->synced_ts) {
    const std::string message = "data sync cursor is ahead of the deployment's latest timestamp";
    throw errors::Error(message).context(
        errors::ErrorMetadata::bad_request("InvalidDataSyncCursor", message));
  }
  const uint64_t behind = latest_ts.ts().nanos() - position->synced_ts.nanos();
  const bool fresh = sync_types::Duration::from_nanos(behind) < by_id_freshness_;
  std::vector<cp::DocumentLogEntry> entries;
  if (std::holds_alternative<DataSyncPosition::InProgress>(position->current_table) && fresh) {
    entries = co_await by_id_page(*position, target_tables, latest_ts);
  } else {
    entries = co_await log_page(*position, target_tables, latest_ts);
  }
  DataSyncStatus status = status_of(*position, latest_ts);
  co_return DataSyncPage{std::move(entries), std::move(*position), std::move(status)};
}

runtime::Future<std::vector<cp::DocumentLogEntry>> DataSyncIterator::by_id_page(
    DataSyncPosition& position, const TargetTables& target_tables,
    RepeatableTimestamp latest_ts) const {
  const auto* in_progress = std::get_if<DataSyncPosition::InProgress>(&position.current_table);
  if (in_progress == nullptr) throw errors::Error("by_id_page called while Synced");
  const value::TabletId tablet_id = in_progress->tablet_id;
  auto target = target_tables.find(tablet_id);
  if (target == target_tables.end()) {
    throw errors::Error("current_table missing from target_tables");
  }
  const RepeatableTimestamp synced_ts = latest_ts.prior_ts(position.synced_ts);
  cp::RepeatablePersistence reader(persistence_, synced_ts, retention_validator_);
  const cp::PersistenceSnapshot snapshot = reader.read_snapshot(synced_ts.ts());

  TableScanCursor cursor;
  if (in_progress->cursor) {
    common::index::IndexKey key({}, *in_progress->cursor);
    cursor = TableScanCursor(
        CursorPosition::after(common::interval::BinaryKey(std::move(key).to_bytes().into_bytes())));
  }
  cp::BoxStream<cp::IndexScanItem> scan = snapshot.index_scan(
      target->second, tablet_id, cursor.interval(), cp::Order::Asc, page_size_limit_);

  std::vector<cp::DocumentLogEntry> entries;
  std::optional<value::DeveloperDocumentId> new_cursor = in_progress->cursor;
  uint64_t page_bytes = 0;
  bool hit_limit = false;
  while (true) {
    std::optional<cp::IndexScanItem> item = co_await scan->next();
    if (!item) break;
    cp::LatestDocument& latest = item->second;
    page_bytes = saturating_add(page_bytes, latest.value.size());
    new_cursor = latest.value.developer_id();
    const value::InternalDocumentId id = latest.value.id().internal_document_id();
    entries.push_back(cp::DocumentLogEntry{latest.ts, id, std::move(latest.value), latest.prev_ts});
    if (page_bytes >= page_bytes_limit_ || entries.size() >= page_size_limit_) {
      hit_limit = true;
      break;
    }
  }
  position.documents_synced = saturating_add(position.documents_synced, entries.size());
  position.documents_synced_in_table =
      saturating_add(position.documents_synced_in_table, entries.size());
  if (hit_limit) {
    position.current_table = DataSyncPosition::InProgress{tablet_id, new_cursor};
  } else {
    position.synced_tablets.insert(tablet_id);
    position.current_table = advance_to_next_table(position.synced_tablets, target_tables);
    position.documents_synced_in_table = 0;
  }
  co_return entries;
}

runtime::Future<std::vector<cp::DocumentLogEntry>> DataSyncIterator::log_page(
    DataSyncPosition& position, const TargetTables& target_tables,
    RepeatableTimestamp latest_ts) const {
  cp::RepeatablePersistence reader(persistence_, latest_ts, retention_validator_);
  std::vector<cp::DocumentLogEntry> page;
  if (position.synced_ts >= latest_ts.ts()) {
    position.synced_ts = latest_ts.ts();
    co_return page;
  }
  const auto range = cp::TimestampRange::inclusive(position.synced_ts.succ(), latest_ts.ts());
  cp::BoxStream<cp::DocumentLogEntry> log =
      target_tables.size() == 1
          ? reader.load_documents_from_table(target_tables.begin()->first, range, cp::Order::Asc)
          : reader.load_documents(range, cp::Order::Asc);

  // The changes of one timestamp travel together: a page ends only at a timestamp boundary. A
  // timestamp whose changes were all left out still counts as read, so `synced_ts` moves past it.
  std::vector<cp::DocumentLogEntry> group;
  std::optional<Timestamp> group_ts;
  uint64_t group_bytes = 0;
  uint64_t page_bytes = 0;
  size_t rows_read = 0;
  Timestamp new_synced_ts = latest_ts.ts();
  bool completed_group = false;
  bool stopped = false;
  while (true) {
    std::optional<cp::DocumentLogEntry> entry = co_await log->next();
    if (!entry) break;
    if (group_ts && entry->ts != *group_ts) {
      for (auto& e : group) page.push_back(std::move(e));
      group.clear();
      page_bytes = saturating_add(page_bytes, group_bytes);
      group_bytes = 0;
      new_synced_ts = *group_ts;
      completed_group = true;
      if (rows_read >= max_rows_read_ || page.size() >= page_size_limit_ ||
          page_bytes >= page_bytes_limit_) {
        stopped = true;
        break;
      }
    }
    group_ts = entry->ts;
    ++rows_read;
    if (is_captured(entry->id, position)) {
      group_bytes = saturating_add(group_bytes, entry->value ? entry->value->size() : 0);
      group.push_back(std::move(*entry));
    }
    if (rows_read >= max_rows_read_ && completed_group) {
      stopped = true;  // the pending group is read again by the next page
      break;
    }
  }
  if (!stopped) {
    for (auto& e : group) page.push_back(std::move(e));
    new_synced_ts = latest_ts.ts();
  }
  position.synced_ts = new_synced_ts;
  position.documents_synced = saturating_add(position.documents_synced, page.size());
  co_return page;
}

}  // namespace quorva::table_iteration
