// The reads of the SQLite persistence: the document log and index ranges in keyset pages, the
// revision lookups, the global values and the newest timestamp.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/join_set.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "value/value_json.h"

namespace quorva::sqlite {

namespace {

using runtime::Future;
using Blob = std::vector<uint8_t>;

int64_t to_i64(Timestamp ts) { return static_cast<int64_t>(ts.nanos()); }

Blob to_blob(std::span<const uint8_t> bytes) { return Blob(bytes.begin(), bytes.end()); }

// "IndexKeyBytes([1, 2, 255])".
std::string key_debug(std::span<const uint8_t> key) {
  return "IndexKeyBytes(" + common::interval::key_debug(key) + ")";
}

// A statement text being built together with its parameters: `param` adds one and returns its
// placeholder, so values never enter the text.
class Query {
 public:
  std::string sql;

  std::string param(int64_t v) {
    params_.emplace_back(v);
    return "?" + std::to_string(params_.size());
  }
  std::string param(Blob v) {
    params_.emplace_back(std::move(v));
    return "?" + std::to_string(params_.size());
  }

  Statement prepare(Connection& conn) const {
    Statement stmt = conn.prepare(sql);
    if (stmt.parameter_count() != static_cast<int>(params_.size())) {
      throw errors::Error(
          fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                      params_.size(), stmt.parameter_count()));
    }
    for (size_t i = 0; i < params_.size(); ++i) {
      int at = static_cast<int>(i) + 1;
      if (const int64_t* v = std::get_if<int64_t>(&params_[i])) {
        stmt.bind_int64(at, *v);
      } else {
        stmt.bind_blob(at, std::get<Blob>(params_[i]));
      }
    }
    return stmt;
  }

 private:
  // The statement binds these without copying: they live as long as the query.
  std::vector<std::variant<int64_t, Blob>> params_;
};

// ---------------------------------------------------------------------------------------------
// Document rows.

// Decodes the current row (columns id, ts, table_id, json_value, deleted, prev_ts) straight from
// the statement's buffers.
cp::DocumentLogEntry decode_document(const Statement& stmt) {
  value::InternalId id = value::InternalId::try_from(stmt.column_blob(0));
  Timestamp ts = Timestamp::from_i64(stmt.column_int64(1));
  value::TabletId tablet{value::InternalId::try_from(stmt.column_blob(2)).bytes()};
  std::optional<std::string_view> json = stmt.column_opt_text(3);
  bool deleted = stmt.column_int64(4) != 0;
  std::optional<int64_t> raw_prev_ts = stmt.column_opt_int64(5);
  std::optional<common::document::ResolvedDocument> document;
  if (!deleted) {
    if (!json) {
      throw errors::Error(
          fmt::format("Unexpected NULL json_value at {} {}", id.to_string(), ts.display()));
    }
    value::QuorvaValue v = value::json_deserialize(*json);
    document = common::document::ResolvedDocument::from_database(tablet, v);
  }
  std::optional<Timestamp> prev_ts;
  if (raw_prev_ts) prev_ts = Timestamp::from_i64(*raw_prev_ts);
  return cp::DocumentLogEntry{ts, value::InternalDocumentId(tablet, id), std::move(document),
                              prev_ts};
}

// The last row a document-log page handed out.
struct DocumentCursor {
  int64_t ts;
  Blob table_id;
  Blob id;
};

struct DocumentQuery {
  int64_t min_ts;
  int64_t max_ts;  // inclusive
  std::optional<value::TabletId> tablet;
  cp::Order order;
};

// The rows of a document-log page, already decoded.
struct DocumentPage {
  std::vector<cp::DocumentLogEntry> rows;
  // More rows may follow the page's last one.
  bool more = false;

