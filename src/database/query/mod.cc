#include "database/query/mod.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/errors/js_error.h"
#include "common/query_json/query_json.h"
#include "database/query/filter.h"
#include "database/query/limit.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"

namespace quorva::database::query {

namespace {

constexpr std::string_view kInvalidCursorMessage =
    "InvalidCursor: Tried to run a query starting from a cursor, but it looks like this cursor "
    "is from a different query.";

}  // namespace

// ---- errors

errors::Error invalid_cursor() {
  value::FieldMap data;
  data.insert_or_assign(value::FieldName::from_str("isQuorvaSystemError"),
                        value::QuorvaValue::boolean(true));
  data.insert_or_assign(value::FieldName::from_str("paginationError"),
                        value::QuorvaValue::string("InvalidCursor"));
  errors::JsError js{std::string(kInvalidCursorMessage)};
  js.custom_data = value::QuorvaValue::object(std::move(data));
  errors::Error error("InvalidCursor");
  error.context(std::move(js));
  error.context(
      errors::ErrorMetadata::bad_request("InvalidCursor", std::string(kInvalidCursorMessage)));
  return error;
}

errors::Error query_scanned_too_much_data(uint64_t bytes_read) {
  return errors::Error(errors::ErrorMetadata::pagination_limit(
      "QueryScannedTooMuchDataError",
      fmt::format("Query scanned too much data (fetched {} bytes).", bytes_read)));
}

errors::Error query_scanned_too_many_documents_error(uint64_t rows_read) {
  return errors::Error(errors::ErrorMetadata::pagination_limit(
      "QueryScannedTooManyDocumentsError",
      fmt::format("Query scanned too many documents (fetched {}).", rows_read)));
}

// ---- QueryNode

QueryNode::QueryNode(index_range::IndexRange source) : v_(std::move(source)) {}
QueryNode::QueryNode(SearchQuery source) : v_(std::move(source)) {}
QueryNode::QueryNode(std::unique_ptr<filter::Filter> filter) : v_(std::move(filter)) {}
QueryNode::QueryNode(std::unique_ptr<limit::Limit> limit) : v_(std::move(limit)) {}
QueryNode::QueryNode(QueryNode&&) noexcept = default;
QueryNode& QueryNode::operator=(QueryNode&&) noexcept = default;
QueryNode::~QueryNode() = default;

const QueryNode::Variant& QueryNode::source() const {
  const QueryNode* node = this;
  for (;;) {
    if (const auto* f = std::get_if<std::unique_ptr<filter::Filter>>(&node->v_)) {
      node = &(*f)->source;
    } else if (const auto* l = std::get_if<std::unique_ptr<limit::Limit>>(&node->v_)) {
      node = &(*l)->source;
    } else {
      return node->v_;
    }
  }
}

QueryNode::Variant& QueryNode::source_mut() {
  return const_cast<Variant&>(static_cast<const QueryNode*>(this)->source());
}

runtime::Future<StreamStep> QueryNode::next(Transaction& tx,
                                            std::optional<uint64_t> prefetch_hint) {
  if (auto* r = std::get_if<index_range::IndexRange>(&v_)) {
    co_return co_await r->next(tx, prefetch_hint);
  }
  if (auto* s = std::get_if<SearchQuery>(&v_)) co_return co_await s->next(tx, prefetch_hint);
  if (auto* f = std::get_if<std::unique_ptr<filter::Filter>>(&v_)) {
    co_return co_await (*f)->next(tx, prefetch_hint);
  }
  co_return co_await std::get<std::unique_ptr<limit::Limit>>(v_)->next(tx, prefetch_hint);
}

void QueryNode::feed(IndexRangeResponse response) {
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, index_range::IndexRange> ||
                      std::is_same_v<T, SearchQuery>) {
          s.feed(std::move(response));
        }
      },
      source_mut());
}

std::optional<CursorPosition> QueryNode::cursor_position() const {
  return std::visit(
      [](const auto& s) -> std::optional<CursorPosition> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, index_range::IndexRange> ||
                      std::is_same_v<T, SearchQuery>) {
          return s.cursor_position();
        } else {
          return std::nullopt;
        }
      },
      source());
}

