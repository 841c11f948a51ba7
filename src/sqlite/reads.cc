// The reads of the SQLite persistence: the document log and index ranges in keyset pages, the
// revision lookups, the global values and the newest timestamp.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/join_set.h"
#include "common/runtime/sync.h"
#include "sqlite/hold_timer.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "value/value_json.h"

namespace quorva::sqlite {

namespace {

using runtime::Future;
namespace asio = boost::asio;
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

  // The statement of the text, from the connection's cache (prepared on a miss), with the
  // parameters bound. The guard must go before the query: it resets the statement, which reads
  // the parameters in place.
  StatementCache::Guard prepare(SqlitePersistence::State& state) const {
    StatementCache::Guard stmt = state.cache.get(state.conn, sql);
    if (stmt->parameter_count() != static_cast<int>(params_.size())) {
      throw errors::Error(
          fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                      params_.size(), stmt->parameter_count()));
    }
    for (size_t i = 0; i < params_.size(); ++i) {
      int at = static_cast<int>(i) + 1;
      if (const int64_t* v = std::get_if<int64_t>(&params_[i])) {
        stmt->bind_int64(at, *v);
      } else {
        stmt->bind_blob(at, std::get<Blob>(params_[i]));
      }
    }
    return stmt;
  }

 private:
  // The statement binds these without copying: they live as long as the query.
  std::vector<std::variant<int64_t, Blob>> params_;
};

// Point reads of many keys run in one read transaction: outside one, every statement takes and
// drops the file's shared lock and checks for a hot journal, a few system calls per key.
template <typename F>
auto in_one_read(SqlitePersistence::State& state, size_t keys, F read) -> decltype(read()) {
  if (keys < 2) return read();
  return transact(state, read);
}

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
DocumentPage read_document_page(SqlitePersistence::State& state, const DocumentQuery& q,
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

  StatementCache::Guard stmt = query.prepare(state);
  DocumentPage page;
  size_t bytes = 0;
  while (stmt->step()) {
    // A row past the page's bounds is left for the next page: it only says that one follows.
    if (page.rows.size() >= limit || bytes >= kMaxPageBytes) {
      page.more = true;
      break;
    }
    page.rows.push_back(decode_document(*stmt));
    if (page.rows.back().value) bytes += page.rows.back().value->size();
  }
  return page;
}

// ---------------------------------------------------------------------------------------------
// Index rows.

struct IndexQuery {
  common::types::IndexId index_id;
  Blob index_id_bytes;
  int64_t read_ts;
  Blob start;               // included
  std::optional<Blob> end;  // excluded
  cp::Order order;
};

// A run of consecutive rows of an index page as read. Each row's key and stored document text sit
// side by side in one buffer, and a row becomes an item (its text parsed into a document) only on
// the reading task. The pool's thread thus only steps SQLite, holding the connection for no
// parsing, and each document is built on the reading task's own thread.
struct IndexChunk {
  IndexChunk() = default;
  IndexChunk(std::shared_ptr<PageBuffers> pool, const value::TabletId& t)
      : bytes(pool->take()), tablet(t), buffers(std::move(pool)) {}
  IndexChunk(IndexChunk&& other) noexcept = default;
  IndexChunk& operator=(IndexChunk&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes = std::move(other.bytes);
      rows = std::move(other.rows);
      tablet = other.tablet;
      buffers = std::move(other.buffers);
    }
    return *this;
  }
  ~IndexChunk() { give_back(); }

  struct Row {
    Timestamp ts;
    std::optional<Timestamp> prev_ts;
    size_t offset;  // of the key in `bytes`; the document text follows it
    size_t key_len;
    size_t json_len;
  };
  std::string bytes;
  std::vector<Row> rows;
  // The tablet the documents are resolved for.
  value::TabletId tablet;
  // Where `bytes` goes back to once the chunk is done.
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

