#pragma once
// The segment search service as the text search sees it: one call per disk segment and phase,
// with the records those calls exchange. The service itself (fetching, caching and opening
// segments) lives above this layer and implements `Searcher`.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "common/types/object_key.h"
#include "common/types/repeatable_timestamp.h"
#include "common/types/search_index_metric_labels.h"
#include "lumivar/schema/term.h"
#include "storage/storage.h"
#include "value/internal_id.h"

namespace quorva::search {

// One query token.
struct TokenQuery {
  lumivar::Term term;
  uint32_t max_distance = 0;  // at most 2
  bool prefix = false;
  friend bool operator==(const TokenQuery&, const TokenQuery&) = default;
};

// One indexed term matched by the token at `query_index`.
struct TokenMatch {
  lumivar::Term term;
  uint32_t distance = 0;
  uint32_t query_index = 0;
  bool prefix = false;
  friend bool operator==(const TokenMatch&, const TokenMatch&) = default;
};
// Smaller is better: (distance, prefix, term bytes, query index).
bool token_match_less(const TokenMatch& a, const TokenMatch& b);

struct Bm25Stats {
  uint64_t num_documents = 0;
  std::map<uint32_t, uint64_t> num_terms_by_field;  // field id -> tokens of the field
  std::map<lumivar::Term, uint64_t> doc_frequencies;

  // Adds every member; keys missing on one side count as 0.
  Bm25Stats& operator+=(const Bm25Stats& other);
  friend bool operator==(const Bm25Stats&, const Bm25Stats&) = default;
};

// A scored search term.
struct OrTerm {
  lumivar::Term term;
  uint64_t doc_frequency = 0;  // documents of the whole index containing the term
  float bm25_boost = 1.0f;
  friend bool operator==(const OrTerm&, const OrTerm&) = default;
};

struct PostingListQuery {
  std::vector<OrTerm> or_terms;
  std::vector<lumivar::Term> and_terms;
  // Documents tombstoned in the memory index: never results of a segment.
  std::vector<value::InternalId> deleted_internal_ids;
  std::map<uint32_t, uint64_t> num_terms_by_field;
  uint64_t num_documents = 0;
  size_t max_results = 0;
};

struct PostingListMatch {
  value::InternalId internal_id;
  common::types::WriteTimestamp ts = common::types::WriteTimestamp::pending();
  double creation_time = 0;
  float bm25_score = 0;
  friend bool operator==(const PostingListMatch&, const PostingListMatch&) = default;
};
// Larger is better: (score, creation time, internal id bytes, ts), floats by their total order,
// a pending write after every committed one.
bool posting_list_match_less(const PostingListMatch& a, const PostingListMatch& b);

// The four objects of one disk text segment.
struct FragmentedTextStorageKeys {
  common::types::ObjectKey segment;
  common::types::ObjectKey id_tracker;
  common::types::ObjectKey deleted_terms_table;
  common::types::ObjectKey alive_bitset;

  static FragmentedTextStorageKeys from(const common::search_index::FragmentedTextSegment& s) {
    return {s.segment_key, s.id_tracker_key, s.deleted_terms_table_key, s.alive_bitset_key};
  }
  friend bool operator==(const FragmentedTextStorageKeys&,
                         const FragmentedTextStorageKeys&) = default;
};

class Searcher {
 public:
  virtual ~Searcher() = default;

  // The segment's terms matching the queries, ascending in `token_match_less` order, over at
  // most `limit` distinct terms.
  virtual runtime::Future<std::vector<TokenMatch>> query_tokens(
      std::shared_ptr<storage::Storage> search_storage, FragmentedTextStorageKeys keys,
      std::vector<TokenQuery> queries, size_t limit,
      common::types::SearchIndexMetricLabels labels) = 0;
  virtual runtime::Future<Bm25Stats> query_bm25_stats(
      std::shared_ptr<storage::Storage> search_storage, FragmentedTextStorageKeys keys,
      std::vector<lumivar::Term> terms, common::types::SearchIndexMetricLabels labels) = 0;
  // Best first, at most `query.max_results`.
  virtual runtime::Future<std::vector<PostingListMatch>> query_posting_lists(
      std::shared_ptr<storage::Storage> search_storage, FragmentedTextStorageKeys keys,
      PostingListQuery query, common::types::SearchIndexMetricLabels labels) = 0;
  // Merges the segments' alive documents into one new stored segment and gives its record; the
  // input segments' objects stay as they are.
  virtual runtime::Future<common::search_index::FragmentedTextSegment> execute_text_compaction(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<FragmentedTextStorageKeys> segments,
      common::types::SearchIndexMetricLabels labels) = 0;
};

// The term ordinals of stored text segments, for the delete propagation of the index workers.
class SegmentTermMetadataFetcher {
 public:
  virtual ~SegmentTermMetadataFetcher() = default;
  // Per field, the ordinal of each value in the segment's term dictionary, in the values' order.
  virtual runtime::Future<std::map<lumivar::Field, std::vector<uint64_t>>> fetch_term_ordinals(
      std::shared_ptr<storage::Storage> search_storage, common::types::ObjectKey segment_key,
      std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> values,
      common::types::SearchIndexMetricLabels labels) = 0;
};

}  // namespace quorva::search
