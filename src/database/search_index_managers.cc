#include "database/search_index_managers.h"

#include <fmt/format.h>

namespace quorva::database {

using errors::Error;
using errors::ErrorMetadata;

Error search_indexes_unavailable_error() {
  return Error(ErrorMetadata::feature_temporarily_unavailable(
      "SearchIndexesUnavailable", "Search indexes bootstrapping and not yet available for use"));
}

Error vector_indexes_unavailable_error() {
  return Error(ErrorMetadata::feature_temporarily_unavailable(
      "VectorIndexesUnavailable", "Vector indexes bootstrapping and not yet available for use"));
}

size_t TextIndexManager::update(const indexing::IndexRegistry&,
                                const common::document::ResolvedDocument*,
                                const common::document::ResolvedDocument*,
                                const common::types::WriteTimestamp&) {
  return 0;
}

TextIndexSnapshotInfo TextIndexManager::get_snapshot_info(
    const indexing::ParsedIndexDocument& index,
    const common::types::IndexName& printable_name) const {
  if (bootstrapping_) throw search_indexes_unavailable_error();
  if (!indexing::is_enabled_config(index.value().config)) {
    throw indexing::index_backfilling_error(printable_name);
  }
  // No text index holds memory state yet, so a ready manager knows no index.
  throw Error(fmt::format("Search index {} not available",
                          index.id().developer_id.internal_id().to_string()));
}

size_t VectorIndexManager::update(const indexing::IndexRegistry&,
                                  const common::document::ResolvedDocument*,
                                  const common::document::ResolvedDocument*,
                                  sync_types::Timestamp) {
  return 0;
}

// ---- flusher wake signals ----

struct SearchFlusherSignal::Receiver::State {
  std::mutex mu;
  uint64_t wake_counter = 0;                       // guarded by mu
  std::shared_ptr<runtime::AsyncEvent> next_wake;  // guarded by mu; set by the next wake
  std::mutex over_limit_mu;
  std::set<common::types::IndexId> over_limit;  // guarded by over_limit_mu
};

SearchFlusherSignal::SearchFlusherSignal() : state_(std::make_shared<Receiver::State>()) {
  state_->next_wake = runtime::AsyncEvent::make();
}

SearchFlusherSignal::Receiver SearchFlusherSignal::subscribe() const {
  std::lock_guard lock(state_->mu);
  return Receiver(state_, state_->wake_counter);
}

uint64_t SearchFlusherSignal::wake_counter() const {
  std::lock_guard lock(state_->mu);
  return state_->wake_counter;
}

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
  if (!newly_over) return;
  std::shared_ptr<runtime::AsyncEvent> fired;
  {
    std::lock_guard lock(state_->mu);
    ++state_->wake_counter;
    fired = std::exchange(state_->next_wake, runtime::AsyncEvent::make());
  }
  fired->set();
}

runtime::Future<void> SearchFlusherSignal::Receiver::changed() {
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->wake_counter != seen_) {
        seen_ = state_->wake_counter;
        co_return;
      }
      wake = state_->next_wake;
    }
    co_await wake->wait();
  }
}

}  // namespace quorva::database
