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
// The query evaluation over disk segments and the in-memory index belongs to the text engine,
// which this server does not have yet: a search that gets past the pending writes, the storage
// and the index state checks fails with "Text search is not available on this server".
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/document/creation_time.h"
#include "common/index/index_key.h"
#include "common/query/search.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "database/pending_writes.h"
#include "database/query_reads.h"
#include "database/search_index_managers.h"
#include "indexing/index_registry.h"
#include "value/internal_id.h"

namespace quorva::database {

// The version under which a text query is compiled.
enum class SearchVersion : uint8_t { V1 = 1, V2 = 2 };

// A candidate document revision of a text search, with its score.
struct CandidateRevision {
  float score;
  value::InternalId id;
  common::types::WriteTimestamp ts;
  common::document::CreationTime creation_time;
};

// The candidates with their index key bytes, in the final aggregation's order.
using TextSearchCandidates =
    std::vector<std::pair<CandidateRevision, common::index::IndexKeyBytes>>;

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

// The segment search service. Its operations come with the text engine; the transaction only
// hands it through to the query run.
class Searcher {
 public:
  virtual ~Searcher() = default;
};

// The blob storage of search segments; opened by the text engine.
class SearchStorage {
 public:
  virtual ~SearchStorage() = default;
};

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
  // the storage cell is empty; the index state's errors (bootstrapping, not ready, unknown); the
  // missing text engine's error.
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
