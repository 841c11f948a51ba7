#pragma once
// The searcher: every question asked of the immutable segments in the search storage, answered by
// fetching their files once into a local archive cache, opening each segment once into a
// size-bounded cache, and running the CPU-bound work on bounded pools so that no executor thread
// blocks:
//
//   "general"          1000 queued / 50 threads: text query bodies, archive fetches, opening and
//                      merging text compaction inputs
//   "vector"           MAX_CONCURRENT_VECTOR_SEARCHES x QUEUE_SIZE_MULTIPLIER / ..._SEARCHES:
//                      vector segment opening and search
//   "text"             MAX_CONCURRENT_TEXT_SEARCHES x QUEUE_SIZE_MULTIPLIER / ..._SEARCHES: text
//                      segment opening
//   "vector_compactor" MAX_CONCURRENT_SEGMENT_COMPACTIONS x QUEUE_SIZE_MULTIPLIER / ...: vector
//                      compaction
//
// `InProcessSearcher` (in_process.h) is the handle the rest of the server holds.
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "async_lru/async_lru.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "search/archive/cache.h"
#include "search/fragmented_segment/fragmented_segment.h"
#include "search/searcher.h"
#include "search/searcher/text_segment.h"
#include "vector/brenix_index.h"
#include "vector/query.h"

namespace quorva::search::searcher {

// The archive cache's byte bound.
inline constexpr uint64_t kArchiveCacheMaxBytes = 524288000;
// Vector searches slower than this are logged; exact search is off.
inline constexpr uint64_t kSlowVectorQueryMillis = 100;

struct PoolSizes {
  size_t queue;
  size_t workers;
};
struct SearcherPoolSizes {
  PoolSizes general, vector, text, vector_compactor;
};
// The four pools' sizes from the knobs; a queue product beyond 64 bits is refused.
SearcherPoolSizes pool_sizes();

class SearcherImpl {
 public:
  // `archive_max_bytes` bounds the archive cache below `local_dir`.
  SearcherImpl(runtime::RuntimePtr rt, std::filesystem::path local_dir,
               uint64_t archive_max_bytes = kArchiveCacheMaxBytes);

  runtime::Future<std::vector<TokenMatch>> query_tokens(
      storage::StoragePtr storage, FragmentedTextStorageKeys keys, std::vector<TokenQuery> queries,
      size_t max_results, common::types::SearchIndexMetricLabels labels);
  runtime::Future<Bm25Stats> query_bm25_stats(storage::StoragePtr storage,
                                              FragmentedTextStorageKeys keys,
                                              std::vector<lumivar::Term> terms,
                                              common::types::SearchIndexMetricLabels labels);
  runtime::Future<std::vector<PostingListMatch>> query_posting_lists(
      storage::StoragePtr storage, FragmentedTextStorageKeys keys, PostingListQuery query,
      common::types::SearchIndexMetricLabels labels);
  runtime::Future<common::search_index::FragmentedTextSegment> execute_text_compaction(
      storage::StoragePtr storage, std::vector<FragmentedTextStorageKeys> segments,
      common::types::SearchIndexMetricLabels labels);
  runtime::Future<std::map<lumivar::Field, std::vector<uint64_t>>> fetch_term_ordinals(
      storage::StoragePtr storage, common::types::ObjectKey segment_key,
      std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> values,
      common::types::SearchIndexMetricLabels labels);

  // The best limit + overfetch hits over every segment, best first (at most 4 fetches at once,
  // segments searched one at a time in the order their fetches finish).
  runtime::Future<std::vector<vector::VectorSearchQueryResult>> execute_multi_segment_vector_query(
      storage::StoragePtr storage,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> segments,
      vector::BrenixSchema schema, vector::CompiledVectorSearch query, uint32_t overfetch_delta,
      common::types::SearchIndexMetricLabels labels);
  // Merges the segments into one new stored segment, then prefetches it into the archive cache.
  runtime::Future<common::search_index::FragmentedVectorSegment> execute_vector_compaction(
      storage::StoragePtr storage,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> segments, size_t dimension,
      common::types::SearchIndexMetricLabels labels);

  // The segment's four files through the archive cache, opened once in the text segment cache.
  runtime::Future<std::shared_ptr<const TextSegment>> load_text_segment(
      storage::StoragePtr storage, FragmentedTextStorageKeys keys,
      common::types::SearchIndexMetricLabels labels);

  const archive::ArchiveCacheManager& archive_cache() const { return archive_; }

 private:
  runtime::RuntimePtr rt_;
  runtime::BoundedThreadPool general_;
  archive::ArchiveCacheManager archive_;
  runtime::BoundedThreadPool vector_;
  runtime::BoundedThreadPool text_;
  runtime::BoundedThreadPool vector_compactor_;
  fragmented_segment::FragmentedSegmentFetcher fetcher_;
  fragmented_segment::FragmentedSegmentCompactor compactor_;
  fragmented_segment::FragmentedSegmentPrefetcher prefetcher_;
  fragmented_segment::VectorSegmentCache vector_cache_;
  async_lru::AsyncLru<TextDiskSegmentPaths, TextSegment> text_cache_;
};

}  // namespace quorva::search::searcher
