#pragma once
// Text search inside a transaction: the search service a transaction holds, and the two forms it
// takes.
//
// - `TransactionTextSnapshot`: what `TransactionIndex::search` calls. It receives the
//   transaction's pending writes to the index's table, so results reflect the begin timestamp
//   with the transaction's own uncommitted writes laid over it.
// - `TextIndexManagerSnapshot`: transactions of the database handle. It copies the text index
//   state of the snapshot (a cheap copy), lays the pending writes over the copy as `Pending`
//   writes and runs the query on it. The copy is private to one search: the shared state is never
//   changed, and the work is redone for every search of the transaction.
// - `SearchNotEnabled`: transactions begun on a bare snapshot (snapshot exports, usage figures),
//   where no text search is possible; every search fails at once.
//
// The query itself (tokens, statistics and posting lists over the memory index and every disk
// segment) is the text index layer's: `search::TextIndexManager::run_compiled_query`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/index/index_key.h"
#include "common/query/search.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "database/pending_writes.h"
#include "database/query_reads.h"
#include "database/search_index_managers.h"
#include "indexing/index_registry.h"
#include "search/search.h"
#include "search/searcher.h"
#include "storage/storage.h"
#include "value/internal_id.h"

namespace quorva::database {

// The version under which a text query is compiled.
enum class SearchVersion : uint8_t { V1 = 1, V2 = 2 };

// A candidate document revision of a text search, with its score.
using CandidateRevision = search::CandidateRevision;

// The candidates with their index key bytes, best first.
using TextSearchCandidates = search::SearchCandidates;

// What one text query returns: its candidates and what it read (never null on success).
struct TextSearchResult {
  TextSearchCandidates results;
  QueryReadsPtr reads;
};

class TransactionTextSnapshot {
 public:
  virtual ~TransactionTextSnapshot() = default;

  // Runs `search` on the index whose metadata document is `index`, compiled under `version`, with
  // the transaction's `pending_updates` to the index's table (in write order) laid over the
  // snapshot's state.
  virtual runtime::Future<TextSearchResult> search(indexing::SharedIndexDocument index,
                                                   common::query::InternalSearch search,
                                                   SearchVersion version,
                                                   std::vector<DocumentUpdate> pending_updates) = 0;
};

using TransactionTextSnapshotPtr = std::shared_ptr<TransactionTextSnapshot>;

// The segment search service, and the blob storage it fetches segments from.
using Searcher = search::Searcher;
using SearchStorage = storage::Storage;

// A set-once cell for the search storage: empty until the storage has been opened.
class SearchStorageCell {
 public:
  // Fills the cell; false (and nothing changes) when it was already filled.
  bool set(std::shared_ptr<SearchStorage> storage);
  std::shared_ptr<SearchStorage> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SearchStorage> storage_;
};

class TextIndexManagerSnapshot final : public TransactionTextSnapshot {
 public:
  TextIndexManagerSnapshot(indexing::IndexRegistry index_registry,
                           TextIndexManager text_index_state, std::shared_ptr<Searcher> searcher,
                           std::shared_ptr<SearchStorageCell> search_storage)
      : index_registry_(std::move(index_registry)),
        text_index_state_(std::move(text_index_state)),
        searcher_(std::move(searcher)),
        search_storage_(std::move(search_storage)) {}

  // A copy of the text index state with the pending updates applied in order as `Pending`
  // writes; the first failing update's error is thrown (the copy is dropped).
  TextIndexManager snapshot_with_updates(const std::vector<DocumentUpdate>& pending_updates) const;

  // Errors, in order: a failing pending update; "search_storage not initialized" (internal) while
  // the storage cell is empty; the schema's and the compilation's errors (BadRequest); the index
  // state's errors (bootstrapping, not ready, unknown index); "searcher not initialized"
  // (internal) without a segment searcher; the segment searcher's errors. A search without
  // text terms returns nothing and touches no index state.
  runtime::Future<TextSearchResult> search(indexing::SharedIndexDocument index,
                                           common::query::InternalSearch search,
                                           SearchVersion version,
                                           std::vector<DocumentUpdate> pending_updates) override;

  const indexing::IndexRegistry& index_registry() const noexcept { return index_registry_; }
  const TextIndexManager& text_index_state() const noexcept { return text_index_state_; }

 private:
  indexing::IndexRegistry index_registry_;
  TextIndexManager text_index_state_;
  std::shared_ptr<Searcher> searcher_;
  std::shared_ptr<SearchStorageCell> search_storage_;
};

class SearchNotEnabled final : public TransactionTextSnapshot {
 public:
  // Always fails with "search not implemented in db-info".
  runtime::Future<TextSearchResult> search(indexing::SharedIndexDocument index,
                                           common::query::InternalSearch search,
                                           SearchVersion version,
                                           std::vector<DocumentUpdate> pending_updates) override;
};

}  // namespace quorva::database
