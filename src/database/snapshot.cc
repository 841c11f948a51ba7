#include "database/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/defaults.h"
#include "database/limits.h"
#include "database/table_count_snapshot.h"

namespace quorva::database {

using common::document::ResolvedDocument;
using errors::Error;
namespace knobs = common::knobs;

// ---- Snapshot ----

bool IndexRegistryTableChecks::has_no_indexes(const value::TabletId& tablet) const {
  return registry_.has_no_indexes(tablet);
}
bool IndexRegistryTableChecks::is_bootstrap_system_table(const value::TableName& name) const {
  return bootstrap_model::is_bootstrap_system_table(name);
}

SnapshotUpdateResult Snapshot::update(const DocumentUpdate& update, Timestamp commit_ts) {
  const ResolvedDocument* old_doc = update.old_document ? &*update.old_document : nullptr;
  const ResolvedDocument* new_doc = update.new_document ? &*update.new_document : nullptr;

  // Everything is applied to a copy (a few reference counts), which replaces this snapshot only
  // once every step succeeded: a failed update leaves the snapshot as it was.
  Snapshot next = *this;
  SnapshotUpdateResult result;

  std::optional<TableUpdate> table_update;
  {
    IndexRegistryTableChecks checks(index_registry);
    table_update =
        next.table_registry.update(checks, update.id, old_doc ? &old_doc->value() : nullptr,
                                   new_doc ? &new_doc->value() : nullptr);
  }

  next.index_registry.update(old_doc, new_doc);

  if (next.in_memory_indexes) {
    indexing::BackendInMemoryIndexes in_memory = *next.in_memory_indexes;
    result.index_updates = in_memory.update(next.index_registry, commit_ts, old_doc, new_doc);
    next.in_memory_indexes =
        std::make_shared<const indexing::BackendInMemoryIndexes>(std::move(in_memory));
  } else {
    result.index_updates = next.index_registry.index_updates(old_doc, new_doc);
  }

  result.text_index_bytes = next.text_indexes.update(
      next.index_registry, old_doc, new_doc, common::types::WriteTimestamp::committed(commit_ts));
  try {
    result.vector_index_bytes = next.vector_indexes.update(
        next.index_registry, old_doc, new_doc, common::types::WriteTimestamp::committed(commit_ts));
  } catch (Error& e) {
    throw std::move(e).context("Vector index update failed");
  }

  if (next.table_summaries) {
    if (table_update && std::holds_alternative<TableUpdate::Remove>(table_update->kind)) {
      next.table_summaries->remove_tablet(table_update->tablet_id);
    } else if (table_update && std::holds_alternative<TableUpdate::Create>(table_update->kind)) {
      next.table_summaries->add_tablet(table_update->tablet_id);
    }
    next.table_summaries->update(update.id.tablet_id, old_doc, new_doc);
  }

  next.schema_registry.update(next.table_mapping(), update.id, old_doc, new_doc);
  next.component_registry.update(next.table_mapping(), update.id, old_doc, new_doc);

  *this = std::move(next);
  return result;
}

std::optional<uint64_t> Snapshot::table_count(const value::TableNamespace& ns,
                                              const value::TableName& name) const {
  if (!table_summaries.has_value()) return std::nullopt;
  std::optional<value::TabletId> tablet = table_mapping().namespace_view(ns).id_if_exists(name);
  if (!tablet.has_value()) return 0;
  return table_summaries->tablet_count(*tablet);
}

std::pair<uint64_t, int64_t> Snapshot::must_table_count(const value::TableNamespace& ns,
                                                         const value::TableName& name) const {
  if (!table_summaries.has_value()) throw table_summary::table_summary_bootstrapping_error();
  std::optional<value::TabletId> tablet = table_mapping().namespace_view(ns).id_if_exists(name);
  if (!tablet.has_value()) return {0, 0};
  const table_summary::TableSummary summary = table_summaries->tablet_summary(*tablet);
  return {summary.num_values(), summary.total_size};
}

// ---- SnapshotManager ----

SnapshotManager::SnapshotManager(Timestamp ts, Snapshot snapshot,
                                 Timestamp persisted_max_repeatable_ts)
    : persisted_max_repeatable_ts_(persisted_max_repeatable_ts),
      next_push_(runtime::AsyncEvent::make()) {
  versions_.emplace_back(ts, std::move(snapshot));
}

Snapshot SnapshotManager::snapshot(Timestamp ts) const {
  const Timestamp latest = versions_.back().first;
  if (ts > latest) {
    throw Error(fmt::format("Timestamp {} is more recent than latest_ts {}", ts.display(),
                            latest.display()));
  }
  if (ts < versions_.front().first) {
    throw Error(
        fmt::format("Timestamp {} is too early, retry with a higher timestamp", ts.display()));
  }
  // The newest version at or before `ts`.
  auto it = std::upper_bound(versions_.begin(), versions_.end(), ts,
                             [](Timestamp t, const auto& version) { return t < version.first; });
  return std::prev(it)->second;
}

void SnapshotManager::push(Timestamp ts, Snapshot snapshot, uint64_t bytes) {
  QUORVA_CHECK(versions_.back().first < ts, "assertion failed: *self.latest_ts() < ts");

  // Keep the version in force at the window's start, so every timestamp inside the window can
  // still be answered.
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::seconds(knobs::MAX_TRANSACTION_WINDOW.get()));
  const uint64_t window_ns = static_cast<uint64_t>(std::max<int64_t>(window.count(), 0));
  const uint64_t cutoff = ts.nanos() > window_ns ? ts.nanos() - window_ns : 0;
  while (versions_.size() > 1 && versions_[1].first.nanos() <= cutoff) versions_.pop_front();
  versions_.emplace_back(ts, std::move(snapshot));