std::optional<CursorPosition> QueryNode::split_cursor_position() const {
  return std::visit(
      [](const auto& s) -> std::optional<CursorPosition> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, index_range::IndexRange> ||
                      std::is_same_v<T, SearchQuery>) {
          return s.split_cursor_position();
        } else {
          return std::nullopt;
        }
      },
      source());
}

bool QueryNode::is_approaching_data_limit() const {
  return std::visit(
      [](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, index_range::IndexRange> ||
                      std::is_same_v<T, SearchQuery>) {
          return s.is_approaching_data_limit();
        } else {
          return false;
        }
      },
      source());
}

std::optional<common::types::TabletIndexName> QueryNode::tablet_index_name() const {
  return std::visit(
      [](const auto& s) -> std::optional<common::types::TabletIndexName> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, index_range::IndexRange> ||
                      std::is_same_v<T, SearchQuery>) {
          return s.tablet_index_name();
        } else {
          return std::nullopt;
        }
      },
      source());
}

// ---- DeveloperQuery

DeveloperQuery DeveloperQuery::new_bounded(Transaction& tx, value::TableNamespace ns,
                                           common::query::Query query, QueryPaging paging,
                                           ClientVersionOpt version, TableFilter table_filter) {
  using common::query::FullTableScan;
  using common::query::Search;
  using IndexRangeSource = common::query::IndexRange;

  // 1. The index the source reads.
  common::types::IndexName index_name = std::visit(
      [](const auto& source) -> common::types::IndexName {
        using T = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<T, FullTableScan>) {
          if (source.table_name.as_str() == "_index") {
            throw errors::Error(
                "`_index` can't be queried via .collect() since it doesn't have by_creation_time "
                "index. Please query via by_id index.");
          }
          return common::types::IndexName::by_creation_time(source.table_name);
        } else {
          return source.index_name;
        }
      },
      query.source);

  // 2. Where it points.
  StableIndexName stable = stable_index_name(tx, ns, index_name, table_filter);

  // 3. Its fields.
  common::types::IndexedFields fields;
  if (std::holds_alternative<FullTableScan>(query.source)) {
    fields = common::types::IndexedFields::creation_time();
  } else if (std::holds_alternative<IndexRangeSource>(query.source)) {
    fields = indexed_fields(tx, stable, index_name);
  }

  // 4-6. Fingerprint and cursors.
  std::optional<Cursor> start_cursor;
  std::optional<Cursor> end_cursor_in;
  std::optional<uint64_t> maximum_rows_read;
  std::optional<uint64_t> maximum_bytes_read;
  bool want_split_cursor = false;
  std::optional<std::vector<uint8_t>> fingerprint;
  if (auto* from = std::get_if<QueryPaging::FromCursor>(&paging.v)) {
    start_cursor = std::move(from->start_cursor);
    maximum_rows_read = from->maximum_rows_read;
    maximum_bytes_read = from->maximum_bytes_read;
  } else if (auto* between = std::get_if<QueryPaging::BetweenCursors>(&paging.v)) {
    start_cursor = std::move(between->start_cursor);
    end_cursor_in = std::move(between->end_cursor);
    maximum_rows_read = between->maximum_rows_read;
    maximum_bytes_read = between->maximum_bytes_read;
    want_split_cursor = true;
  }
  if (!std::holds_alternative<QueryPaging::Unpaged>(paging.v)) {
    fingerprint = common::query_json::fingerprint(query, fields);
  }
  std::optional<Cursor> end_cursor;
  if (end_cursor_in.has_value()) {
    if (end_cursor_in->query_fingerprint != *fingerprint) throw invalid_cursor();
    end_cursor = Cursor{end_cursor_in->position, *fingerprint};
  }
  std::optional<CursorPosition> start_position;
  if (start_cursor.has_value()) {
    if (start_cursor->query_fingerprint != *fingerprint) throw invalid_cursor();
    start_position = start_cursor->position;
  }
  std::optional<CursorPosition> end_position;
  if (end_cursor.has_value()) end_position = end_cursor->position;
  index_range::CursorInterval cursor_interval{start_position, end_position};

  // 7. The source.
  std::optional<QueryNode> node;
  if (const auto* scan = std::get_if<FullTableScan>(&query.source)) {
    node.emplace(index_range::IndexRange(ns, stable, index_name, Interval::all(), scan->order,
                                         fields, cursor_interval, maximum_rows_read,
                                         maximum_bytes_read, want_split_cursor, version));
  } else if (const auto* range = std::get_if<IndexRangeSource>(&query.source)) {
    Interval interval = range->compile(fields);
    node.emplace(index_range::IndexRange(ns, stable, index_name, std::move(interval), range->order,
                                         fields, cursor_interval, maximum_rows_read,
                                         maximum_bytes_read, want_split_cursor, version));
  } else {
    node.emplace(SearchQuery(std::get<Search>(query.source), stable, version, cursor_interval));
  }

  // 8. Operators, the first innermost.
  for (auto& op : query.operators) {
    if (auto* f = std::get_if<common::query::Filter>(&op)) {
      node.emplace(std::make_unique<filter::Filter>(std::move(*node), std::move(f->expression)));
    } else {
      const auto& l = std::get<common::query::Limit>(op);
      node.emplace(std::make_unique<limit::Limit>(std::move(*node), l.count));
    }
  }
  return DeveloperQuery(std::move(*node), std::move(fingerprint), std::move(end_cursor));
}