// Adds one row (its key, and the document text found for it) to the chunk; returns its bytes.
size_t add_index_row(IndexChunk& chunk, std::span<const uint8_t> key, Timestamp ts,
                     std::optional<Timestamp> prev_ts, std::string_view text) {
  size_t offset = chunk.bytes.size();
  chunk.bytes.append(reinterpret_cast<const char*>(key.data()), key.size());
  chunk.bytes.append(text);
  chunk.rows.push_back(IndexChunk::Row{ts, prev_ts, offset, key.size(), text.size()});
  return key.size() + text.size();
}

// A page's rows reach the reading task in chunks while the pool's thread is still stepping the
// page's statement, so that the task turns the first rows into items while the later ones are
// read. The first chunk is small so that the first item comes early; chunks then grow so that a
// long page costs few wake-ups, and shrink again as the page nears its row bound, so that the
// rows still to turn into items once the read has ended are few.
inline constexpr size_t kFirstChunkRows = 16;
inline constexpr size_t kMaxChunkRows = 64;
inline constexpr size_t kLastChunkRows = 8;

// How the read of a page ended: more rows may follow it, or it failed.
struct IndexPageEnd {
  bool more = false;
  std::exception_ptr error;
};

// The chunks of one page on their way from the pool's thread to the reading task, then the end
// of the page. Thread-safe. A push or the end wakes the reader only when it found nothing to take
// and waits: a reader still busy with earlier rows costs the pool's thread no wake-up.
class ChunkQueue {
 public:
  void push(IndexChunk chunk) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(chunk));
      wake = std::exchange(waiting_, false);
    }
    if (wake) notify_.notify();
  }
  // The first end given is kept; no chunk is pushed after it.
  void finish(IndexPageEnd end) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      end_ = std::move(end);
      wake = std::exchange(waiting_, false);
    }
    if (wake) notify_.notify();
  }
  // The reader is gone: the read stops at its next row.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

  struct Taken {
    std::optional<IndexChunk> chunk;
    // Given once every chunk was taken.
    std::optional<IndexPageEnd> end;
  };
  // The first chunk waiting, or the end once no chunk is left, or neither: then the next push or
  // the end wakes `wait`.
  Taken take() {
    std::lock_guard lock(mu_);
    Taken out;
    if (!chunks_.empty()) {
      out.chunk.emplace(std::move(chunks_.front()));
      chunks_.pop_front();
    } else if (end_) {
      out.end = end_;
    } else {
      waiting_ = true;
    }
    return out;
  }
  // Waits for the push or the end after a take that gave neither. A wake-up given before the
  // wait began is kept for it.
  Future<void> wait() { return notify_.wait(); }

 private:
  std::mutex mu_;
  std::deque<IndexChunk> chunks_;
  std::optional<IndexPageEnd> end_;
  // The last take found nothing, and no push or end has woken the reader since.
  bool waiting_ = false;
  std::atomic<bool> abandoned_{false};
  runtime::Notify notify_;
};

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The documents an index page refers to, found by walking the table's documents in (id, ts)
// order alongside the page. A page in by-id order wants them one after another, each a step or
// a few past the one before, so that a document costs a step of the walk rather than a seek down
// the primary key; a document behind the walk, or far ahead of it, starts the walk again at its
// id (one seek, as a point read would cost).
constexpr std::string_view kDocumentsFromId =
    "SELECT id, ts, json_value, prev_ts FROM documents\n"
    "WHERE table_id = ?1 AND id >= ?2\n"
    "ORDER BY table_id ASC, id ASC, ts ASC\n";
// Rows the walk steps over before it seeks instead.
constexpr size_t kMaxWalkSteps = 8;

class DocumentWalk {
 public:
  explicit DocumentWalk(SqlitePersistence::State& state) : state_(state) {}

