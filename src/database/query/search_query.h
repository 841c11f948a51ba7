#pragma once
// The source step of a query over a text search index. Its first `next` runs the whole search in
// the transaction; later calls return the kept candidates' documents one at a time, each loaded
// by id and checked to be the revision the search matched. It never asks for pages (`feed`
// always fails) and returns at most 1024 documents.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/index/index_key.h"
#include "common/query/search.h"
#include "common/runtime/runtime.h"
#include "database/query/index_range.h"
#include "database/query/stream.h"
#include "database/transaction_index.h"
#include "database/transaction_text_search.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::query {

// The most documents one search returns.
inline constexpr uint64_t kMaxSearchResults = 1024;

// The candidates of a search that lie in the stream's cursor interval, and how far they were
// returned.
struct SearchResultIterator {
  TextSearchCandidates candidates;
  value::TableNamespace ns;
  size_t next_index = 0;
  uint64_t bytes_read = 0;
  ClientVersionOpt version;
  value::TableNumber table_number;
};

class SearchQuery {
 public:
  SearchQuery(common::query::Search query, StableIndexName stable_index_name,
              ClientVersionOpt version, index_range::CursorInterval cursor_interval);

  runtime::Future<StreamStep> next(Transaction& tx, std::optional<uint64_t> prefetch_hint);
  // Always "cannot feed an index range response into a search query".
  void feed(IndexRangeResponse response);

  const std::optional<CursorPosition>& cursor_position() const noexcept {
    return cursor_interval_.curr_exclusive;
  }
  std::optional<CursorPosition> split_cursor_position() const { return std::nullopt; }
  bool is_approaching_data_limit() const noexcept;
  std::optional<common::types::TabletIndexName> tablet_index_name() const;

  // V2 (fuzzy matches) for clients at or above MIN_NPM_VERSION_FOR_FUZZY_SEARCH, else V1.
  SearchVersion get_cli_gated_search_version() const;
  static SearchVersion search_version_for(const ClientVersionOpt& version);

  const std::optional<SearchResultIterator>& results() const noexcept { return results_; }

 private:
  runtime::Future<void> run_search(Transaction& tx);

  common::query::Search query_;
  std::optional<SearchResultIterator> results_;
  index_range::CursorInterval cursor_interval_;
  StableIndexName stable_index_name_;
  ClientVersionOpt version_;
};

}  // namespace quorva::database::query
