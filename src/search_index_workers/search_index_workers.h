#pragma once
// The background workers that keep the text and vector search indexes of a deployment current:
// for each kind a backfill flusher, a live flusher and a compactor, sharing the kind's metadata
// writer, each in its own worker loop under the retry loop, on its own named task. The fast-forward worker is
// started by the application beside these.
#include <memory>
#include <vector>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "search/searcher.h"
#include "storage/storage.h"
#include "vector/vector_index_manager.h"

namespace quorva::search_index_workers {

class SearchIndexWorkers {
 public:
  // Builds the two metadata writers and the six workers and spawns their tasks, in this order:
  // "vector_backfill_flush", "vector_live_flush", "vector_compact", "text_live_flush",
  // "text_backfill_flush", "text_compact". The vector flushers start 5 s after their "Starting"
  // line, the others at once. Returns at once.
  static SearchIndexWorkers create_and_start(
      runtime::RuntimePtr rt, database::Database db, storage::StoragePtr search_storage,
      std::shared_ptr<search::SegmentTermMetadataFetcher> fetcher,
      std::shared_ptr<search::Searcher> text_searcher,
      std::shared_ptr<vector::VectorSearcher> vector_searcher);

  // Asks every task to stop, in spawn order; does not wait. The handles stay.
  void shutdown();
  // Completes once every task has ended (after `shutdown`), whatever each one's outcome.
  runtime::Future<void> join();
  size_t num_handles() const { return handles_.size(); }

 private:
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles_;
};

}  // namespace quorva::search_index_workers