std::optional<Cursor> DeveloperQuery::cursor() const {
  std::optional<CursorPosition> position = root_.cursor_position();
  if (!position.has_value() || !query_fingerprint_.has_value()) return std::nullopt;
  return Cursor{std::move(*position), *query_fingerprint_};
}

std::optional<Cursor> DeveloperQuery::split_cursor() const {
  std::optional<CursorPosition> position = root_.split_cursor_position();
  if (!position.has_value() || !query_fingerprint_.has_value()) return std::nullopt;
  return Cursor{std::move(*position), *query_fingerprint_};
}

// ---- batches

runtime::Future<std::map<BatchKey, QueryResult>> query_batch_next(QueryBatch batch,
                                                                  Transaction& tx) {
  std::map<BatchKey, QueryResult> results;
  QueryBatch active = std::move(batch);
  while (!active.empty()) {
    std::map<BatchKey, IndexRangeRequest> requests;
    QueryBatch waiting;
    for (auto& [key, entry] : active) {
      std::optional<StreamStep> step;
      try {
        step.emplace(co_await entry.first->root().next(tx, entry.second));
      } catch (const errors::Error& e) {
        results.insert_or_assign(key, e);
        continue;
      }
      if (auto* produced = step->as_produced()) {
        results.insert_or_assign(key, std::move(produced->item));
      } else {
        requests.emplace(key, std::move(step->as_needs_fetch()->request));
        waiting.emplace(key, entry);
      }
    }
    std::map<BatchKey, IndexRangeResult> answers;
    if (!requests.empty()) answers = co_await index_range_batch(tx, std::move(requests));
    QueryBatch fed;
    for (auto& [key, entry] : waiting) {
      auto it = answers.find(key);
      if (it == answers.end()) {
        results.insert_or_assign(key, errors::Error("batch_key missing"));
        continue;
      }
      if (auto* error = std::get_if<errors::Error>(&it->second)) {
        results.insert_or_assign(key, std::move(*error));
        continue;
      }
      try {
        entry.first->root().feed(std::get<IndexRangeResponse>(std::move(it->second)));
      } catch (const errors::Error& e) {
        results.insert_or_assign(key, e);
        continue;
      }
      fed.emplace(key, entry);
    }
    active = std::move(fed);
  }
  co_return results;
}