  // The statement on the revision (table, id, ts), its text and previous timestamp in columns 2
  // and 3 until the next call; null when there is no such revision.
  const Statement* find(std::span<const uint8_t> table, std::span<const uint8_t> id, int64_t ts) {
    if (stmt_ && on_row_ && same_bytes(table_, table)) {
      for (size_t steps = 0;; ++steps) {
        const int c = compare(id, ts);
        if (c == 0) return &**stmt_;
        if (c > 0 || steps == kMaxWalkSteps) break;
        if (!(*stmt_)->step()) {
          on_row_ = false;
          break;
        }
      }
    }
    // Again from the document's id: its older revisions come first. The walk's statement is
    // taken from the cache once and run again for each new start.
    if (stmt_) {
      (*stmt_)->reset();
    } else {
      stmt_.emplace(state_.cache.get(state_.conn, kDocumentsFromId));
    }
    table_.assign(table.begin(), table.end());
    start_.assign(id.begin(), id.end());
    (*stmt_)->bind_blob(1, table_);
    (*stmt_)->bind_blob(2, start_);
    on_row_ = (*stmt_)->step();
    while (on_row_) {
      const int c = compare(id, ts);
      if (c == 0) return &**stmt_;
      if (c > 0) break;
      on_row_ = (*stmt_)->step();
    }
    return nullptr;
  }

 private:
  // The walk's row against (id, ts): negative while it is before it.
  int compare(std::span<const uint8_t> id, int64_t ts) const {
    const Statement& stmt = **stmt_;
    Statement::RawColumn id_col = stmt.raw_column(0);
    stmt.raw_expect(0, id_col, SQLITE_BLOB);
    std::span<const uint8_t> at = id_col.blob();
    const size_t n = std::min(at.size(), id.size());
    int c = n == 0 ? 0 : std::memcmp(at.data(), id.data(), n);
    if (c == 0 && at.size() != id.size()) c = at.size() < id.size() ? -1 : 1;
    if (c != 0) return c;
    Statement::RawColumn ts_col = stmt.raw_column(1);
    stmt.raw_expect(1, ts_col, SQLITE_INTEGER);
    return ts_col.integer < ts ? -1 : ts_col.integer > ts ? 1 : 0;
  }

  SqlitePersistence::State& state_;
  std::optional<StatementCache::Guard> stmt_;
  // The walk's bindings: the statement reads them in place.
  Blob table_;
  Blob start_;
  bool on_row_ = false;
};

// An index row held until the rows after it show whether it is its key's newest revision.
struct IndexCandidate {
  Blob key;
  int64_t ts = 0;
  bool deleted = false;
  std::optional<Blob> table_id;
  std::optional<Blob> document_id;

  // Copies the current row (columns key, ts, deleted, table_id, document_id) into this one,
  // reusing its buffers.
  void take(const Statement& stmt) {
    Statement::RawColumn key_col = stmt.raw_column(0);
    stmt.raw_expect(0, key_col, SQLITE_BLOB);
    Statement::RawColumn ts_col = stmt.raw_column(1);
    stmt.raw_expect(1, ts_col, SQLITE_INTEGER);
    Statement::RawColumn deleted_col = stmt.raw_column(2);
    stmt.raw_expect(2, deleted_col, SQLITE_INTEGER);
    key.assign(key_col.blob().begin(), key_col.blob().end());
    ts = ts_col.integer;
    deleted = deleted_col.integer != 0;
    // A live row refers to its document; a deletion's references are NULL.
    auto copy = [&](int i, std::optional<Blob>& out) {
      Statement::RawColumn c = stmt.raw_column(i);
      if (c.type == SQLITE_NULL && (deleted || i == 3)) {
        out.reset();
        return;
      }
      stmt.raw_expect(i, c, SQLITE_BLOB);
      if (!out) out.emplace();
      out->assign(c.blob().begin(), c.blob().end());
    };
    copy(3, table_id);
    copy(4, document_id);
  }

  bool same_key(const Statement& stmt) const {
    Statement::RawColumn key_col = stmt.raw_column(0);
    stmt.raw_expect(0, key_col, SQLITE_BLOB);
    return same_bytes(key_col.blob(), key);
  }
};

// The statement of one index page and what it binds, made before the store's mutex is taken:
// nothing of it needs the connection. The text is one of a fixed set (one per order, lower bound
// kind and upper bound), so that it is never formatted per page and the statement cache finds it
// by a text it has seen before.
struct IndexPageStatement {
  std::string_view sql;
  // The cursor the page starts after, copied: the read moves the scan's cursor as it goes, while
  // the statement still reads its bound bytes in place.
  std::optional<Blob> after;
  // Which bound the cursor stands in for (none before the first page), and whether the text has
  // an upper bound (parameter 4).
  bool after_is_lower = false;
  bool after_is_upper = false;
  bool upper = false;
};

