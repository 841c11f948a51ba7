#include "search/searcher/searcher.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/join_set.h"
#include "search/disk_index/index_reader.h"
#include "search/incremental_index/incremental_index.h"
#include "search/searcher/metrics.h"
#include "search/searcher_knobs.h"
#include "vector/result_merger.h"

namespace quorva::search::searcher {

namespace fs = std::filesystem;
using common::types::SearchIndexMetricLabels;

namespace {

constexpr std::string_view kTarget = "search::searcher::searcher";

size_t checked_product(size_t a, size_t b) {
  size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    throw errors::Error(fmt::format("Searcher pool queue size {} x {} overflows", a, b));
  }
  return out;
}

}  // namespace

SearcherPoolSizes pool_sizes() {
  const size_t mult = *QUEUE_SIZE_MULTIPLIER;
  return SearcherPoolSizes{
      {1000, 50},
      {checked_product(*MAX_CONCURRENT_VECTOR_SEARCHES, mult), *MAX_CONCURRENT_VECTOR_SEARCHES},
      {checked_product(*MAX_CONCURRENT_TEXT_SEARCHES, mult), *MAX_CONCURRENT_TEXT_SEARCHES},
      {checked_product(*MAX_CONCURRENT_SEGMENT_COMPACTIONS, mult),
       *MAX_CONCURRENT_SEGMENT_COMPACTIONS}};
}

SearcherImpl::SearcherImpl(runtime::RuntimePtr rt, fs::path local_dir, uint64_t archive_max_bytes)
    : rt_(rt),
      general_(rt, 1000, 50, "general"),
      archive_(local_dir, archive_max_bytes, general_, *MAX_CONCURRENT_SEGMENT_FETCHES, rt),
      vector_(rt, pool_sizes().vector.queue, pool_sizes().vector.workers, "vector"),
      text_(rt, pool_sizes().text.queue, pool_sizes().text.workers, "text"),
      vector_compactor_(rt, pool_sizes().vector_compactor.queue,
                        pool_sizes().vector_compactor.workers, "vector_compactor"),
      fetcher_(archive_),
      compactor_(rt, fragmented_segment::FragmentedSegmentFetcher(archive_), vector_compactor_),
      prefetcher_(rt, fragmented_segment::FragmentedSegmentFetcher(archive_),
                  *MAX_CONCURRENT_VECTOR_SEGMENT_PREFETCHES),
      vector_cache_(rt, *MAX_VECTOR_LRU_SIZE, *MAX_CONCURRENT_VECTOR_SEARCHES, vector_),
      text_cache_(rt, *MAX_TEXT_LRU_ENTRIES, *MAX_CONCURRENT_TEXT_SEARCHES, 200,
                  "text_segment_cache") {}

runtime::Future<std::shared_ptr<const TextSegment>> SearcherImpl::load_text_segment(
    storage::StoragePtr storage, FragmentedTextStorageKeys keys, SearchIndexMetricLabels labels) {
  const archive::ArchiveCacheManager cache = archive_;
  std::vector<archive::ArchiveRequest> requests = {
      {keys.segment, SearchFileType::Text, false},
      {keys.alive_bitset, SearchFileType::TextAliveBitset, true},
      {keys.deleted_terms_table, SearchFileType::TextDeletedTerms, true},
      {keys.id_tracker, SearchFileType::TextIdTracker, true}};
  auto fetching =
      cache.get_all(storage, std::move(requests), std::move(labels), "load_text_segment_paths");
  std::vector<archive::CachedPath> done = co_await std::move(fetching);
  const TextDiskSegmentPaths paths{done[0].path, done[1].path, done[2].path, done[3].path};
  // The opened segment keeps its files on disk while it is cached.
  std::vector<archive::DirHold> holds;
  for (archive::CachedPath& p : done) holds.push_back(std::move(p.hold));
  runtime::BoundedThreadPool pool = text_;
  auto pending = text_cache_.get(paths, [pool, paths, holds]() mutable {
    return [](runtime::BoundedThreadPool p, TextDiskSegmentPaths at,
              std::vector<archive::DirHold> held) -> runtime::Future<TextSegment> {
      const TextDiskSegmentPaths local = at;
      auto opening = p.execute([local] { return open_text_segment(local); });
      TextSegment opened = co_await std::move(opening);
      opened.holds = std::move(held);
      co_return opened;
    }(pool, paths, std::move(holds));
  });
  co_return co_await std::move(pending);
}

