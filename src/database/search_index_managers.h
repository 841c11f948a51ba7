#pragma once
// The in-memory state of the text and vector search indexes as a snapshot holds it, and the wake
// signals of the search index flushers.
//
// The text index manager is the text index layer's (search/text_index_manager.h). The vector
// engine is not part of this server yet: its manager only knows whether it is still bootstrapping
// or ready, holds no per-index state, lays no write over anything and reports no unflushed bytes.
// It keeps the shape the snapshot and the committer code against (cheap copies, `update`,
// `flushable_in_memory_index_sizes`), so the engine can fill it in without touching its callers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/watch.h"
#include "common/search_index/snapshots.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "errors/error_metadata.h"
#include "indexing/index_registry.h"
#include "search/text_index_manager.h"

namespace quorva::database {

using IndexSizes = std::vector<std::pair<common::types::IndexId, size_t>>;

using search::search_indexes_unavailable_error;
using TextIndexManager = search::TextIndexManager;
// "Vector indexes bootstrapping and not yet available for use" (FeatureTemporarilyUnavailable,
// "VectorIndexesUnavailable").
errors::Error vector_indexes_unavailable_error();

class VectorIndexManager {
 public:
  static VectorIndexManager bootstrapping() { return VectorIndexManager(true); }
  static VectorIndexManager ready() { return VectorIndexManager(false); }

  bool is_bootstrapping() const noexcept { return bootstrapping_; }

  // Applies one document change to the vector indexes of the document's table. Returns the
  // bytes it added (nothing is held yet: 0).
  size_t update(const indexing::IndexRegistry& registry,
                const common::document::ResolvedDocument* old_document,
                const common::document::ResolvedDocument* new_document, sync_types::Timestamp ts);

  IndexSizes flushable_in_memory_index_sizes() const { return {}; }

 private:
  explicit VectorIndexManager(bool bootstrapping) : bootstrapping_(bootstrapping) {}
  bool bootstrapping_;
};

// One flusher wake signal: a counter that rises each time an index newly goes over the soft
// limit, and the set of indexes over it at the last update. Copies share the state.
class SearchFlusherSignal {
 public:
  SearchFlusherSignal();

  // A receiver that has seen the current counter: its first wait ends at the next wake.
  class Receiver {
   public:
    // Completes once the counter differs from the value this receiver saw last, and marks the
    // new value seen. Ends at once when a wake happened since the last wait. The receiver must
    // outlive the wait.
    runtime::Future<void> changed();

   private:
    friend class SearchFlusherSignal;
    struct State;
    Receiver(std::shared_ptr<State> state, runtime::WatchReceiver<uint64_t> rx)
        : state_(std::move(state)), rx_(std::move(rx)) {}
    std::shared_ptr<State> state_;
    runtime::WatchReceiver<uint64_t> rx_;
  };

  Receiver subscribe() const;
  // Replaces the over-limit set with the ids whose size is strictly above `limit`; wakes the
  // receivers when an id is in the new set that was not in the old one.
  void update_index_sizes(std::span<const std::pair<common::types::IndexId, size_t>> sizes,
                          size_t limit);
  uint64_t wake_counter() const;

 private:
  std::shared_ptr<Receiver::State> state_;
};

// The wake signals of the text and the vector index flushers. `Committer::start` makes them;
// the committer client hands them to every commit's in-memory index size check.
class SearchFlusherWakeSignals {
 public:
  SearchFlusherWakeSignals() = default;
  static std::shared_ptr<SearchFlusherWakeSignals> make() {
    return std::make_shared<SearchFlusherWakeSignals>();
  }

  SearchFlusherSignal::Receiver subscribe(bool is_text) const {
    return (is_text ? text_ : vector_).subscribe();
  }
  void update_index_sizes(bool is_text,
                          std::span<const std::pair<common::types::IndexId, size_t>> sizes,
                          size_t limit) {
    (is_text ? text_ : vector_).update_index_sizes(sizes, limit);
  }
  const SearchFlusherSignal& text() const noexcept { return text_; }
  const SearchFlusherSignal& vector() const noexcept { return vector_; }

 private:
  SearchFlusherSignal text_;
  SearchFlusherSignal vector_;
};

}  // namespace quorva::database