// "SELECT ... WHERE index_id = ?1 AND ts <= ?2 AND key {>=,>} ?3[ AND key < ?4] ORDER BY ...".
std::string_view index_page_sql(bool asc, bool lower_exclusive, bool upper) {
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> out;
    for (int i = 0; i < 8; ++i) {
      const bool a = (i & 4) != 0, exclusive = (i & 2) != 0, bounded = (i & 1) != 0;
      out[i] = fmt::format(
          "SELECT key, ts, deleted, table_id, document_id\n"
          "FROM indexes\n"
          "WHERE index_id = ?1 AND ts <= ?2 AND key {0} ?3{1}\n"
          "ORDER BY key {2}, ts {2}\n",
          exclusive ? ">" : ">=", bounded ? " AND key < ?4" : "", a ? "ASC" : "DESC");
    }
    return out;
  }();
  return texts[(asc ? 4 : 0) | (lower_exclusive ? 2 : 0) | (upper ? 1 : 0)];
}

// The page after `cursor` (the scan's start without one), in the read's order. Past the first
// page the cursor (exclusive) replaces the bound on its side.
IndexPageStatement index_page_statement(const IndexQuery& q, const std::optional<Blob>& cursor) {
  const bool asc = q.order == cp::Order::Asc;
  IndexPageStatement out;
  out.after = cursor;
  out.after_is_lower = cursor && asc;
  out.after_is_upper = cursor && !asc;
  out.upper = out.after_is_upper || q.end.has_value();
  out.sql = index_page_sql(asc, out.after_is_lower, out.upper);
  return out;
}

// Binds the page's parameters; the statement reads them in place, from `q` and `page`.
void bind_index_page(Statement& stmt, const IndexQuery& q, const IndexPageStatement& page) {
  stmt.bind_blob(1, q.index_id_bytes);
  stmt.bind_int64(2, q.read_ts);
  stmt.bind_blob(3, page.after_is_lower ? *page.after : q.start);
  if (page.upper) stmt.bind_blob(4, page.after_is_upper ? *page.after : *q.end);
}