  size_t size() const { return rows.size(); }
  cp::DocumentLogEntry take(size_t i) { return std::move(rows[i]); }
};

// One page of the log in (ts, table_id, id) order after `cursor`.
DocumentPage read_document_page(Connection& conn, const DocumentQuery& q,
                                const std::optional<DocumentCursor>& cursor, size_t limit) {
  bool asc = q.order == cp::Order::Asc;
  Query query;
  query.sql =
      "SELECT id, ts, table_id, json_value, deleted, prev_ts\n"
      "FROM documents\n"
      "WHERE ";
  // Past the first page the cursor stands in for the range bound on its side, so that each page
  // starts its walk down the index at the cursor. The end bound is inclusive: a range that ends
  // at the largest timestamp includes a row written there.
  if (!(cursor && asc)) query.sql += "ts >= " + query.param(q.min_ts);
  if (!(cursor && asc) && !(cursor && !asc)) query.sql += " AND ";
  if (!(cursor && !asc)) query.sql += "ts <= " + query.param(q.max_ts);
  query.sql += "\n";
  if (q.tablet) {
    Blob tablet = to_blob(q.tablet->bytes);
    query.sql += "AND table_id = " + query.param(std::move(tablet)) + "\n";
  }
  if (cursor) {
    const char* op = asc ? ">" : "<";
    if (q.tablet) {
      std::string ts = query.param(cursor->ts);
      std::string id = query.param(cursor->id);
      query.sql += fmt::format("AND (ts, id) {} ({}, {})\n", op, ts, id);
    } else {
      std::string ts = query.param(cursor->ts);
      std::string table = query.param(cursor->table_id);
      std::string id = query.param(cursor->id);
      query.sql += fmt::format("AND (ts, table_id, id) {} ({}, {}, {})\n", op, ts, table, id);
    }
  }
  query.sql += asc ? "ORDER BY ts ASC, table_id ASC, id ASC\n"
                   : "ORDER BY ts DESC, table_id DESC, id DESC\n";
  // One row past the page tells whether another page follows, without another query.
  query.sql += "LIMIT " + query.param(static_cast<int64_t>(limit) + 1) + "\n";

  Statement stmt = query.prepare(conn);
  DocumentPage page;
  size_t bytes = 0;
  while (stmt.step()) {
    // A row past the page's bounds is left for the next page: it only says that one follows.
    if (page.rows.size() >= limit || bytes >= kMaxPageBytes) {
      page.more = true;
      break;
    }
    page.rows.push_back(decode_document(stmt));
    if (page.rows.back().value) bytes += page.rows.back().value->size();
  }
  return page;
}

// ---------------------------------------------------------------------------------------------
// Index rows.

struct IndexQuery {
  common::types::IndexId index_id;
  int64_t read_ts;
  Blob start;               // included
  std::optional<Blob> end;  // excluded
  cp::Order order;
};

// One page of an index range as read. Each row's key and stored document text sit side by side in
// one buffer, and a row becomes an item (its text parsed into a document) only when it is handed
// out. The pool's thread thus only steps SQLite, holding the connection for no parsing, and each
// document is built, used and freed on the reading task's own thread, one at a time.
struct IndexPage {
  IndexPage() = default;
  explicit IndexPage(std::shared_ptr<PageBuffers> pool)
      : bytes(pool->take()), buffers(std::move(pool)) {}
  IndexPage(IndexPage&& other) noexcept = default;
  IndexPage& operator=(IndexPage&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes = std::move(other.bytes);
      rows = std::move(other.rows);
      more = other.more;
      tablet = other.tablet;
      buffers = std::move(other.buffers);
    }
    return *this;
  }
  ~IndexPage() { give_back(); }

  struct Row {
    Timestamp ts;
    std::optional<Timestamp> prev_ts;
    size_t offset;  // of the key in `bytes`; the document text follows it
    size_t key_len;
    size_t json_len;
  };
  std::string bytes;
  std::vector<Row> rows;
  // More rows may follow the page's last one.
  bool more = false;
  // The tablet the documents are resolved for.
  value::TabletId tablet;
  // Where `bytes` goes back to once the page is done.
  std::shared_ptr<PageBuffers> buffers;

  void give_back() {
    if (buffers) buffers->give(std::move(bytes));
    buffers.reset();
  }

  size_t size() const { return rows.size(); }

  std::span<const uint8_t> key(size_t i) const {
    return {reinterpret_cast<const uint8_t*>(bytes.data()) + rows[i].offset, rows[i].key_len};
  }

  // The item of row i; throws when its document text does not parse into a document.
  cp::IndexScanItem take(size_t i) const {
    const Row& row = rows[i];
    std::span<const uint8_t> key_bytes = key(i);
    std::string_view json(bytes.data() + row.offset + row.key_len, row.json_len);
    value::QuorvaValue v = value::json_deserialize(json);
    auto document = common::document::ResolvedDocument::from_database(tablet, v);
    return cp::IndexScanItem{common::index::IndexKeyBytes(to_blob(key_bytes)),
                             cp::LatestDocument{row.ts, std::move(document), row.prev_ts}};
  }
};