runtime::Future<std::vector<TokenMatch>> SearcherImpl::query_tokens(
    storage::StoragePtr storage, FragmentedTextStorageKeys keys, std::vector<TokenQuery> queries,
    size_t max_results, SearchIndexMetricLabels labels) {
  metrics::StatusTimer timer = text_query_tokens_searcher_latency_seconds();
  std::shared_ptr<const TextSegment> segment =
      co_await load_text_segment(storage, std::move(keys), std::move(labels));
  auto shared_queries = std::make_shared<const std::vector<TokenQuery>>(std::move(queries));
  auto job = general_.execute([segment, shared_queries, max_results] {
    return query_tokens_impl(*segment, *shared_queries, max_results);
  });
  std::vector<TokenMatch> out = co_await std::move(job);
  timer.finish();
  co_return out;
}

runtime::Future<Bm25Stats> SearcherImpl::query_bm25_stats(storage::StoragePtr storage,
                                                          FragmentedTextStorageKeys keys,
                                                          std::vector<lumivar::Term> terms,
                                                          SearchIndexMetricLabels labels) {
  metrics::StatusTimer timer = text_query_bm25_searcher_latency_seconds();
  std::shared_ptr<const TextSegment> segment =
      co_await load_text_segment(storage, std::move(keys), std::move(labels));
  auto shared_terms = std::make_shared<const std::vector<lumivar::Term>>(std::move(terms));
  auto job = general_.execute(
      [segment, shared_terms] { return query_bm25_stats_impl(*segment, *shared_terms); });
  Bm25Stats out = co_await std::move(job);
  timer.finish();
  co_return out;
}

runtime::Future<std::vector<PostingListMatch>> SearcherImpl::query_posting_lists(
    storage::StoragePtr storage, FragmentedTextStorageKeys keys, PostingListQuery query,
    SearchIndexMetricLabels labels) {
  metrics::StatusTimer timer = text_query_posting_lists_searcher_latency_seconds();
  std::shared_ptr<const TextSegment> segment =
      co_await load_text_segment(storage, std::move(keys), std::move(labels));
  auto shared_query = std::make_shared<const PostingListQuery>(std::move(query));
  auto job = general_.execute(
      [segment, shared_query] { return query_posting_lists_impl(*segment, *shared_query); });
  std::vector<PostingListMatch> out = co_await std::move(job);
  timer.finish();
  co_return out;
}

runtime::Future<common::search_index::FragmentedTextSegment> SearcherImpl::execute_text_compaction(
    storage::StoragePtr storage, std::vector<FragmentedTextStorageKeys> segments,
    SearchIndexMetricLabels labels) {
  metrics::StatusTimer timer = text_compaction_searcher_latency_seconds();
  common::search_index::FragmentedTextSegment out =
      co_await incremental_index::fetch_compact_and_upload_text_segment(
          rt_, archive_, general_, storage, std::move(segments), std::move(labels));
  timer.finish();
  co_return out;
}

runtime::Future<std::map<lumivar::Field, std::vector<uint64_t>>> SearcherImpl::fetch_term_ordinals(
    storage::StoragePtr storage, common::types::ObjectKey segment_key,
    std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> values,
    SearchIndexMetricLabels labels) {
  metrics::StatusTimer timer = text_query_term_ordinals_searcher_timer();
  auto fetching =
      archive_.get(storage, std::move(segment_key), SearchFileType::Text, labels.to_owned());
  const archive::CachedPath fetched = co_await std::move(fetching);
  auto opening = disk_index::index_reader_for_directory(fetched.path);
  lumivar::IndexReader reader = co_await std::move(opening);
  std::map<lumivar::Field, std::vector<uint64_t>> out = term_ordinals(reader.searcher(), values);
  timer.finish();
  co_return out;
}

