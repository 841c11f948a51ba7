// The document side of the MySQL persistence: writes of document revisions and index rows, and
// the document-log reads (streams page by page, and previous revisions looked up in chunks).

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "mysql/chunks.h"
#include "mysql/document_encoding.h"
#include "mysql/errors.h"
#include "mysql/v5/persistence.h"
#include "mysql/v5/rows.h"
#include "mysql/v5/sql.h"

namespace quorva::mysql::v5 {

namespace {

namespace cp = common::persistence;
using common::interval::Order;
using sync_types::Timestamp;
constexpr std::string_view kLog = "mysql";
constexpr int64_t kMaxTs = std::numeric_limits<int64_t>::max();

std::string id_debug(const value::InternalDocumentId& id) { return id.debug_string(); }

}  // namespace

void check_write_batch(std::span<const cp::DocumentLogEntry> documents) {
  if (documents.size() > MAX_INSERT_SIZE) {
    throw errors::Error(fmt::format(
        "Condition failed: `documents.len() <= super::documents::MAX_INSERT_SIZE` ({} vs {})",
        documents.size(), MAX_INSERT_SIZE));
  }
  for (const auto& update : documents) {
    if (!update.value) continue;
    auto doc_id = update.value->id().internal_document_id();
    if (!(doc_id == update.id)) {
      std::string a = id_debug(update.id), b = id_debug(doc_id);
      std::string msg = "Condition failed: `update.id == doc.id_with_table_id()`";
      if (a.size() <= 40 && b.size() <= 40) msg += fmt::format(" ({} vs {})", a, b);
      throw errors::Error(std::move(msg));
    }
  }
}

void document_params(Params& out, Timestamp ts, const value::InternalDocumentId& id,
                     const cp::DocumentLogEntry& entry) {
  const value::QuorvaObject* object = entry.value ? &entry.value->value() : nullptr;
  std::string bytes = document_encoding::encode(object);
  std::optional<common::document::ResolvedDocument> back =
      document_encoding::decode(bytes, id.table());
  const bool same =
      (!back && !entry.value) || (back && entry.value && back->id() == entry.value->id() &&
                                  back->creation_time() == entry.value->creation_time() &&
                                  back->value() == entry.value->value());
  if (!same) throw errors::Error("failed to roundtrip document encoding");
  out.push_back(bytes_value_of(id.internal_id().bytes()));
  out.push_back(static_cast<int64_t>(ts.nanos()));
  out.push_back(bytes_value_of(id.table().bytes));
  out.push_back(bytes_value(std::move(bytes)));
  out.push_back(static_cast<int64_t>(entry.value ? 0 : 1));
  if (entry.prev_ts) {
    out.push_back(static_cast<int64_t>(entry.prev_ts->nanos()));
  } else {
    out.push_back(Null{});
  }
}

void index_params(Params& out, const cp::PersistenceIndexEntry& entry) {
  auto row = common::index::IndexEntry::from_key(entry.index_id, entry.key, entry.ts,
                                                 !entry.value.has_value());
  out.push_back(bytes_value_of(entry.index_id.internal_id().bytes()));
  out.push_back(static_cast<int64_t>(entry.ts.nanos()));
  out.push_back(bytes_value_of(row.key_prefix));
  if (row.key_suffix) {
    out.push_back(bytes_value_of(*row.key_suffix));
  } else {
    out.push_back(Null{});
  }
  out.push_back(bytes_value_of(row.key_sha256));
  out.push_back(static_cast<int64_t>(entry.value ? 0 : 1));
  if (entry.value) {
    out.push_back(bytes_value_of(entry.value->table().bytes));
    out.push_back(bytes_value_of(entry.value->internal_id().bytes()));
  } else {
    out.push_back(Null{});
    out.push_back(Null{});
  }
}

runtime::Future<void> Persistence::write(std::span<const cp::DocumentLogEntry> documents,
                                         std::span<const cp::PersistenceIndexEntry> indexes,
                                         cp::ConflictStrategy strategy) {
  return write_in(tracing::Span::enter_with_local_parent(kWriteSpan), documents, indexes,
                  strategy);
}

runtime::Future<void> Persistence::write_in(tracing::Span span,
                                            std::span<const cp::DocumentLogEntry> documents,
                                            std::span<const cp::PersistenceIndexEntry> indexes,
                                            cp::ConflictStrategy strategy) {
  check_write_batch(documents);
  uint64_t doc_bytes = 0;
  for (const auto& d : documents) {
    if (d.value) doc_bytes += d.value->size();
  }
  uint64_t index_bytes = 0;
  for (const auto& i : indexes) index_bytes += i.key.len() + 49;
  log_write_bytes(doc_bytes);
  log_index_write_bytes(index_bytes);
  log_write_documents(documents.size());
  span.add_property("num_documents", std::to_string(documents.size()));
  span.add_property("write_size", std::to_string(doc_bytes));
  fresh_.store(false, std::memory_order_release);

  const bool mt = target_.multitenant;
  const bool overwrite = strategy == cp::ConflictStrategy::Overwrite;
  const Target& target = target_;
  // One span per chunk statement, with its row count and approximate size.
  const auto chunk_span = [](MySqlTransaction& tx, const char* name, size_t rows, uint64_t bytes) {
    tracing::Span s = tracing::Span::enter_with_parent(tx.span(), name);
    s.add_property("chunk_length", std::to_string(rows));
    s.add_property("chunk_bytes", std::to_string(bytes));
    return s;
  };
  std::function<runtime::Future<void>(MySqlTransaction&)> op0 =
      [&](MySqlTransaction& tx) -> runtime::Future<void> {
    const auto doc_size = [](const cp::DocumentLogEntry& d) { return d.approx_size(); };
    auto doc_chunks = smart_chunks(documents, doc_size);
    while (auto chunk = doc_chunks.next()) {
      Params params;
      params.reserve(chunk->size() * (mt ? 7 : 6));
      for (const auto& d : *chunk) {
        if (mt) params.push_back(target.instance());
        document_params(params, d.ts, d.id, d);
      }
      const std::string& text = overwrite ? sql::insert_overwrite_document_chunk(chunk->size(), mt)
                                          : sql::insert_document_chunk(chunk->size(), mt);
      uint64_t bytes = 0;
      for (const auto& d : *chunk) bytes += doc_size(d);
      tracing::Span traced = chunk_span(tx, kDocumentChunkSpan, chunk->size(), bytes);
      metrics::StatusTimer timer = insert_document_chunk_timer(target.cluster_name());
      co_await tx.exec_drop(text, std::move(params));
      timer.finish();
    }
    const auto index_size = [](const cp::PersistenceIndexEntry& i) {
      return static_cast<uint64_t>(i.key.len() + 49);
    };
    auto index_chunks = smart_chunks(indexes, index_size);
    while (auto chunk = index_chunks.next()) {
      Params params;
      params.reserve(chunk->size() * (mt ? 9 : 8));
      for (const auto& i : *chunk) {
        if (mt) params.push_back(target.instance());
        index_params(params, i);
      }
      const std::string& text = overwrite ? sql::insert_overwrite_index_chunk(chunk->size(), mt)
                                          : sql::insert_index_chunk(chunk->size(), mt);
      uint64_t bytes = 0;
      for (const auto& i : *chunk) bytes += index_size(i);
      tracing::Span traced = chunk_span(tx, kIndexChunkSpan, chunk->size(), bytes);
      metrics::StatusTimer timer = insert_index_chunk_timer(target.cluster_name());
      co_await tx.exec_drop(text, std::move(params));
      timer.finish();
    }
  };
  co_await tracing::start_under(span, [&] { return lease_->transact(std::move(op0)); });
}

cp::DocumentLogEntry row_to_document(const Row& row) {
  std::string id_bytes = bytes_col(row, 0);
  value::InternalId internal = value::InternalId::try_from(as_bytes(id_bytes));
  Timestamp ts = Timestamp::from_i64(i64_col(row, 1));
  std::string table_bytes = bytes_col(row, 2);
  std::string body = bytes_col(row, 3);
  const bool deleted = bool_col(row, 4);
  value::TabletId tablet{value::InternalId::try_from(as_bytes(table_bytes)).bytes()};
  std::optional<common::document::ResolvedDocument> doc;
  if (!deleted) {
    doc = document_encoding::decode(body, tablet);
    if (!doc) throw errors::Error("deleted=false but value is empty");
  }
  std::optional<Timestamp> prev_ts;
  if (auto p = maybe_i64_col(row, 5)) prev_ts = Timestamp::from_i64(*p);
  return cp::DocumentLogEntry{ts, value::InternalDocumentId(tablet, internal), std::move(doc),
                              prev_ts};
}

namespace {

// The page-size fallback of the document-log streams after a "message larger than max" refusal.
uint32_t fallback_page_size(const errors::Error& e, uint32_t page_size) {
  auto too_large = is_message_too_large_error(e);
  if (!too_large) throw e;
  const uint32_t fallback = *common::knobs::MYSQL_FALLBACK_PAGE_SIZE;
  if (page_size == 1) {
    throw errors::Error(fmt::format("Failed to load documents with minimum page size `1`: {}",
                                    too_large->message()));
  }
  if (page_size == fallback) {
    log::warn(kLog, "Falling back to page size `1` due to repeated server error: {}",
              too_large->message());
    return 1;
  }
  log::warn(kLog, "Falling back to page size `{}` due to server error: {}", fallback,
            too_large->message());
  return fallback;
}

class LoadDocumentsStream final : public cp::Stream<cp::RevisionPair> {
 public:
  LoadDocumentsStream(Target target, cp::TimestampRange range, Order order, uint32_t page_size,
                      std::optional<value::TabletId> tablet, bool with_prev,
                      cp::RetentionValidatorPtr validator)
      : target_(std::move(target)),
        range_(range),
        order_(order),
        page_size_(page_size),
        tablet_(tablet),
        with_prev_(with_prev),
        validator_(std::move(validator)) {
    if (order == Order::Desc) {
      cursor_ts_ = kMaxTs;
      cursor_table_ = std::string(18, '\xff');
      cursor_id_ = std::string(18, '\xff');
    }
  }