// One page of the newest revision at `read_ts` of every live key, after the key `cursor` in the
// read's order (as `page` reads it), handed to `out` in chunks as it is read. The page walks the
// index in key order from the cursor (each key's revisions in timestamp order, so that its newest
// at or before the read timestamp is the last of its run ascending and the first descending) and
// stops after `limit` live keys, without reading the rest of the range; each live key's document
// comes from a `DocumentWalk`. (One statement with a correlated lookup of the newest revision and
// a join on the primary key costs two seeks down an index per row.) Moves `cursor` to each
// chunk's last key as it is handed over; answers whether more rows may follow. A read whose
// reader is gone stops at its next row.
bool read_index_page(SqlitePersistence::State& state, const IndexQuery& q,
                     const IndexPageStatement& page, std::optional<Blob>& cursor, size_t limit,
                     const value::TabletId& tablet, const std::shared_ptr<PageBuffers>& buffers,
                     ChunkQueue& out) {
  bool asc = q.order == cp::Order::Asc;
  StatementCache::Guard stmt = state.cache.get(state.conn, page.sql);
  bind_index_page(*stmt, q, page);
  DocumentWalk documents(state);
  size_t chunk_rows = std::min(limit, kFirstChunkRows);
  IndexChunk chunk(buffers, tablet);
  chunk.rows.reserve(chunk_rows);
  size_t rows = 0;
  size_t bytes = 0;
  bool more = false;
  // Adds the held row when it is live; false once the page is full and a live row remains.
  auto emit = [&](const IndexCandidate& row) {
    if (row.deleted) return true;
    if (rows >= limit || bytes >= kMaxPageBytes || out.abandoned()) {
      more = true;
      return false;
    }
    const Timestamp ts = Timestamp::from_i64(row.ts);
    if (!row.table_id) {
      throw errors::Error(
          fmt::format("Dangling index reference for {} {}", key_debug(row.key), ts.debug_string()));
    }
    (void)value::InternalId::try_from(*row.table_id);
    (void)value::InternalId::try_from(*row.document_id);
    const Statement* found = documents.find(*row.table_id, *row.document_id, row.ts);
    if (found == nullptr) {
      throw errors::Error(
          fmt::format("Dangling index reference for {} {}", key_debug(row.key), ts.debug_string()));
    }
    Statement::RawColumn json = found->raw_column(2);
    if (!found->raw_present(2, json, SQLITE_TEXT)) {
      throw errors::Error(fmt::format("Index reference to deleted document {} {}",
                                      key_debug(row.key), ts.debug_string()));
    }
    Statement::RawColumn raw_prev_ts = found->raw_column(3);
    std::optional<Timestamp> prev_ts;
    if (found->raw_present(3, raw_prev_ts, SQLITE_INTEGER)) {
      prev_ts = Timestamp::from_i64(raw_prev_ts.integer);
    }
    bytes += add_index_row(chunk, row.key, ts, prev_ts, json.text());
    ++rows;
    if (chunk.size() >= chunk_rows) {
      cursor = to_blob(chunk.key(chunk.size() - 1));
      // The next chunk's text is sized after this one's rows, so that it is copied in once and
      // not again as its buffer grows.
      size_t row_bytes = chunk.bytes.size() / chunk.size() + 1;
      out.push(std::move(chunk));
      chunk_rows = std::max(std::min({chunk_rows * 2, kMaxChunkRows, (limit - rows) / 2}),
                            kLastChunkRows);
      chunk = IndexChunk(buffers, tablet);
      chunk.rows.reserve(chunk_rows);
      chunk.bytes.reserve(std::min(row_bytes + row_bytes / 4, kMaxPageBytes / kMaxChunkRows) *
                          chunk_rows);
    }
    return true;
  };
  IndexCandidate held;
  bool holding = false;
  bool full = false;
  while (stmt->step()) {
    if (holding && held.same_key(*stmt)) {
      // Ascending, a later revision of the key replaces the held one; descending, the held one
      // is already the newest.
      if (asc) held.take(*stmt);
      continue;
    }
    if (holding && !emit(held)) {
      full = true;
      break;
    }
    held.take(*stmt);
    holding = true;
  }
  if (holding && !full) (void)emit(held);
  if (chunk.size() > 0) {
    cursor = to_blob(chunk.key(chunk.size() - 1));
    out.push(std::move(chunk));
  }
  return more;
}

// ---------------------------------------------------------------------------------------------
// Paged streams.

// An item's unit of the task's cooperative budget, for a stream that counts it itself. A call
// yields to the executor first when the budget is spent, then takes the unit, unless an earlier
// call took it and was cancelled in a wait before handing out an item (its unit is reused).
struct BudgetUnit {
  bool taken = false;

