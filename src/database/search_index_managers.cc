#include "database/search_index_managers.h"

#include <fmt/format.h>

namespace quorva::database {

using errors::Error;
using errors::ErrorMetadata;

Error vector_indexes_unavailable_error() {
  return Error(ErrorMetadata::feature_temporarily_unavailable(
      "VectorIndexesUnavailable", "Vector indexes bootstrapping and not yet available for use"));
}

size_t VectorIndexManager::update(const indexing::IndexRegistry&,
                                  const common::document::ResolvedDocument*,
                                  const common::document::ResolvedDocument*,
                                  sync_types::Timestamp) {
  return 0;
}

// ---- flusher wake signals ----

struct SearchFlusherSignal::Receiver::State {
  // The wake counter: starts at 0 and has no receiver of its own.
  runtime::WatchSender<uint64_t> wake_counter = runtime::watch<uint64_t>(0).first;
  std::mutex over_limit_mu;
  std::set<common::types::IndexId> over_limit;  // guarded by over_limit_mu
};

SearchFlusherSignal::SearchFlusherSignal() : state_(std::make_shared<Receiver::State>()) {}

SearchFlusherSignal::Receiver SearchFlusherSignal::subscribe() const {
  return Receiver(state_, state_->wake_counter.subscribe());
}

uint64_t SearchFlusherSignal::wake_counter() const { return state_->wake_counter.borrow(); }

void SearchFlusherSignal::update_index_sizes(
    std::span<const std::pair<common::types::IndexId, size_t>> sizes, size_t limit) {
  std::set<common::types::IndexId> now_over;
  for (const auto& [id, bytes] : sizes) {
    if (bytes > limit) now_over.insert(id);
  }
  bool newly_over = false;
  {
    std::lock_guard lock(state_->over_limit_mu);
    for (const auto& id : now_over) {
      if (!state_->over_limit.contains(id)) {
        newly_over = true;
        break;
      }
    }
    state_->over_limit = std::move(now_over);
  }
  // Raised whether or not a receiver is listening: a later wait then ends at once.
  if (newly_over) state_->wake_counter.send_modify([](uint64_t& n) { ++n; });
}

runtime::Future<void> SearchFlusherSignal::Receiver::changed() {
  // The cell's sender lives as long as the signal, which this receiver keeps alive.
  co_await rx_.changed();
}

}  // namespace quorva::database
