#include "search_index_workers/fast_forward.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/index_workers.h"
#include "database/bootstrap_model/system_metadata.h"
#include "sync_types/duration.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";
namespace bm = database::bootstrap_model;
namespace si = common::search_index;
using common::bootstrap_model::IndexConfig;

// The timestamp of the index's snapshot when it is of `kind` and holds one that may move.
std::optional<sync_types::Timestamp> snapshot_ts(FastForwardKind kind, const IndexConfig& config) {
  if (kind == FastForwardKind::Text) {
    const auto* text = std::get_if<IndexConfig::Text>(&config.v);
    if (text == nullptr) return std::nullopt;
    const si::TextIndexSnapshot* snapshot = nullptr;
    if (const auto* b = std::get_if<si::TextIndexState::Backfilled>(&text->on_disk_state.v)) {
      snapshot = &b->snapshot;
    } else if (const auto* s =
                   std::get_if<si::TextIndexState::SnapshottedAt>(&text->on_disk_state.v)) {
      snapshot = &s->snapshot;
    }
    if (snapshot == nullptr || snapshot->version != si::TextSnapshotVersion::V2UseStringIds) {
      return std::nullopt;
    }
    return snapshot->ts;
  }
  const auto* vec = std::get_if<IndexConfig::Vector>(&config.v);
  if (vec == nullptr) return std::nullopt;
  if (const auto* b = std::get_if<si::VectorIndexState::Backfilled>(&vec->on_disk_state.v)) {
    return b->snapshot.ts;
  }
  if (const auto* s = std::get_if<si::VectorIndexState::SnapshottedAt>(&vec->on_disk_state.v)) {
    return s->snapshot.ts;
  }
  return std::nullopt;
}
}  // namespace

std::string_view fast_forward_label(FastForwardKind kind) {
  return kind == FastForwardKind::Text ? "TextSearch" : "VectorSearch";
}

bool should_fast_forward(FastForwardKind kind, const std::optional<FastForwardMark>& mark,
                         uint64_t commit_count, runtime::SystemTime now, uint64_t min_commits,
                         std::chrono::seconds max_age) {
  if (!mark) return true;
  const uint64_t commits = commit_count >= mark->commit_count ? commit_count - mark->commit_count : 0;
  const auto age = now > mark->checked_at
                       ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark->checked_at)
                       : std::chrono::nanoseconds(0);
  if (commits < min_commits && age < max_age) {
    log::debug(kTarget, "{} not enough commits and too recent to fast forward: {}, {}",
               fast_forward_label(kind), commits,
               sync_types::Duration::from_chrono(age).debug_string());
    return false;
  }
  return true;
}

runtime::Future<void> fast_forward(FastForwardKind kind, runtime::RuntimePtr rt,
                                   database::Database db, std::optional<FastForwardMark>& mark) {
  const uint64_t commit_count = db.commit_count();
  const runtime::SystemTime now = rt->system_time();
  if (!should_fast_forward(kind, mark, commit_count, now,
                           common::knobs::DATABASE_WORKERS_MIN_COMMITS.get(),
                           common::knobs::SEARCH_WORKERS_MAX_CHECKPOINT_AGE.get())) {
    co_return;
  }
  database::Transaction tx = co_await db.begin_system();
  const common::types::RepeatableTimestamp ts = tx.begin_timestamp();
  bm::IndexModel(tx).take_indexes_dependency();
  const std::vector<indexing::SharedIndexDocument> indexes =
      tx.index().index_registry().all_indexes();
  std::vector<std::pair<std::string, sync_types::Timestamp>> updates;
  for (const indexing::SharedIndexDocument& doc : indexes) {
    const std::optional<sync_types::Timestamp> snapshot = snapshot_ts(kind, doc->value().config);
    if (!snapshot) continue;
    const common::types::IndexId id(doc->id().developer_id.internal_id());
    const std::string label = doc->value().name.to_string();
    const database::DatabaseSnapshot db_snapshot = db.snapshot(ts);
    const std::optional<uint64_t> in_memory =
        kind == FastForwardKind::Text ? db_snapshot.snapshot().text_indexes.num_transactions(id)
                                      : db_snapshot.snapshot().vector_indexes.num_transactions(id);
    if (!in_memory) continue;
    if (*in_memory > 0) {
      log::debug(kTarget, "{}: Memory index is not empty: {}", label, *in_memory);
      continue;
    }
    const bm::IndexWorkerMetadata fresh = kind == FastForwardKind::Text
                                              ? bm::IndexWorkerMetadata::text_search()
                                              : bm::IndexWorkerMetadata::vector_search();
    bm::IndexWorkerMetadataDoc meta =
        co_await bm::IndexWorkerMetadataModel(tx).get_or_create_metadata(id, fresh);
    const sync_types::Timestamp previous =
        std::max(meta.value().index_metadata.metadata.fast_forward_ts, *snapshot);
    bm::IndexWorkerMetadataRecord record{id, bm::IndexWorkerMetadata{
                                                 meta.value().index_metadata.kind,
                                                 bm::IndexWorkerBatchMetadata{ts.ts()}}};
    (void)co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
        .replace(meta.id(), record.to_object());
    updates.emplace_back(label, previous);
  }
  if (!updates.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < updates.size(); ++i) {
      list += fmt::format("{}({}, {})", i ? ", " : "", updates[i].first,
                          updates[i].second.debug_string());
    }
    log::debug(kTarget, "Fast-forwarding {}] to {}", list, ts.ts().debug_string());
  }
  (void)co_await db.commit_with_write_source(std::move(tx), "index_worker_commit_ff");
  mark = FastForwardMark{commit_count, now};
}

runtime::Future<void> FastForwardIndexWorker::work_loop(std::string_view, runtime::RuntimePtr rt,
                                                        sync_types::Backoff& backoff) {
  std::optional<FastForwardMark> text, vector;
  for (;;) {
    log::debug(kTarget, "FastForwardWorker checking if we can fast forward");
    co_await fast_forward(FastForwardKind::Text, rt, db_, text);
    co_await fast_forward(FastForwardKind::Vector, rt, db_, vector);
    backoff.reset();
    co_await timeout_with_jitter(rt, common::knobs::DATABASE_WORKERS_POLL_INTERVAL.get());
  }
}

}  // namespace quorva::search_index_workers