  bool must_yield() const { return !taken && runtime::budget_spent(); }
  void take() {
    if (taken) return;
    runtime::take_budget_unit();
    taken = true;
  }
  // The call has returned: the next one takes a unit of its own.
  void done() { taken = false; }
};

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
    if (budget_.must_yield()) co_await runtime::yield_to_executor();
    budget_.take();
    if (done_) {
      budget_.done();
      co_return std::nullopt;
    }
    while (pos_ >= page_.size()) {
      if (!page_.more) {
        done_ = true;
        budget_.done();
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
    budget_.done();
    co_return item;
  }

 private:
  Fetch fetch_;
  Validate validate_;
  P page_;
  size_t pos_ = 0;
  bool done_ = false;
  BudgetUnit budget_;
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
          read_document_page(*state, shared->query, shared->cursor, shared->limit);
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

namespace {

// The stream of an index scan. Like PagedStream it reads keyset pages one after the other, each
// page in one pool job, checks each page against retention before handing out any of its rows,
// and ends at the first failure; but it hands a page's rows out as the job reads them, chunk by
// chunk, so that turning rows into items on this task overlaps the stepping of the statement on
// the pool's thread.
//
// The retention check of a page is made once its first chunk is in (or, for an empty page, once
// its read has ended). That is as good as a check after the whole page: the job holds the store's
// mutex from its first row to its last, so no retention delete runs between the first row read
// and the last.
//
// A page that is one chunk at most runs its job as a plain pool call. A longer one runs it from a
// task of its own (`run_page`), which owns everything the job uses and ends the page's queue; a
// stream dropped in the middle of a page makes that job stop at its next row.
class IndexScanStream final : public cp::Stream<cp::IndexScanItem> {
 public:
  // The read's position, used by the page jobs (one at a time) under the store's mutex.
  struct Shared {
    IndexQuery query;
    value::TabletId tablet;
    std::optional<Blob> cursor;
  };
  using Validate = std::function<Future<void>()>;

  IndexScanStream(std::shared_ptr<SqlitePersistence::State> state,
                  runtime::BoundedThreadPool pool, std::shared_ptr<Shared> shared, size_t limit,
                  Validate validate)
      : state_(std::move(state)),
        pool_(std::move(pool)),
        shared_(std::move(shared)),
        limit_(limit),
        validate_(std::move(validate)) {}

  ~IndexScanStream() override {
    if (queue_) queue_->abandon();
  }

  Future<std::optional<cp::IndexScanItem>> next() override {
    if (budget_.must_yield()) co_await runtime::yield_to_executor();
    budget_.take();
    if (done_) {
      budget_.done();
      co_return std::nullopt;
    }
    // Set across every step that may fail, so that a failure ends the stream.
    done_ = true;
    while (pos_ >= chunk_.size()) {
      if (!queue_) {
        if (!more_) {
          budget_.done();
          co_return std::nullopt;
        }
        co_await start_page();
        checked_ = false;
      }
      ChunkQueue::Taken taken = queue_->take();
      if (taken.chunk) {
        if (!checked_) {
          co_await validate_();
          checked_ = true;
        }
        chunk_ = std::move(*taken.chunk);
        pos_ = 0;
      } else if (taken.end) {
        queue_.reset();
        if (taken.end->error) std::rethrow_exception(taken.end->error);
        if (!checked_) co_await validate_();
        more_ = taken.end->more;
      } else {
        co_await queue_->wait();
      }
    }
    cp::IndexScanItem item = chunk_.take(pos_++);
    done_ = false;
    budget_.done();
    co_return item;
  }

 private:
  // The job of one page (run once): reads it into `queue` under the store's mutex and ends the
  // queue with how the read ended. A job whose reader is gone before it runs reads nothing.
  struct PageJob {
    std::shared_ptr<SqlitePersistence::State> state;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ChunkQueue> queue;
    size_t limit;

    void operator()() {
      IndexPageEnd end;
      // The statement's text and bindings need no connection: made before the mutex is taken.
      // (The cursor is only moved by the page jobs, which run one after the other.)
      const IndexPageStatement page = index_page_statement(shared->query, shared->cursor);
      {
        std::lock_guard lock(state->mu);
        hold_timer::Probe held;
        try {
          if (!queue->abandoned()) {
            end.more = read_index_page(*state, shared->query, page, shared->cursor, limit,
                                       shared->tablet, state->page_buffers, *queue);
          }
        } catch (...) {
          end.error = std::current_exception();
        }
      }
      // The store is let go before the reader learns that the page has ended, so that a reader
      // done with it can close the store and open the file again at once.
      state.reset();
      queue->finish(std::move(end));
    }
  };

  // Runs a page's job on the pool; a failure of the pool itself (the job dropped unrun) ends the
  // page with that failure.
  static Future<void> run_page(runtime::BoundedThreadPool pool, PageJob job) {
    std::shared_ptr<ChunkQueue> queue = job.queue;
    try {
      co_await pool.execute(std::move(job));
    } catch (...) {
      queue->finish(IndexPageEnd{false, std::current_exception()});
    }
  }

  Future<void> start_page() {
    queue_ = std::make_shared<ChunkQueue>();
    PageJob job{state_, shared_, queue_, limit_};
    bool one_chunk = limit_ <= kFirstChunkRows;
    // A caller that reads past its size hint likely reads on: later pages grow.
    limit_ = clamp_page(limit_ * 2);
    if (one_chunk) {
      co_await pool_.execute(std::move(job));
    } else {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, run_page(pool_, std::move(job)), asio::detached);
    }
  }

  std::shared_ptr<SqlitePersistence::State> state_;
  runtime::BoundedThreadPool pool_;
  std::shared_ptr<Shared> shared_;
  size_t limit_;
  Validate validate_;
  // The page being read (none between pages) and whether it was checked.
  std::shared_ptr<ChunkQueue> queue_;
  bool checked_ = false;
  // The chunk whose rows are being handed out.
  IndexChunk chunk_;
  size_t pos_ = 0;
  bool more_ = true;
  bool done_ = false;
  BudgetUnit budget_;
};

}  // namespace