runtime::Future<std::map<BatchKey, ResolvedQueryResult>> resolved_query_batch_next(
    ResolvedQueryBatch batch, Transaction& tx) {
  std::map<BatchKey, std::optional<common::types::TabletIndexName>> tablets;
  QueryBatch developer_batch;
  for (auto& [key, entry] : batch) {
    tablets.emplace(key, entry.first->developer().root().tablet_index_name());
    developer_batch.emplace(key, std::make_pair(&entry.first->developer(), entry.second));
  }
  std::map<BatchKey, QueryResult> results =
      co_await query_batch_next(std::move(developer_batch), tx);
  std::map<BatchKey, ResolvedQueryResult> resolved;
  for (auto& [key, result] : results) {
    if (auto* error = std::get_if<errors::Error>(&result)) {
      resolved.insert_or_assign(key, std::move(*error));
      continue;
    }
    auto& item = std::get<std::optional<DocumentAndTs>>(result);
    if (!item.has_value()) {
      resolved.insert_or_assign(key, std::optional<ResolvedDocumentAndTs>());
      continue;
    }
    auto tablet = tablets.find(key);
    if (tablet == tablets.end()) {
      resolved.insert_or_assign(key, errors::Error("tablet_id missing"));
    } else if (!tablet->second.has_value()) {
      resolved.insert_or_assign(key, errors::Error("document must come from some tablet"));
    } else {
      try {
        common::document::ResolvedDocument doc = item->first.to_resolved(tablet->second->table());
        resolved.insert_or_assign(key, std::optional<ResolvedDocumentAndTs>(
                                           ResolvedDocumentAndTs{std::move(doc), item->second}));
      } catch (const errors::Error& e) {
        resolved.insert_or_assign(key, e);
      }
    }
  }
  co_return resolved;
}

runtime::Future<std::optional<ResolvedDocumentAndTs>> ResolvedQuery::next_with_ts(
    Transaction& tx, std::optional<uint64_t> prefetch_hint) {
  // A batch of this one query, run without the batch's per-step maps: the same steps, feeds and
  // errors as `resolved_query_batch_next`, which this is called far more often than.
  QueryNode& root = developer_.root();
  const std::optional<common::types::TabletIndexName> tablet = root.tablet_index_name();
  std::optional<DocumentAndTs> item;
  for (;;) {
    StreamStep step = co_await root.next(tx, prefetch_hint);
    if (StreamStep::Produced* produced = step.as_produced()) {
      item = std::move(produced->item);
      break;
    }
    std::map<BatchKey, IndexRangeRequest> requests;
    requests.emplace(0, std::move(step.as_needs_fetch()->request));
    std::map<BatchKey, IndexRangeResult> answers =
        co_await index_range_batch(tx, std::move(requests));
    auto it = answers.find(0);
    if (it == answers.end()) throw errors::Error("batch_key missing");
    if (auto* error = std::get_if<errors::Error>(&it->second)) throw std::move(*error);
    root.feed(std::get<IndexRangeResponse>(std::move(it->second)));
  }
  if (!item.has_value()) co_return std::nullopt;
  if (!tablet.has_value()) throw errors::Error("document must come from some tablet");
  common::document::ResolvedDocument doc = item->first.to_resolved(tablet->table());
  co_return ResolvedDocumentAndTs{std::move(doc), item->second};
}

runtime::Future<std::optional<common::document::ResolvedDocument>> ResolvedQuery::next(
    Transaction& tx, std::optional<uint64_t> prefetch_hint) {
  std::optional<ResolvedDocumentAndTs> item = co_await next_with_ts(tx, prefetch_hint);
  if (!item.has_value()) co_return std::nullopt;
  co_return std::move(item->first);
}

runtime::Future<std::optional<common::document::ResolvedDocument>>
ResolvedQuery::expect_at_most_one(Transaction& tx) {
  std::optional<common::document::ResolvedDocument> first = co_await next(tx, 2);
  if (!first.has_value()) co_return std::nullopt;
  std::optional<common::document::ResolvedDocument> second = co_await next(tx, 1);
  if (second.has_value()) throw errors::Error("Received more than one value for query");
  co_return first;
}

}  // namespace quorva::database::query