runtime::Future<std::vector<vector::VectorSearchQueryResult>>
SearcherImpl::execute_multi_segment_vector_query(
    storage::StoragePtr storage,
    std::vector<common::search_index::FragmentedVectorSegmentPaths> segments,
    vector::BrenixSchema schema, vector::CompiledVectorSearch query, uint32_t overfetch_delta,
    SearchIndexMetricLabels labels) {
  metrics::CancelableTimer timer = vector_query_timer();
  const uint32_t k = query.limit + overfetch_delta;
  std::vector<fragmented_segment::FragmentedSegmentStorageKeys> keys;
  keys.reserve(segments.size());
  for (const auto& s : segments)
    keys.push_back(fragmented_segment::FragmentedSegmentStorageKeys::try_from(s));
  vector::result_merger::MergeHeap heap;
  auto ops = fetcher_.stream_fetch_fragmented_segments(storage, labels, std::move(keys));
  auto shared_query = std::make_shared<const vector::CompiledVectorSearch>(std::move(query));
  auto shared_schema = std::make_shared<const vector::BrenixSchema>(std::move(schema));
  {
    runtime::JoinSet<fragmented_segment::FetchedVectorSegment> set;
    size_t next = 0;
    while (next < ops.size() && set.size() < 4) set.spawn("vector_query_fetch", ops[next++]());
    while (!set.empty()) {
      auto outcome = co_await set.join_next();
      if (!outcome) break;
      fragmented_segment::FetchedVectorSegment fetched = std::move(*outcome).get();
      if (next < ops.size()) set.spawn("vector_query_fetch", ops[next++]());
      auto loading = vector_cache_.get(std::move(fetched));
      std::shared_ptr<const fragmented_segment::SizedVectorSegment> seg =
          co_await std::move(loading);
      auto searching = vector_.execute([seg, shared_query, shared_schema, overfetch_delta] {
        metrics::StatusTimer schema_timer = vector_schema_query_timer();
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::vector<vector::VectorSearchQueryResult>> result;
        std::string outcome;
        try {
          result = vector::search_segment(*seg->segment, *shared_query, overfetch_delta,
                                          kSlowVectorQueryMillis, false);
          outcome = fmt::format("Ok({} results)", result->size());
        } catch (const errors::Error& e) {
          outcome = fmt::format("Err({})", e.display());
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
          if (ms > static_cast<int64_t>(kSlowVectorQueryMillis)) {
            log::warn(kTarget,
                      "Slow vector query, duration: {}ms, results: {} schema: {}, "
                      "overfetch_delta: {}",
                      ms, outcome, shared_schema->debug_string(), overfetch_delta);
          }
          schema_timer.finish();
          throw;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        if (ms > static_cast<int64_t>(kSlowVectorQueryMillis)) {
          log::warn(kTarget,
                    "Slow vector query, duration: {}ms, results: {} schema: {}, "
                    "overfetch_delta: {}",
                    ms, outcome, shared_schema->debug_string(), overfetch_delta);
        }
        schema_timer.finish();
        return std::move(*result);
      });
      std::vector<vector::VectorSearchQueryResult> hits = co_await std::move(searching);
      vector::result_merger::push_results_to_heap(heap, std::move(hits), k);
    }
  }
  std::vector<vector::VectorSearchQueryResult> out =
      vector::result_merger::heap_to_sorted_results(heap);
  log::debug(kTarget,
             "Finished querying {} vectors from {} segment(s) to get {} limit + overfetch results",
             out.size(), segments.size(), k);
  timer.finish(true);
  co_return out;
}

runtime::Future<common::search_index::FragmentedVectorSegment>
SearcherImpl::execute_vector_compaction(
    storage::StoragePtr storage,
    std::vector<common::search_index::FragmentedVectorSegmentPaths> segments, size_t dimension,
    SearchIndexMetricLabels labels) {
  std::vector<fragmented_segment::FragmentedSegmentStorageKeys> keys;
  for (const auto& s : segments)
    keys.push_back(fragmented_segment::FragmentedSegmentStorageKeys::try_from(s));
  common::search_index::FragmentedVectorSegment out =
      co_await compactor_.compact(storage, std::move(keys), dimension, labels);
  metrics::StatusTimer prefetch_timer = vector_compaction_prefetch_timer();
  fragmented_segment::FragmentedSegmentStorageKeys new_keys{out.segment_key, out.id_tracker_key,
                                                            out.deleted_bitset_key};
  auto prefetching = fetcher_.fetch_fragmented_segment(storage, labels, std::move(new_keys));
  (void)co_await std::move(prefetching);
  prefetch_timer.finish();
  co_return out;
}

}  // namespace quorva::search::searcher