cp::BoxStream<cp::IndexScanItem> SqlitePersistence::index_scan(
    common::types::IndexId index_id, value::TabletId tablet_id, Timestamp read_ts,
    cp::Interval interval, cp::Order order, size_t size_hint,
    cp::RetentionValidatorPtr retention_validator) {
  IndexQuery query{index_id,     to_blob(index_id.bytes()), to_i64(read_ts),
                   to_blob(interval.start.bytes()), std::nullopt, order};
  if (auto end = interval.end.bytes()) query.end = to_blob(*end);
  auto shared = std::make_shared<IndexScanStream::Shared>(
      IndexScanStream::Shared{std::move(query), tablet_id, std::nullopt});
  auto validate = [retention_validator, read_ts]() -> Future<void> {
    co_await retention_validator->validate_snapshot(read_ts);
  };
  return std::make_unique<IndexScanStream>(state_, pool_, std::move(shared),
                                           clamp_page(size_hint), std::move(validate));
}

Future<std::optional<json::Value>> SqlitePersistence::get_persistence_global(
    cp::PersistenceGlobalKey key) {
  std::string_view name = cp::stored_text(key);
  auto job = [name](State& s) {
    auto stmt = s.cache.get(s.conn, schema::kReadGlobal);
    stmt->bind_text(1, name);
    std::optional<std::string> out;
    if (stmt->step()) out = std::string(stmt->column_text(0));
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
    auto stmt = s.cache.get(s.conn, schema::kMaxDocumentTs);
    std::optional<int64_t> out;
    if (stmt->step()) out = stmt->column_int64(0);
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
    auto read = [&] {
      auto stmt = state->cache.get(state->conn, schema::kPreviousRevision);
      cp::PrevRevisionMap out;
      for (const cp::PrevRevisionKey& key : keys) {
        const auto& [id, ts] = key;
        stmt->bind_blob(1, id.table().bytes);
        stmt->bind_blob(2, id.internal_id().bytes());
        stmt->bind_int64(3, to_i64(ts));
        if (stmt->step()) out.emplace(key, decode_document(*stmt));
        stmt->reset();
      }
      return out;
    };
    return in_one_read(*state, keys.size(), read);
  };
  co_return co_await run_unlocked(std::move(job));
}

Future<cp::PrevTsRevisionMap> SqlitePersistence::read_previous_revisions_of_documents(
    const std::set<cp::DocumentPrevTsQuery>& ids) {
  std::vector<cp::DocumentPrevTsQuery> queries(ids.begin(), ids.end());
  auto job = [state = state_, queries = std::move(queries)]() {
    std::lock_guard lock(state->mu);
    auto read = [&] {
      auto stmt = state->cache.get(state->conn, schema::kExactRevision);
      cp::PrevTsRevisionMap out;
      for (const cp::DocumentPrevTsQuery& q : queries) {
        stmt->bind_blob(1, q.id.table().bytes);
        stmt->bind_blob(2, q.id.internal_id().bytes());
        stmt->bind_int64(3, to_i64(q.prev_ts));
        if (stmt->step()) out.emplace(q, decode_document(*stmt));
        stmt->reset();
      }
      return out;
    };
    return in_one_read(*state, queries.size(), read);
  };
  co_return co_await run_unlocked(std::move(job));
}

}  // namespace quorva::sqlite
