#pragma once
// Running queries: a `Query` of the query model becomes a chain of steps (`QueryNode`) over one
// transaction: one source (an index range or a text search) wrapped by filters and limits in the
// order of the query's operators, the first operator innermost.
//
// `DeveloperQuery` yields documents in developer form, `ResolvedQuery` bound to the tablet of the
// index the query reads. `query_batch_next` advances every query of a batch by exactly one result
// (a document, the end or an error) and serves the page requests of all its queries that need one
// in the same pass with a single batched read.
//
// Cursors carry the query's fingerprint (over the query and the index's fields), so a cursor is
// refused by any other query; `Unpaged` queries keep no fingerprint and never produce a cursor.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/query/cursor.h"
#include "common/query/query.h"
#include "common/runtime/runtime.h"
#include "database/query/index_range.h"
#include "database/query/index_reads.h"
#include "database/query/search_query.h"
#include "database/query/stream.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::query {

namespace filter {
class Filter;
}
namespace limit {
class Limit;
}

using common::query::Cursor;

// One step of a running query: a source held inline, or a filter or limit (heap-allocated,
// wrapping another node). `next` runs the node's own step; every other operation walks down to
// the source.
class QueryNode {
 public:
  using Variant = std::variant<index_range::IndexRange, SearchQuery,
                               std::unique_ptr<filter::Filter>, std::unique_ptr<limit::Limit>>;

  explicit QueryNode(index_range::IndexRange source);
  explicit QueryNode(SearchQuery source);
  explicit QueryNode(std::unique_ptr<filter::Filter> filter);
  explicit QueryNode(std::unique_ptr<limit::Limit> limit);
  QueryNode(QueryNode&&) noexcept;
  QueryNode& operator=(QueryNode&&) noexcept;
  ~QueryNode();

  runtime::Future<StreamStep> next(Transaction& tx, std::optional<uint64_t> prefetch_hint);
  void feed(IndexRangeResponse response);
  std::optional<CursorPosition> cursor_position() const;
  std::optional<CursorPosition> split_cursor_position() const;
  bool is_approaching_data_limit() const;
  std::optional<common::types::TabletIndexName> tablet_index_name() const;

  const Variant& variant() const noexcept { return v_; }
  // The source at the bottom of the chain.
  const Variant& source() const;
  Variant& source_mut();

 private:
  Variant v_;
};

// The bounds a query is built with.
struct QueryPaging {
  struct Unpaged {};
  struct FromCursor {
    std::optional<Cursor> start_cursor;
    std::optional<uint64_t> maximum_rows_read;
    std::optional<uint64_t> maximum_bytes_read;
  };
  struct BetweenCursors {
    std::optional<Cursor> start_cursor;
    std::optional<Cursor> end_cursor;
    std::optional<uint64_t> maximum_rows_read;
    std::optional<uint64_t> maximum_bytes_read;
  };
  std::variant<Unpaged, FromCursor, BetweenCursors> v;

  static QueryPaging unpaged() { return QueryPaging{Unpaged{}}; }
  static QueryPaging from_cursor(std::optional<Cursor> start,
                                 std::optional<uint64_t> max_rows = std::nullopt,
                                 std::optional<uint64_t> max_bytes = std::nullopt) {
    return QueryPaging{FromCursor{std::move(start), max_rows, max_bytes}};
  }
  static QueryPaging between_cursors(std::optional<Cursor> start, std::optional<Cursor> end,
                                     std::optional<uint64_t> max_rows = std::nullopt,
                                     std::optional<uint64_t> max_bytes = std::nullopt) {
    return QueryPaging{BetweenCursors{std::move(start), std::move(end), max_rows, max_bytes}};
  }
};

class DeveloperQuery {
 public:
  // Resolves the index, checks the cursors against the query's fingerprint ("InvalidCursor") and
  // builds the chain. Errors of the index model, the range compilation and the fingerprint pass
  // unchanged; a full table scan of `_index` is refused.
  static DeveloperQuery new_bounded(Transaction& tx, value::TableNamespace ns,
                                    common::query::Query query, QueryPaging paging,
                                    ClientVersionOpt version, TableFilter table_filter);

  DeveloperQuery(DeveloperQuery&&) noexcept = default;
  DeveloperQuery& operator=(DeveloperQuery&&) noexcept = default;

  // The current position with the fingerprint; none without a position or a fingerprint.
  std::optional<Cursor> cursor() const;
  std::optional<Cursor> split_cursor() const;
  std::optional<Cursor> end_cursor() const { return end_cursor_; }
  bool is_approaching_data_limit() const { return root_.is_approaching_data_limit(); }

  QueryNode& root() noexcept { return root_; }
  const QueryNode& root() const noexcept { return root_; }
  const std::optional<std::vector<uint8_t>>& query_fingerprint() const noexcept {
    return query_fingerprint_;
  }

 private:
  DeveloperQuery(QueryNode root, std::optional<std::vector<uint8_t>> fingerprint,
                 std::optional<Cursor> end_cursor)
      : root_(std::move(root)),
        query_fingerprint_(std::move(fingerprint)),
        end_cursor_(std::move(end_cursor)) {}

  QueryNode root_;
  std::optional<std::vector<uint8_t>> query_fingerprint_;
  std::optional<Cursor> end_cursor_;
};

using ResolvedDocumentAndTs = std::pair<common::document::ResolvedDocument, WriteTimestamp>;

// One query's result of a batch step: the next document (absent at the end) or its error.
using QueryResult = std::variant<std::optional<DocumentAndTs>, errors::Error>;
using ResolvedQueryResult = std::variant<std::optional<ResolvedDocumentAndTs>, errors::Error>;

class ResolvedQuery {
 public:
  static ResolvedQuery new_bounded(Transaction& tx, value::TableNamespace ns,
                                   common::query::Query query, QueryPaging paging,
                                   ClientVersionOpt version, TableFilter table_filter) {
    return ResolvedQuery(DeveloperQuery::new_bounded(
        tx, std::move(ns), std::move(query), std::move(paging), std::move(version), table_filter));
  }
  explicit ResolvedQuery(DeveloperQuery query) : developer_(std::move(query)) {}

  runtime::Future<std::optional<ResolvedDocumentAndTs>> next_with_ts(
      Transaction& tx, std::optional<uint64_t> prefetch_hint);
  runtime::Future<std::optional<common::document::ResolvedDocument>> next(
      Transaction& tx, std::optional<uint64_t> prefetch_hint);
  // The only document of the query, none when there is none; "Received more than one value for
  // query" when there are more.
  runtime::Future<std::optional<common::document::ResolvedDocument>> expect_at_most_one(
      Transaction& tx);

  DeveloperQuery& developer() noexcept { return developer_; }
  const DeveloperQuery& developer() const noexcept { return developer_; }
  std::optional<Cursor> cursor() const { return developer_.cursor(); }

 private:
  DeveloperQuery developer_;
};

// The queries of a batch, each with its prefetch hint. The queries must outlive the call.
using QueryBatch = std::map<BatchKey, std::pair<DeveloperQuery*, std::optional<uint64_t>>>;
using ResolvedQueryBatch = std::map<BatchKey, std::pair<ResolvedQuery*, std::optional<uint64_t>>>;

// Advances each query by one result. Never fails as a whole: one entry per key of the batch.
runtime::Future<std::map<BatchKey, QueryResult>> query_batch_next(QueryBatch batch,
                                                                  Transaction& tx);
runtime::Future<std::map<BatchKey, ResolvedQueryResult>> resolved_query_batch_next(
    ResolvedQueryBatch batch, Transaction& tx);

}  // namespace quorva::database::query
