#include "database/transaction_text_search.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/error/error.h"

namespace quorva::database {

bool SearchStorageCell::set(std::shared_ptr<SearchStorage> storage) {
  std::lock_guard<std::mutex> lock(mu_);
  if (storage_ != nullptr) return false;
  storage_ = std::move(storage);
  return true;
}

std::shared_ptr<SearchStorage> SearchStorageCell::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return storage_;
}

TextIndexManager TextIndexManagerSnapshot::snapshot_with_updates(
    const std::vector<DocumentUpdate>& pending_updates) const {
  TextIndexManager state = text_index_state_;
  for (const DocumentUpdate& update : pending_updates) {
    state.update(index_registry_, update.old_document ? &*update.old_document : nullptr,
                 update.new_document ? &*update.new_document : nullptr,
                 common::types::WriteTimestamp::pending());
  }
  return state;
}

runtime::Future<TextSearchResult> TextIndexManagerSnapshot::search(
    indexing::SharedIndexDocument index, common::query::InternalSearch search,
    SearchVersion /*version*/, std::vector<DocumentUpdate> pending_updates) {
  TextIndexManager state = snapshot_with_updates(pending_updates);
  std::shared_ptr<SearchStorage> storage =
      search_storage_ != nullptr ? search_storage_->get() : nullptr;
  if (storage == nullptr) throw errors::Error("search_storage not initialized");
  // Surfaces the index state's own refusals (bootstrapping, not ready, unknown index) first.
  state.get_snapshot_info(*index, search.printable_index_name());
  throw errors::Error("Text search is not available on this server");
  co_return TextSearchResult{};
}

runtime::Future<TextSearchResult> SearchNotEnabled::search(
    indexing::SharedIndexDocument /*index*/, common::query::InternalSearch /*search*/,
    SearchVersion /*version*/, std::vector<DocumentUpdate> /*pending_updates*/) {
  throw errors::Error("search not implemented in db-info");
  co_return TextSearchResult{};
}

}  // namespace quorva::database