  runtime::Future<std::optional<cp::RevisionPair>> next() override {
    // Each row takes a unit of the task's cooperative budget (as `runtime::CoopStream` counts it),
    // so that a long read of rows already fetched gives the worker's other tasks their turn.
    if (runtime::budget_spent()) co_await runtime::yield_to_executor();
    runtime::take_budget_unit();
    if (done_) co_return std::nullopt;
    done_ = true;  // stays set when anything below throws
    if (page_size_ == 0) {
      throw errors::Error(
          fmt::format("Condition failed: `page_size > 0` ({} vs {})", page_size_, 0));
    }
    if (!timer_) timer_.emplace(load_documents_timer(target_.cluster_name()));
    while (ready_.empty() && !exhausted_) co_await fetch_page();
    if (ready_.empty()) {
      finish_load_documents_timer(*timer_, rows_, target_.cluster_name());
      co_return std::nullopt;
    }
    cp::RevisionPair out = std::move(ready_.front());
    ready_.pop_front();
    done_ = false;
    co_return out;
  }

 private:
  Params params() const {
    const int64_t first = static_cast<int64_t>(range_.min_timestamp_inclusive().nanos());
    const uint64_t last = range_.max_timestamp_inclusive().nanos();
    const int64_t end =
        last >= static_cast<uint64_t>(kMaxTs) ? kMaxTs : static_cast<int64_t>(last + 1);
    Params p{first,
             end,
             cursor_ts_,
             cursor_ts_,
             bytes_value(cursor_table_),
             bytes_value(cursor_table_),
             bytes_value(cursor_id_)};
    if (tablet_) p.push_back(bytes_value_of(tablet_->bytes));
    if (target_.multitenant) p.push_back(target_.instance());
    p.push_back(static_cast<int64_t>(page_size_));
    return p;
  }

