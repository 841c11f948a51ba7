#pragma once
// MemoryTextIndex: every write to a text index's table made after the index's disk snapshot.
// It holds the latest version of each document written since `min_ts` (as a term list), a
// tombstone for every version that a write removed or replaced (those versions may live on disk
// only), and per timestamp the changes the writes made to the BM25 statistics. A search combines
// it with the disk segments: which of its terms match the query tokens, how the statistics moved
// after the disk snapshot, which disk documents are stale, and which of its own documents match.
//
// All containers share structure: a copy costs little and is what readers search while the owner
// goes on updating its own copy. One writer per copy; no lock.
//
// Reference counts in the term table: each token occurrence held by a term list of a document or
// a tombstone takes one, and each entry of a timestamp's term frequency diffs takes one more.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/types/repeatable_timestamp.h"
#include "search/aggregation.h"
#include "search/memory_index/term_list.h"
#include "search/memory_index/term_table.h"
#include "search/schema.h"
#include "search/searcher.h"
#include "sync_types/timestamp.h"
#include "value/internal_id.h"

namespace quorva::search {

// Write timestamps as one ordered number: committed ones by value, `Pending` above them all.
uint64_t write_ts_order(const common::types::WriteTimestamp& ts);
common::types::WriteTimestamp write_ts_from_order(uint64_t order);

struct MemoryDocument {
  common::types::WriteTimestamp ts;
  TermList term_list;
  double creation_time = 0;
  uint32_t num_search_tokens = 0;  // the document length for BM25
};

struct Tombstone {
  value::InternalId id;
  TermList term_list;
};

struct TimestampStatistics {
  // Term id -> documents containing it (search field). Structurally shared: each write of a
  // commit changes the entry of its timestamp on a copy of the snapshot, which would otherwise
  // copy every term the commit's earlier writes added.
  persistent::PersistentMap<uint32_t, int32_t> term_freq_diffs;
  std::map<uint32_t, int32_t> num_terms_diffs;  // field id -> term occurrences
  int32_t total_docs_diff = 0;
};

class MemoryTextIndex {
 public:
  explicit MemoryTextIndex(common::types::WriteTimestamp min_ts);

  // One write of one document: an insert has no old terms, a delete no new value. The old terms
  // are those of the version replaced, which may live on disk only.
  void update(const value::InternalId& id, common::types::WriteTimestamp ts,
              const std::vector<DocumentTerm>* old_terms,
              const std::pair<std::vector<DocumentTerm>, double>* new_value);
  // Drops everything written before Committed(new_min_ts).
  void truncate(sync_types::Timestamp new_min_ts);
  // Estimated memory use in bytes.
  uint64_t size() const;

  // Offers the aggregator the terms matching each query token.
  void query_tokens(const std::vector<TokenQuery>& queries, TokenMatchAggregator& aggregator) const;
  // The disk statistics with the changes made after the snapshot added.
  Bm25Stats update_bm25_stats(sync_types::Timestamp snapshot_ts,
                              const std::vector<lumivar::Term>& terms, Bm25Stats stats) const;
  // Nothing when no memory document can match.
  std::optional<PreparedMemoryPostingListQuery> prepare_posting_list_query(
      const std::vector<lumivar::Term>& and_terms, const std::vector<OrTerm>& or_terms,
      const Bm25Stats& stats) const;
  // The documents whose disk versions are stale and could match.
  std::set<value::InternalId> query_tombstones(sync_types::Timestamp snapshot_ts,
                                               const PreparedMemoryPostingListQuery& query) const;
  void query_posting_lists(sync_types::Timestamp snapshot_ts,
                           const PreparedMemoryPostingListQuery& query,
                           PostingListMatchAggregator& aggregator) const;

  const common::types::WriteTimestamp& min_ts() const { return min_ts_; }
  const common::types::WriteTimestamp& max_ts() const { return max_ts_; }
  const TermTable& term_table() const { return term_table_; }
  const persistent::PersistentMap<value::InternalId, MemoryDocument>& documents() const {
    return documents_;
  }
  uint64_t num_tombstones() const { return tombstones_.size(); }
  uint64_t num_statistics() const { return statistics_.size(); }
  // The statistics entry of a timestamp, or null.
  const TimestampStatistics* statistics_at(const common::types::WriteTimestamp& ts) const {
    return statistics_.find(write_ts_order(ts));
  }
  // Tombstones in timestamp order.
  template <typename F>
  void for_each_tombstone(F&& f) const {
    for (const auto& [seq, entry] : tombstones_) f(entry.first, entry.second);
  }

 private:
  // Fails unless the index holds every write after the snapshot; `message` is the error's head.
  void check_snapshot(sync_types::Timestamp snapshot_ts, const char* message) const;
  TermList term_list_of(const std::vector<DocumentTerm>& terms);
  void release(const TermList& list);
  void apply_stats(TimestampStatistics& stats, const std::vector<DocumentTerm>& terms,
                   int32_t sign);

  common::types::WriteTimestamp min_ts_;
  common::types::WriteTimestamp max_ts_;
  TermTable term_table_;
  persistent::PersistentMap<value::InternalId, MemoryDocument> documents_;
  // Sequence number -> (timestamp, tombstone): appended at the back, dropped from the front.
  persistent::PersistentMap<uint64_t, std::pair<common::types::WriteTimestamp, Tombstone>>
      tombstones_;
  uint64_t next_tombstone_seq_ = 0;
  persistent::PersistentMap<uint64_t, TimestampStatistics> statistics_;  // by `write_ts_order`
  TermListBytes documents_bytes_;
  TermListBytes tombstones_bytes_;
  uint64_t num_term_freq_diffs_ = 0;
};

}  // namespace quorva::search
