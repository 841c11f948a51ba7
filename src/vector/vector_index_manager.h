#pragma once
// VectorIndexManager: the vector-index part of every database snapshot. Per vector index (by the
// id of its metadata document): the index's on-disk state and, once the start-up rebuild has
// handed them over, its memory index of writes after the disk snapshot. Every committed write
// passes through `update`: document writes grow the memory indexes of their table, index
// metadata writes create, advance (truncating memory indexes) and drop entries. Copies share
// every entry a later write does not touch.
//
// Bootstrapping (from the index registry at load): states only; document writes are left to the
// start-up rebuild, and readers other than `flushable_in_memory_index_sizes` fail with
// "Vector indexes are bootstrapping and not yet available for use".
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/runtime/runtime.h"
#include "common/types/search_index_metric_labels.h"
#include "common/document/resolved_document.h"
#include "common/search_index/segments.h"
#include "common/search_index/vector_index.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "indexing/index_registry.h"
#include "vector/brenix_index.h"
#include "vector/memory_index.h"
#include "vector/query.h"

namespace quorva::storage {
class Storage;
}

namespace quorva::vector {

using common::types::IndexId;

// FeatureTemporarilyUnavailable "VectorIndexesUnavailable".
errors::Error vector_indexes_unavailable_error();

// What searches and merges the disk segments of an index, reading them from the search storage.
class VectorSearcher {
 public:
  virtual ~VectorSearcher() = default;
  // The hits of every segment for the query's limit plus `overfetch_delta`, merged best first and
  // cut to that many.
  virtual runtime::Future<std::vector<VectorSearchQueryResult>> execute_multi_segment_vector_query(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> segments, BrenixSchema schema,
      CompiledVectorSearch query, uint32_t overfetch_delta,
      common::types::SearchIndexMetricLabels labels) = 0;
  // Merges the segments into one new stored segment and gives its record.
  virtual runtime::Future<common::search_index::FragmentedVectorSegment> execute_vector_compaction(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> segments, size_t dimension,
      common::types::SearchIndexMetricLabels labels) = 0;
};

class VectorIndexManager {
 public:
  struct Entry {
    common::search_index::VectorIndexState state;
    // Absent while bootstrapping.
    std::optional<MemoryVectorIndex> memory_index;
  };
  using Map = persistent::PersistentMap<IndexId, Entry>;

  // The states of every vector index the registry lists.
  static VectorIndexManager bootstrap_index_metadata(const indexing::IndexRegistry& registry);
  // Empty, bootstrapping.
  static VectorIndexManager bootstrapping() { return VectorIndexManager(false, {}); }
  // Ready with the given states and memory indexes (the start-up rebuild's).
  static VectorIndexManager ready(Map indexes = {}) {
    return VectorIndexManager(true, std::move(indexes));
  }

  bool is_bootstrapping() const noexcept { return !ready_; }

  // Applies one committed write (either revision may be absent). The byte estimate: 50 + 4 x the
  // dimension for each vector index of the document's table.
  uint64_t update(const indexing::IndexRegistry& registry,
                  const common::document::ResolvedDocument* deletion,
                  const common::document::ResolvedDocument* insertion,
                  const common::types::WriteTimestamp& ts);

  // The index's entry (none for an unknown id); the bootstrapping error while bootstrapping.
  const Entry* require_ready_index(const IndexId& id) const;
  std::optional<uint64_t> num_transactions(const IndexId& id) const;
  // (id, memory size) of every backfilled or enabled index; nothing while bootstrapping.
  std::vector<std::pair<IndexId, uint64_t>> flushable_in_memory_index_sizes() const;
  // (id, memory size) of every index; the bootstrapping error while bootstrapping.
  std::vector<std::pair<IndexId, uint64_t>> backfilled_and_enabled_index_sizes() const;

  // Searches one index at this snapshot: its disk segments through `searcher` (for the limit plus
  // the documents changed since the disk snapshot) and its memory index, dropping stale disk
  // hits; the merge runs in a blocking section. Best first, at most the compiled limit. The
  // manager, `index` and `searcher` must outlive the returned future.
  runtime::Future<std::vector<VectorSearchQueryResult>> vector_search(
      const indexing::Index& index, InternalVectorSearch query, VectorSearcher& searcher,
      std::shared_ptr<storage::Storage> search_storage = nullptr,
      const std::string& cluster = "") const;

  const Map& indexes() const noexcept { return indexes_; }

 private:
  VectorIndexManager(bool ready, Map indexes) : ready_(ready), indexes_(std::move(indexes)) {}
  void update_index_metadata(const common::document::ResolvedDocument* deletion,
                             const common::document::ResolvedDocument* insertion,
                             const common::types::WriteTimestamp& ts);
  void insert(const IndexId& id, common::search_index::VectorIndexState state,
              MemoryVectorIndex memory);
  void update_state(const IndexId& id, common::search_index::VectorIndexState state,
                    const common::search_index::VectorIndexSnapshot& snapshot);

  bool ready_;
  Map indexes_;
};

}  // namespace quorva::vector