  runtime::Future<void> fetch_page() {
    std::vector<Row> rows;
    while (true) {
      std::optional<errors::Error> failure;
      try {
        MySqlConnection conn = co_await target_.pool->acquire("load_documents", target_.db_name);
        rows = co_await conn.query_rows(
            sql::load_docs(order_, target_.multitenant, tablet_.has_value(), with_prev_), params(),
            page_size_);
        break;
      } catch (const errors::Error& e) {
        failure = e;
      }
      page_size_ = fallback_page_size(*failure, page_size_);
    }
    co_await validator_->validate_document_snapshot(range_.min_timestamp_inclusive());
    for (const Row& row : rows) {
      cp::DocumentLogEntry entry = row_to_document(row);
      std::optional<cp::DocRevision> prev;
      if (entry.prev_ts) {
        prev = cp::DocRevision{*entry.prev_ts, std::nullopt};
        if (with_prev_) {
          if (auto body = maybe_bytes_col(row, 6)) {
            auto doc = document_encoding::decode(*body, entry.id.table());
            if (!doc) throw errors::Error("previous revisions should never be deleted");
            prev->document = std::move(doc);
          }
        }
      }
      cursor_ts_ = static_cast<int64_t>(entry.ts.nanos());
      cursor_table_ = std::string(entry.id.table().bytes.begin(), entry.id.table().bytes.end());
      const auto& iid = entry.id.internal_id().bytes();
      cursor_id_ = std::string(iid.begin(), iid.end());
      ++rows_;
      ready_.push_back(cp::RevisionPair{entry.id, cp::DocRevision{entry.ts, std::move(entry.value)},
                                        std::move(prev)});
    }
    if (rows.size() < page_size_) exhausted_ = true;
  }