  // The write-throughput window, pruned relative to the newest commit.
  const auto tp_window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(knobs::WRITE_THROUGHPUT_WINDOW.get());
  const uint64_t tp_ns = static_cast<uint64_t>(std::max<int64_t>(tp_window.count(), 0));
  const uint64_t tp_cutoff = ts.nanos() > tp_ns ? ts.nanos() - tp_ns : 0;
  auto keep = std::find_if(recent_writes_.begin(), recent_writes_.end(),
                           [&](const auto& e) { return e.first.nanos() >= tp_cutoff; });
  recent_writes_.erase(recent_writes_.begin(), keep);
  recent_writes_.emplace_back(ts, bytes);

  std::exchange(next_push_, runtime::AsyncEvent::make())->set();
}

bool SnapshotManager::bump_persisted_max_repeatable_ts(Timestamp ts) {
  if (ts < persisted_max_repeatable_ts_) {
    throw Error(fmt::format("persisted_max_repeatable_ts went backward from {} to {}",
                            persisted_max_repeatable_ts_.display(), ts.display()));
  }
  persisted_max_repeatable_ts_ = ts;
  if (ts <= versions_.back().first) return false;
  push(ts, versions_.back().second, 0);
  return true;
}

void SnapshotManager::overwrite_last_snapshot_in_memory_indexes(
    std::shared_ptr<const indexing::BackendInMemoryIndexes> in_memory_indexes,
    PendingWrites<Snapshot>& pending_writes) {
  Snapshot& latest = versions_.back().second;
  latest.in_memory_indexes = std::move(in_memory_indexes);
  pending_writes.recompute_pending_snapshots(latest);
}

void SnapshotManager::overwrite_last_snapshot_text_and_vector_indexes(
    TextIndexManager text_indexes, VectorIndexManager vector_indexes,
    PendingWrites<Snapshot>& pending_writes) {
  Snapshot& latest = versions_.back().second;
  latest.text_indexes = std::move(text_indexes);
  latest.vector_indexes = std::move(vector_indexes);
  pending_writes.recompute_pending_snapshots(latest);
}

void SnapshotManager::overwrite_last_snapshot_table_summaries(
    table_summary::TableSummaries summaries, PendingWrites<Snapshot>& pending_writes) {
  Snapshot& latest = versions_.back().second;
  latest.table_summaries = std::move(summaries);
  pending_writes.recompute_pending_snapshots(latest);
}

uint64_t SnapshotManager::recent_write_bytes(Timestamp now) const {
  return database::recent_write_bytes(recent_writes_, now);
}

uint64_t SnapshotManager::recent_write_bytes(Timestamp now, std::chrono::nanoseconds window) const {
  return database::recent_write_bytes(recent_writes_, now, window);
}

std::vector<Timestamp> SnapshotManager::version_timestamps() const {
  std::vector<Timestamp> out;
  out.reserve(versions_.size());
  for (const auto& [ts, snapshot] : versions_) out.push_back(ts);
  return out;
}

std::pair<SnapshotManagerReader, SnapshotManagerWriter> new_snapshot_manager(
    SnapshotManager manager) {
  return runtime::new_split_rw_lock(std::move(manager));
}

runtime::Future<RepeatableTimestamp> wait_for_higher_ts(SnapshotManagerReader reader,
                                                        Timestamp ts) {
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> pushed;
    {
      auto guard = reader.lock();
      const RepeatableTimestamp latest = guard->latest_ts();
      if (latest.ts() > ts) co_return latest;
      pushed = guard->next_push_event();
    }
    co_await pushed->wait();
  }
}

}  // namespace quorva::database
