#pragma once
// MemoryVectorIndex: for one vector index, every committed write its disk segments do not hold
// yet: the newest revision of each document written since the disk snapshot, the revisions those
// writes removed (tombstones, in timestamp order) and the commit timestamps applied. A search
// scans it in full next to the disk search; `updated_matches` names the documents whose disk
// hits may be stale. Copies share structure, so each database snapshot holds its own cheaply.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "base/persistent/persistent_vector.h"
#include "common/types/repeatable_timestamp.h"
#include "sync_types/timestamp.h"
#include "value/internal_id.h"
#include "vector/brenix_index.h"
#include "vector/query.h"

namespace quorva::vector {

using common::types::WriteTimestamp;

// Committed timestamps by value, all before the pending marker.
std::strong_ordering compare(const WriteTimestamp& a, const WriteTimestamp& b);
struct WriteTimestampLess {
  bool operator()(const WriteTimestamp& a, const WriteTimestamp& b) const {
    return compare(a, b) < 0;
  }
};

class MemoryVectorIndex {
 public:
  using DocumentPtr = std::shared_ptr<const NormalizedBrenixDocument>;
  struct Revision {
    WriteTimestamp ts;
    DocumentPtr document;
  };

  explicit MemoryVectorIndex(WriteTimestamp ts) : min_ts_(ts), max_ts_(ts) {}

  const WriteTimestamp& min_ts() const noexcept { return min_ts_; }
  const WriteTimestamp& max_ts() const noexcept { return max_ts_; }
  // 96 per document + its size, 80 per tombstone + its size, 16 per transaction.
  uint64_t size() const;
  uint64_t num_transactions() const noexcept { return transactions_.size(); }
  uint64_t num_documents() const noexcept { return documents_.size(); }
  uint64_t num_tombstones() const noexcept { return tombstones_.size() - tombstones_start_; }

  // One committed write of document `id`: `old_doc` the replaced or deleted revision's engine
  // form, `new_doc` the written one's (either may be absent). Errors: "Expected min_ts:{} <=
  // ts:{} ", "Expected max_ts:{} <= ts:{} " (nothing changed), "Condition failed: `*prev_ts <
  // ts`".
  void update(const value::InternalId& id, WriteTimestamp ts, const BrenixDocument* old_doc,
              const BrenixDocument* new_doc);
  // Drops everything before `new_min_ts`. "Expected new_min_ts:{} >= min_ts:{} ".
  void truncate(sync_types::Timestamp new_min_ts);
  // Matching documents, best first, at most the query's limit. "Timestamps are out of order!
  // min ts:{} snapshot_ts:{}" when the index does not begin right after `snapshot_ts`.
  std::vector<VectorSearchQueryResult> query(sync_types::Timestamp snapshot_ts,
                                             const CompiledVectorSearch& query) const;
  // The documents that had a matching revision removed after `snapshot_ts`.
  std::set<value::InternalId> updated_matches(sync_types::Timestamp snapshot_ts,
                                              const CompiledVectorSearch& query) const;

  // The documents and their revisions, in id order (for building segments).
  const persistent::PersistentMap<value::InternalId, Revision>& documents() const noexcept {
    return documents_;
  }

 private:
  void check_snapshot(sync_types::Timestamp snapshot_ts, bool two_blanks) const;

  WriteTimestamp min_ts_;
  WriteTimestamp max_ts_;
  persistent::PersistentMap<value::InternalId, Revision> documents_;
  // Entries before `tombstones_start_` have been truncated away.
  persistent::PersistentVector<std::pair<WriteTimestamp, DocumentPtr>> tombstones_;
  size_t tombstones_start_ = 0;
  persistent::PersistentMap<WriteTimestamp, bool, WriteTimestampLess> transactions_;
  uint64_t documents_size_ = 0;
  uint64_t tombstones_size_ = 0;
};

}  // namespace quorva::vector