  Target target_;
  cp::TimestampRange range_;
  Order order_;
  uint32_t page_size_;
  std::optional<value::TabletId> tablet_;
  bool with_prev_;
  cp::RetentionValidatorPtr validator_;
  int64_t cursor_ts_ = 0;
  std::string cursor_table_, cursor_id_;
  uint64_t rows_ = 0;
  std::deque<cp::RevisionPair> ready_;
  bool exhausted_ = false;
  bool done_ = false;
  std::optional<metrics::StatusTimer> timer_;
};

class LogEntries final : public cp::Stream<cp::DocumentLogEntry> {
 public:
  explicit LogEntries(cp::BoxStream<cp::RevisionPair> inner) : inner_(std::move(inner)) {}
  runtime::Future<std::optional<cp::DocumentLogEntry>> next() override {
    auto pair = co_await inner_->next();
    if (!pair) co_return std::nullopt;
    co_return cp::into_log_entry(std::move(*pair));
  }

 private:
  cp::BoxStream<cp::RevisionPair> inner_;
};

// The chunk-size fallback of the lookups.
struct ChunkFallback {
  bool fell_back = false;
  size_t size = 0;

  void on_failure(const errors::Error& e, size_t current, std::string_view what) {
    auto too_large = is_message_too_large_error(e);
    if (!too_large) throw e;
    const size_t cur = fell_back ? size : current;
    const size_t knob = *common::knobs::MYSQL_FALLBACK_PAGE_SIZE;
    if (cur == 1) {
      throw errors::Error(fmt::format("Failed to load {} with minimum chunk size `1`: {}", what,
                                      too_large->message()));
    }
    if (cur > knob) {
      log::warn(kLog, "Falling back to chunk size `{}` due to server error: {}", knob,
                too_large->message());
      size = knob;
    } else {
      log::warn(kLog, "Falling back to chunk size `1` due to repeated server error: {}",
                too_large->message());
      size = 1;
    }
    fell_back = true;
  }

