#pragma once
// One compiled text query answered over a text index whose state is spread over its immutable
// disk segments (each asked through the segment searcher) and its memory index of later writes.
// Three phases, each fanned out to every segment at once while the memory index does its share
// on the calling task: find the indexed terms matching the query tokens; sum their BM25
// statistics over the whole index; fetch and score the matching documents. Statistics are global,
// so a document scores the same wherever it is stored.
#include <memory>
#include <utility>
#include <vector>

#include "common/index/index_key.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "common/types/search_index_metric_labels.h"
#include "search/memory_index/memory_text_index.h"
#include "search/query/compile.h"
#include "search/searcher.h"
#include "storage/storage.h"
#include "sync_types/timestamp.h"

namespace quorva::search {

// Distinct terms kept by the token phase, and asked of each segment.
inline constexpr size_t kMaxTokenMatches = 64;
// Scored documents asked of each segment and kept overall.
inline constexpr size_t kMaxPostingListResults = 1024;

// A candidate document revision with its BM25 score.
struct CandidateRevision {
  common::types::WriteTimestamp ts;  // committed, or pending for the transaction's own writes
  value::InternalId id;
  double creation_time = 0;
  float score = 0;
  friend bool operator==(const CandidateRevision&, const CandidateRevision&) = default;
};

using SearchCandidates = std::vector<std::pair<CandidateRevision, common::index::IndexKeyBytes>>;

// The key of a candidate: sorts by score, then by creation time, newest first.
common::index::IndexKeyBytes candidate_index_key(const CandidateRevision& c);

struct TextSearchInputs {
  std::vector<QueryTerm> text_query;
  std::vector<CompiledFilterCondition> filter_conditions;
  MemoryTextIndex memory_index;  // a cheap copy, read only
  sync_types::Timestamp disk_index_ts;
  std::vector<FragmentedTextStorageKeys> segments;
  std::shared_ptr<Searcher> searcher;
  std::shared_ptr<storage::Storage> search_storage;
  common::types::SearchIndexMetricLabels labels;
};

// Best first. Must run on an executor task: segment requests are spawned as named tasks.
runtime::Future<SearchCandidates> search(TextSearchInputs inputs);

}  // namespace quorva::search
