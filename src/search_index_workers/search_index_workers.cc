#include "search_index_workers/search_index_workers.h"

#include <string>
#include <utility>

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "search_index_workers/flusher.h"
#include "search_index_workers/retriable_worker.h"
#include "search_index_workers/search_compactor.h"
#include "search_index_workers/search_worker.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
template <typename Kind>
std::unique_ptr<runtime::SpawnHandle> spawn_flusher(
    runtime::RuntimePtr rt, runtime::TaskName task, std::string name, runtime::Duration delay,
    FlusherParams params, std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer,
    FlusherType type) {
  std::optional<SearchIndexWorker::Subscribe> subscribe;
  if (type == FlusherType::LiveFlush) subscribe = live_flush_wake(params.db, Kind::kType);
  auto flusher = std::make_shared<SearchFlusher<Kind>>(std::move(params), std::move(writer), type);
  auto worker = std::make_shared<SearchIndexWorker>([flusher] { return flusher->step(); },
                                                    std::move(subscribe));
  return rt->spawn(task, retry_loop_expect_occs_and_overloaded(
                             std::move(name), rt, delay,
                             common::knobs::INDEX_WORKERS_INITIAL_BACKOFF.get(),
                             common::knobs::SEARCH_INDEX_FLUSHER_MAX_BACKOFF.get(), worker));
}

template <typename Kind>
std::unique_ptr<runtime::SpawnHandle> spawn_compactor(
    runtime::RuntimePtr rt, runtime::TaskName task, std::string name, database::Database db,
    std::shared_ptr<typename Kind::Searcher> searcher, storage::StoragePtr storage,
    std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer) {
  auto compactor = std::make_shared<SearchIndexCompactor<Kind>>(
      rt, std::move(db), std::move(searcher), std::move(storage), CompactionConfig::from_knobs(),
      std::move(writer));
  auto worker = std::make_shared<SearchIndexWorker>([compactor] { return compactor->step(); },
                                                    std::nullopt);
  return rt->spawn(task, retry_loop_expect_occs_and_overloaded(
                             std::move(name), rt, runtime::Duration(0),
                             common::knobs::SEARCH_COMPACTOR_INITIAL_BACKOFF.get(),
                             common::knobs::SEARCH_COMPACTOR_MAX_BACKOFF.get(), worker));
}
}  // namespace

SearchIndexWorkers SearchIndexWorkers::create_and_start(
    runtime::RuntimePtr rt, database::Database db, storage::StoragePtr search_storage,
    std::shared_ptr<search::SegmentTermMetadataFetcher> fetcher,
    std::shared_ptr<search::Searcher> text_searcher,
    std::shared_ptr<vector::VectorSearcher> vector_searcher) {
  BuildArgs vector_args{rt, search_storage, nullptr,
                        common::knobs::MULTI_SEGMENT_FULL_SCAN_THRESHOLD_KB.get()};
  BuildArgs text_args{rt, search_storage, std::move(fetcher), 0};
  auto vector_writer = std::make_shared<VectorMetadataWriter>(db, vector_args);
  auto text_writer = std::make_shared<TextMetadataWriter>(db, text_args);
  const uint64_t vector_limit = common::knobs::VECTOR_INDEX_SIZE_SOFT_LIMIT.get();
  const uint64_t text_limit = common::knobs::SEARCH_INDEX_SIZE_SOFT_LIMIT.get();
  const FlusherParams vector_params{rt, db, vector_args, vector_limit, vector_limit};
  const FlusherParams text_params{rt, db, text_args, text_limit, text_limit};
  const runtime::Duration vector_delay = std::chrono::seconds(5);
  const runtime::Duration none(0);

  SearchIndexWorkers out;
  out.handles_.push_back(spawn_flusher<VectorSearchIndex>(
      rt, runtime::task_names::kVectorBackfillFlush, "VectorBackfillFlusher", vector_delay,
      vector_params, vector_writer, FlusherType::Backfill));
  out.handles_.push_back(spawn_flusher<VectorSearchIndex>(
      rt, runtime::task_names::kVectorLiveFlush, "VectorLiveFlusher", vector_delay, vector_params,
      vector_writer, FlusherType::LiveFlush));
  out.handles_.push_back(spawn_compactor<VectorSearchIndex>(
      rt, runtime::task_names::kVectorCompact, "VectorCompactor", db, std::move(vector_searcher),
      search_storage, vector_writer));
  out.handles_.push_back(spawn_flusher<TextSearchIndex>(rt, runtime::task_names::kTextLiveFlush,
                                                        "TextLiveFlusher", none, text_params,
                                                        text_writer, FlusherType::LiveFlush));
  out.handles_.push_back(spawn_flusher<TextSearchIndex>(
      rt, runtime::task_names::kTextBackfillFlush, "TextBackfillFlusher", none, text_params,
      text_writer, FlusherType::Backfill));
  out.handles_.push_back(spawn_compactor<TextSearchIndex>(
      rt, runtime::task_names::kTextCompact, "TextCompactor", db, std::move(text_searcher),
      search_storage, text_writer));
  return out;
}

void SearchIndexWorkers::shutdown() {
  for (const std::unique_ptr<runtime::SpawnHandle>& h : handles_) h->shutdown();
}

runtime::Future<void> SearchIndexWorkers::join() {
  for (const std::unique_ptr<runtime::SpawnHandle>& h : handles_) {
    try {
      co_await h->join();
    } catch (const errors::Error&) {
      // Stopped by `shutdown`, or ended by a failure the task reported itself.
    }
  }
}

}  // namespace quorva::search_index_workers