  template <typename T>
  size_t next_len(std::span<const T> rest, uint64_t each) const {
    if (fell_back) return std::min(size, rest.size());
    std::vector<uint64_t> sizes(rest.size(), each);
    return next_chunk_len(sizes, ChunkKnobs::from_knobs());
  }
};

}  // namespace

cp::BoxStream<cp::DocumentLogEntry> Reader::load_documents(cp::TimestampRange range, Order order,
                                                           uint32_t page_size,
                                                           cp::RetentionValidatorPtr validator) {
  return std::make_unique<LogEntries>(std::make_unique<LoadDocumentsStream>(
      target_, range, order, page_size, std::nullopt, false, std::move(validator)));
}

cp::BoxStream<cp::DocumentLogEntry> Reader::load_documents_from_table(
    value::TabletId tablet_id, cp::TimestampRange range, Order order, uint32_t page_size,
    cp::RetentionValidatorPtr validator) {
  return std::make_unique<LogEntries>(std::make_unique<LoadDocumentsStream>(
      target_, range, order, page_size, tablet_id, false, std::move(validator)));
}

cp::BoxStream<cp::RevisionPair> Reader::load_revision_pairs(
    std::optional<value::TabletId> tablet_id, cp::TimestampRange range, Order order,
    uint32_t page_size, cp::RetentionValidatorPtr validator) {
  return std::make_unique<LoadDocumentsStream>(target_, range, order, page_size, tablet_id, true,
                                               std::move(validator));
}

runtime::Future<cp::PrevRevisionMap> Reader::read_previous_revisions(
    const std::set<cp::PrevRevisionKey>& ids) {
  metrics::StatusTimer timer = prev_revisions_timer(target_.cluster_name());
  const std::vector<cp::PrevRevisionKey> queries(ids.begin(), ids.end());
  const bool mt = target_.multitenant;
  std::vector<Row> kept;
  ChunkFallback fallback;
  size_t at = 0;
  while (at < queries.size()) {
    std::span<const cp::PrevRevisionKey> rest(queries.data() + at, queries.size() - at);
    const size_t n = fallback.next_len(rest, 41);
    Params p;
    p.reserve(n * (mt ? 5 : 4));
    for (size_t i = 0; i < n; ++i) {
      const auto& [id, ts] = rest[i];
      p.push_back(static_cast<int64_t>(ts.nanos()));
      p.push_back(bytes_value_of(id.table().bytes));
      p.push_back(bytes_value_of(id.internal_id().bytes()));
      p.push_back(static_cast<int64_t>(ts.nanos()));
      if (mt) p.push_back(target_.instance());
    }
    std::optional<errors::Error> failure;
    try {
      MySqlConnection conn = co_await target_.pool->acquire("previous_revisions", target_.db_name);
      std::vector<Row> rows = co_await conn.query_rows(sql::prev_rev_chunk(n, mt), std::move(p), n);
      for (auto& r : rows) kept.push_back(std::move(r));
      at += n;
      continue;
    } catch (const errors::Error& e) {
      failure = e;
    }
    fallback.on_failure(*failure, n, "previous revisions");
  }
  cp::PrevRevisionMap out;
  for (const Row& row : kept) {
    if (row.size() <= 6) throw errors::Error("row[6]");
    Timestamp query_ts = Timestamp::from_i64(i64_col(row, 6));
    cp::DocumentLogEntry entry = row_to_document(row);
    auto key = cp::PrevRevisionKey(entry.id, query_ts);
    if (!out.emplace(key, std::move(entry)).second) {
      throw errors::Error(
          "Condition failed: `result.insert((id, ts), DocumentLogEntry\n{ ts: prev_ts, id, value: "
          "maybe_doc, prev_ts: prev_prev_ts, }).is_none()`");
    }
    log_prev_revisions_row_read(target_.cluster_name());
  }
  timer.finish();
  co_return out;
}

runtime::Future<cp::PrevTsRevisionMap> Reader::read_previous_revisions_of_documents(
    const std::set<cp::DocumentPrevTsQuery>& ids) {
  metrics::StatusTimer timer = previous_revisions_of_documents_timer(target_.cluster_name());
  const std::vector<cp::DocumentPrevTsQuery> queries(ids.begin(), ids.end());
  const bool mt = target_.multitenant;
  cp::PrevTsRevisionMap out;
  ChunkFallback fallback;
  size_t at = 0;
  while (at < queries.size()) {
    std::span<const cp::DocumentPrevTsQuery> rest(queries.data() + at, queries.size() - at);
    const size_t n = fallback.next_len(rest, 49);
    Params p;
    p.reserve(n * (mt ? 4 : 3));
    std::map<std::pair<value::InternalDocumentId, Timestamp>, std::vector<cp::DocumentPrevTsQuery>>
        asked;
    for (size_t i = 0; i < n; ++i) {
      const auto& q = rest[i];
      p.push_back(bytes_value_of(q.id.table().bytes));
      p.push_back(bytes_value_of(q.id.internal_id().bytes()));
      p.push_back(static_cast<int64_t>(q.prev_ts.nanos()));
      if (mt) p.push_back(target_.instance());
      asked[{q.id, q.prev_ts}].push_back(q);
    }
    std::optional<errors::Error> failure;
    std::vector<Row> rows;
    try {
      MySqlConnection conn =
          co_await target_.pool->acquire("previous_revisions_of_documents", target_.db_name);
      rows = co_await conn.query_rows(sql::exact_rev_chunk(n, mt), std::move(p), n);
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (failure) {
      fallback.on_failure(*failure, n, "previous revisions of documents");
      continue;
    }
    for (const Row& row : rows) {
      cp::DocumentLogEntry entry = row_to_document(row);
      auto it = asked.find({entry.id, entry.ts});
      if (it == asked.end()) throw errors::Error("exact_rev_chunk query returned an unasked row");
      for (const auto& q : it->second) {
        if (!out.emplace(q, entry).second) {
          throw errors::Error("Condition failed: `result.insert(q, entry).is_none()`");
        }
      }
    }
    at += n;
  }
  timer.finish();
  co_return out;
}

}  // namespace quorva::mysql::v5