// Adds the current row (columns key, ts, document_id and the joined table_id, json_value,
// prev_ts) to the page; returns its bytes. A row that refers to no document fails the page.
size_t add_index_row(const Statement& stmt, IndexPage& page) {
  std::span<const uint8_t> key = stmt.column_blob(0);
  Timestamp ts = Timestamp::from_i64(stmt.column_int64(1));
  std::span<const uint8_t> document_id = stmt.column_blob(2);
  std::optional<std::span<const uint8_t>> table_id = stmt.column_opt_blob(3);
  std::optional<std::string_view> json = stmt.column_opt_text(4);
  std::optional<int64_t> raw_prev_ts = stmt.column_opt_int64(5);
  std::optional<Timestamp> prev_ts;
  if (raw_prev_ts) prev_ts = Timestamp::from_i64(*raw_prev_ts);
  if (!table_id) {
    throw errors::Error(
        fmt::format("Dangling index reference for {} {}", key_debug(key), ts.debug_string()));
  }
  (void)value::InternalId::try_from(*table_id);
  (void)value::InternalId::try_from(document_id);
  if (!json) {
    throw errors::Error(fmt::format("Index reference to deleted document {} {}", key_debug(key),
                                    ts.debug_string()));
  }
  size_t offset = page.bytes.size();
  page.bytes.append(reinterpret_cast<const char*>(key.data()), key.size());
  page.bytes.append(*json);
  page.rows.push_back(IndexPage::Row{ts, prev_ts, offset, key.size(), json->size()});
  return key.size() + json->size();
}

// One page of the newest revision at `read_ts` of every live key, after the key `cursor` in the
// read's order. A key's newest revision at or before the read timestamp is found by a lookup
// down the primary key per candidate row, so the page walks the index in key order from the
// cursor and stops after `limit` keys, without reading the rest of the range.
IndexPage read_index_page(Connection& conn, const IndexQuery& q, const std::optional<Blob>& cursor,
                          size_t limit, const value::TabletId& tablet,
                          std::shared_ptr<PageBuffers> buffers) {
  bool asc = q.order == cp::Order::Asc;
  Query query;
  std::string index_id = query.param(to_blob(q.index_id.bytes()));
  std::string read_ts = query.param(q.read_ts);
  std::string bounds;
  // Past the first page the cursor (exclusive) replaces the bound on its side.
  if (cursor && asc) {
    bounds += " AND B.key > " + query.param(*cursor);
  } else {
    bounds += " AND B.key >= " + query.param(q.start);
  }
  if (cursor && !asc) {
    bounds += " AND B.key < " + query.param(*cursor);
  } else if (q.end) {
    bounds += " AND B.key < " + query.param(*q.end);
  }
  query.sql = fmt::format(
      "SELECT B.key, B.ts, B.document_id, C.table_id, C.json_value, C.prev_ts\n"
      "FROM indexes B\n"
      "LEFT JOIN documents C\n"
      "ON B.ts = C.ts\n"
      "AND B.table_id = C.table_id\n"
      "AND B.document_id = C.id\n"
      "WHERE B.index_id = {0} AND B.ts <= {1}{2}\n"
      "AND B.deleted IS FALSE\n"
      "AND B.ts = (\n"
      "    SELECT MAX(X.ts) FROM indexes X\n"
      "    WHERE X.index_id = B.index_id AND X.key = B.key AND X.ts <= {1}\n"
      ")\n"
      "ORDER BY B.key {3}\n",
      index_id, read_ts, bounds, asc ? "ASC" : "DESC");
  query.sql += "LIMIT " + query.param(static_cast<int64_t>(limit) + 1) + "\n";

  Statement stmt = query.prepare(conn);
  IndexPage page(std::move(buffers));
  page.tablet = tablet;
  page.rows.reserve(limit);
  size_t bytes = 0;
  while (stmt.step()) {
    if (page.rows.size() >= limit || bytes >= kMaxPageBytes) {
      page.more = true;
      break;
    }
    bytes += add_index_row(stmt, page);
  }
  return page;
}

// ---------------------------------------------------------------------------------------------
// Paged streams.

// A stream over pages that `fetch` reads; each page is checked by `validate` after it was read
// and before any of its rows is handed out. The first failure (a read, a check, or a row that
// cannot be turned into an item) ends the stream. Each item takes a unit of the task's cooperative
// budget, as `runtime::CoopStream` counts it, so that a long read gives other tasks their turn;
// the count is kept here rather than by a wrapping stream so that an item costs one coroutine.
template <typename P, typename T>
class PagedStream final : public cp::Stream<T> {
 public:
  using Fetch = std::function<Future<P>()>;
  using Validate = std::function<Future<void>()>;

