#include "database/transaction_text_search.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "search/metrics.h"
#include "search/query/compile.h"
#include "search/schema.h"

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
    SearchVersion version, std::vector<DocumentUpdate> pending_updates) {
  // A private copy: the state shared by the transaction's other searches never changes.
  const TextIndexManager state = snapshot_with_updates(pending_updates);
  std::shared_ptr<SearchStorage> storage =
      search_storage_ != nullptr ? search_storage_->get() : nullptr;
  if (storage == nullptr) throw errors::Error("search_storage not initialized");

  search::StatusTimer timer = search::search_timer(*common::knobs::ORVENDALE_CLUSTER_NAME);
  const common::types::IndexName printable = search.printable_index_name();
  const search::LumivarSearchIndexSchema schema =
      search::LumivarSearchIndexSchema::new_for_index(index->value().config, printable);
  // Clients that know fuzzy search (V2) match the last word as a prefix; older ones do not.
  search::CompiledQuery compiled = search::compile(schema, search, version == SearchVersion::V2);
  auto reads = std::make_shared<const QueryReads>(std::move(compiled.reads));
  compiled.reads = QueryReads();

  const common::types::IndexId id(index->id().developer_id.internal_id());
  if (!compiled.text_query.empty()) {
    // The index state's refusals come before the searcher's absence.
    const search::SnapshotInfo& info = state.get_snapshot_info(id, printable);
    if (!info.disk_index.segments.empty() && searcher_ == nullptr) {
      throw errors::Error("searcher not initialized");
    }
  }
  auto labels = common::types::SearchIndexMetricLabels::owned(printable.to_string(), id.bytes());
  TextSearchCandidates results = co_await state.run_compiled_query(
      id, printable, std::move(compiled), searcher_, std::move(storage), std::move(labels));
  search::finish_search(std::move(timer), results);
  co_return TextSearchResult{std::move(results), std::move(reads)};
}

runtime::Future<TextSearchResult> SearchNotEnabled::search(
    indexing::SharedIndexDocument /*index*/, common::query::InternalSearch /*search*/,
    SearchVersion /*version*/, std::vector<DocumentUpdate> /*pending_updates*/) {
  throw errors::Error("search not implemented in db-info");
  co_return TextSearchResult{};
}

}  // namespace quorva::database
