#pragma once
// TextIndexManager: the database's in-memory view of every text index, a value inside each
// database snapshot. Per index: the state of its disk snapshot and the memory index of the writes
// committed since. Every commit passes each document write through `update`; a transaction that
// searches copies its snapshot's manager, lays its own pending writes over the copy and runs the
// compiled query on it. Copies share every entry a later write does not touch.
//
// Per index: created `Backfilling` when its metadata document is inserted, `Backfilled` when the
// backfill publishes its first snapshot (and as staged snapshots advance), `SnapshottedAt` once
// enabled and as newer snapshots are published; removed with its metadata document.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/document/resolved_document.h"
#include "common/search_index/snapshots.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "indexing/index_registry.h"
#include "search/search.h"

namespace quorva::search {

using common::types::IndexId;

// The segments of a multi-segment disk snapshot.
struct DiskIndex {
  std::vector<common::search_index::FragmentedTextSegment> segments;
  // "Unrecognized state: {}" for snapshot data of an unknown kind.
  static DiskIndex try_from(const common::search_index::TextIndexSnapshotData& data);
};

struct SnapshotInfo {
  MemoryTextIndex memory_index;
  DiskIndex disk_index;
  sync_types::Timestamp disk_index_ts;
  common::search_index::TextSnapshotVersion disk_index_version;
};

struct TextIndex {
  struct Backfilling {
    MemoryTextIndex memory_index;
  };
  struct Backfilled {
    SnapshotInfo snapshot;
  };
  struct SnapshottedAt {
    SnapshotInfo snapshot;
  };
  std::variant<Backfilling, Backfilled, SnapshottedAt> v;

  const MemoryTextIndex& memory_index() const;
  MemoryTextIndex& memory_index();
};

// "Search indexes bootstrapping and not yet available for use" (FeatureTemporarilyUnavailable,
// "SearchIndexesUnavailable").
errors::Error search_indexes_unavailable_error();

class TextIndexManager {
 public:
  using Map = persistent::PersistentMap<IndexId, TextIndex>;

  static TextIndexManager bootstrapping() { return TextIndexManager(std::nullopt); }
  static TextIndexManager ready(Map indexes = {}) { return TextIndexManager(std::move(indexes)); }
  bool is_bootstrapping() const noexcept { return !indexes_.has_value(); }

  // Lays one document write over the memory index of every text index of the document's table
  // (and applies index metadata changes first). The sum of `estimate_size` of the inserted
  // document over those indexes.
  uint64_t update(const indexing::IndexRegistry& registry,
                  const common::document::ResolvedDocument* deleted,
                  const common::document::ResolvedDocument* inserted,
                  const common::types::WriteTimestamp& ts);
  // Only for an enabled index with a V2 snapshot; otherwise the registry's backfilling error of
  // `printable_name`; "Search index {} not available" for an unknown index.
  const SnapshotInfo& get_snapshot_info(const IndexId& id,
                                        const common::types::IndexName& printable_name) const;
  // Best first; nothing for a query without text terms. The manager must outlive the future.
  runtime::Future<SearchCandidates> run_compiled_query(
      IndexId id, common::types::IndexName printable_name, CompiledQuery query,
      std::shared_ptr<Searcher> searcher, std::shared_ptr<storage::Storage> search_storage,
      common::types::SearchIndexMetricLabels labels) const;
  // The distinct write timestamps held by a backfilled or enabled index's memory index.
  std::optional<uint64_t> num_transactions(const IndexId& id) const;
  // (id, memory index size) of every backfilled or enabled index, ascending ids; none while
  // bootstrapping.
  std::vector<std::pair<IndexId, uint64_t>> flushable_in_memory_index_sizes() const;
  // The same; fails while bootstrapping.
  std::vector<std::pair<IndexId, uint64_t>> backfilled_and_enabled_index_sizes() const;

  const TextIndex* get(const IndexId& id) const { return indexes_ ? indexes_->find(id) : nullptr; }

 private:
  explicit TextIndexManager(std::optional<Map> indexes) : indexes_(std::move(indexes)) {}
  void update_index_metadata(const common::document::ResolvedDocument* deleted,
                             const common::document::ResolvedDocument* inserted,
                             const common::types::WriteTimestamp& ts);

  std::optional<Map> indexes_;
};

}  // namespace quorva::search