  PagedStream(Fetch fetch, Validate validate)
      : fetch_(std::move(fetch)), validate_(std::move(validate)) {
    page_.more = true;  // before the first read: no rows, more to come
  }

  Future<std::optional<T>> next() override {
    if (!budget_taken_) {
      if (runtime::budget_spent()) co_await runtime::yield_to_executor();
      runtime::take_budget_unit();
      budget_taken_ = true;
    }
    if (done_) {
      budget_taken_ = false;
      co_return std::nullopt;
    }
    while (pos_ >= page_.size()) {
      if (!page_.more) {
        done_ = true;
        budget_taken_ = false;
        co_return std::nullopt;
      }
      done_ = true;  // stays set when the read or the check fails
      P page = co_await fetch_();
      co_await validate_();
      done_ = false;
      page_ = std::move(page);
      pos_ = 0;
    }
    done_ = true;
    T item = page_.take(pos_++);
    done_ = false;
    budget_taken_ = false;
    co_return item;
  }

 private:
  Fetch fetch_;
  Validate validate_;
  P page_;
  size_t pos_ = 0;
  bool done_ = false;
  // Set while a call has taken its unit and not returned yet (it was cancelled in a wait): the
  // next call does not take another.
  bool budget_taken_ = false;
};

size_t clamp_page(size_t rows) { return std::clamp<size_t>(rows, 1, kMaxPageRows); }

}  // namespace

cp::BoxStream<cp::DocumentLogEntry> SqlitePersistence::load_documents(
    cp::TimestampRange range, cp::Order order, uint32_t page_size,
    cp::RetentionValidatorPtr retention_validator) {
  return load_documents_impl(std::nullopt, range, order, page_size, std::move(retention_validator));
}

cp::BoxStream<cp::DocumentLogEntry> SqlitePersistence::load_documents_from_table(
    value::TabletId tablet_id, cp::TimestampRange range, cp::Order order, uint32_t page_size,
    cp::RetentionValidatorPtr retention_validator) {
  return load_documents_impl(tablet_id, range, order, page_size, std::move(retention_validator));
}

cp::BoxStream<cp::DocumentLogEntry> SqlitePersistence::load_documents_impl(
    std::optional<value::TabletId> tablet_id, cp::TimestampRange range, cp::Order order,
    uint32_t page_size, cp::RetentionValidatorPtr retention_validator) {
  struct Shared {
    DocumentQuery query;
    std::optional<DocumentCursor> cursor;
    size_t limit;
  };
  auto shared = std::make_shared<Shared>(
      Shared{DocumentQuery{to_i64(range.min_timestamp_inclusive()),
                           to_i64(range.max_timestamp_inclusive()), tablet_id, order},
             std::nullopt, clamp_page(page_size)});
  auto fetch = [state = state_, pool = pool_, shared]() mutable -> Future<DocumentPage> {
    auto job = [state, shared]() {
      std::lock_guard lock(state->mu);
      DocumentPage page =
          read_document_page(state->conn, shared->query, shared->cursor, shared->limit);
      if (!page.rows.empty()) {
        const cp::DocumentLogEntry& last = page.rows.back();
        shared->cursor = DocumentCursor{to_i64(last.ts), to_blob(last.id.table().bytes),
                                        to_blob(last.id.internal_id().bytes())};
      }
      return page;
    };
    co_return co_await pool.execute(std::move(job));
  };
  Timestamp check_ts = range.min_timestamp_inclusive();
  auto validate = [retention_validator, check_ts]() -> Future<void> {
    co_await retention_validator->validate_document_snapshot(check_ts);
  };
  return std::make_unique<PagedStream<DocumentPage, cp::DocumentLogEntry>>(std::move(fetch),
                                                                         std::move(validate));
}

cp::BoxStream<cp::IndexScanItem> SqlitePersistence::index_scan(
    common::types::IndexId index_id, value::TabletId tablet_id, Timestamp read_ts,
    cp::Interval interval, cp::Order order, size_t size_hint,
    cp::RetentionValidatorPtr retention_validator) {
  struct Shared {
    IndexQuery query;
    std::optional<Blob> cursor;
    size_t limit;
  };
  IndexQuery query{index_id, to_i64(read_ts), to_blob(interval.start.bytes()), std::nullopt, order};
  if (auto end = interval.end.bytes()) query.end = to_blob(*end);
  auto shared =
      std::make_shared<Shared>(Shared{std::move(query), std::nullopt, clamp_page(size_hint)});
  auto fetch = [state = state_, pool = pool_, shared, tablet_id]() mutable -> Future<IndexPage> {
    auto job = [state, shared, tablet_id]() {
      std::lock_guard lock(state->mu);
      IndexPage page = read_index_page(state->conn, shared->query, shared->cursor, shared->limit,
                                       tablet_id, state->page_buffers);
      if (!page.rows.empty()) shared->cursor = to_blob(page.key(page.rows.size() - 1));
      // A caller that reads past its size hint likely reads on: later pages grow.
      shared->limit = clamp_page(shared->limit * 2);
      return page;
    };
    co_return co_await pool.execute(std::move(job));
  };
  auto validate = [retention_validator, read_ts]() -> Future<void> {
    co_await retention_validator->validate_snapshot(read_ts);
  };
  return std::make_unique<PagedStream<IndexPage, cp::IndexScanItem>>(std::move(fetch),
                                                                   std::move(validate));
}

Future<std::optional<json::Value>> SqlitePersistence::get_persistence_global(
    cp::PersistenceGlobalKey key) {
  std::string_view name = cp::stored_text(key);
  auto job = [name](State& s) {
    Statement stmt = s.conn.prepare(schema::kReadGlobal);
    stmt.bind_text(1, name);
    std::optional<std::string> out;
    if (stmt.step()) out = std::string(stmt.column_text(0));
    return out;
  };
  std::optional<std::string> text = co_await run_locked(std::move(job));
  if (!text) co_return std::nullopt;
  try {
    co_return json::parse(*text);
  } catch (errors::Error& e) {
    throw std::move(e).context(cp::invalid_global_json(key).display());
  }
}

Future<std::optional<Timestamp>> SqlitePersistence::max_ts() {
  auto job = [](State& s) {
    Statement stmt = s.conn.prepare(schema::kMaxDocumentTs);
    std::optional<int64_t> out;
    if (stmt.step()) out = stmt.column_int64(0);
    return out;
  };
  std::optional<int64_t> newest = co_await run_locked(std::move(job));
  std::optional<json::Value> stored =
      co_await get_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp);
  std::optional<Timestamp> result;
  if (newest) result = Timestamp::from_i64(*newest);
  if (stored) {
    Timestamp stored_ts = Timestamp::from_json(*stored);
    if (!result || stored_ts > *result) result = stored_ts;
  }
  co_return result;
}

Future<cp::PrevRevisionMap> SqlitePersistence::read_previous_revisions(
    const std::set<cp::PrevRevisionKey>& ids) {
  std::vector<cp::PrevRevisionKey> keys(ids.begin(), ids.end());
  auto job = [state = state_, keys = std::move(keys)]() {
    std::lock_guard lock(state->mu);
    Statement stmt = state->conn.prepare(schema::kPreviousRevision);
    cp::PrevRevisionMap out;
    for (const cp::PrevRevisionKey& key : keys) {
      const auto& [id, ts] = key;
      stmt.bind_blob(1, id.table().bytes);
      stmt.bind_blob(2, id.internal_id().bytes());
      stmt.bind_int64(3, to_i64(ts));
      if (stmt.step()) out.emplace(key, decode_document(stmt));
      stmt.reset();
    }
    return out;
  };
  co_return co_await run_unlocked(std::move(job));
}

Future<cp::PrevTsRevisionMap> SqlitePersistence::read_previous_revisions_of_documents(
    const std::set<cp::DocumentPrevTsQuery>& ids) {
  std::vector<cp::DocumentPrevTsQuery> queries(ids.begin(), ids.end());
  auto job = [state = state_, queries = std::move(queries)]() {
    std::lock_guard lock(state->mu);
    Statement stmt = state->conn.prepare(schema::kExactRevision);
    cp::PrevTsRevisionMap out;
    for (const cp::DocumentPrevTsQuery& q : queries) {
      stmt.bind_blob(1, q.id.table().bytes);
      stmt.bind_blob(2, q.id.internal_id().bytes());
      stmt.bind_int64(3, to_i64(q.prev_ts));
      if (stmt.step()) out.emplace(q, decode_document(stmt));
      stmt.reset();
    }
    return out;
  };
  co_return co_await run_unlocked(std::move(job));
}

}  // namespace quorva::sqlite
