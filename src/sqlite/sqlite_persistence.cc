#include "sqlite/sqlite_persistence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "sqlite/schema.h"
#include "value/value_json.h"

namespace quorva::sqlite {

// Reads go through a memory map of the file (up to 1 GiB) rather than copies into the page
// cache: scans of large tables (exports, backfills) otherwise spend most of their time copying
// pages out of the kernel's cache. Writes still go through the page cache and the journal.
constexpr const char* kReadMappingPragma = "PRAGMA mmap_size = 1073741824;";
constexpr const char* kPageCachePragma = "PRAGMA cache_size = -65536;";

namespace {

constexpr std::string_view kTarget = "sqlite";

// Requests waiting for the pool before new ones are refused ("Queue full").
constexpr size_t kPoolQueueSize = 16384;
// All work on the one connection is serialised by its mutex: more workers would only wait on it.
constexpr size_t kPoolWorkers = 1;
// Persistence work is never dropped for having waited: a commit that waited behind a long
// retention pass must still run.
constexpr runtime::Duration kPoolExpiration = std::chrono::hours(24);

using Bytes16 = std::array<uint8_t, 16>;

int64_t to_i64(Timestamp ts) { return static_cast<int64_t>(ts.nanos()); }

// One `documents` row, owned, ready to bind.
struct DocumentRow {
  Bytes16 id;
  int64_t ts;
  Bytes16 table_id;
  std::optional<std::string> json;
  std::optional<int64_t> prev_ts;
};

// One `indexes` row, owned, ready to bind.
struct IndexRow {
  Bytes16 index_id;
  int64_t ts;
  std::vector<uint8_t> key;
  std::optional<std::pair<Bytes16, Bytes16>> document;  // (tablet, internal id); none: tombstone
};

DocumentRow document_row(const cp::DocumentLogEntry& entry) {
  DocumentRow row{entry.id.internal_id().bytes(), to_i64(entry.ts), entry.id.table().bytes,
                  std::nullopt, std::nullopt};
  if (entry.value) {
    value::InternalDocumentId own = entry.value->id().internal_document_id();
    if (own != entry.id) {
      throw errors::Error(fmt::format("Document id {} does not match its log entry's id {}",
                                      own.display(), entry.id.display()));
    }
    row.json = value::json_serialize(entry.value->value());
  }
  if (entry.prev_ts) row.prev_ts = to_i64(*entry.prev_ts);
  return row;
}

IndexRow index_row(const cp::PersistenceIndexEntry& entry) {
  IndexRow row{entry.index_id.bytes(), to_i64(entry.ts), entry.key.bytes(), std::nullopt};
  if (entry.value) row.document = {entry.value->table().bytes, entry.value->internal_id().bytes()};
  return row;
}

}  // namespace

struct QueuedWrite {
  std::vector<DocumentRow> documents;
  std::vector<IndexRow> indexes;
  bool replace = false;
  // Set once the write's outcome is known; `error` is written before and read after.
  std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
  std::exception_ptr error;

  bool is_finished() const { return done->is_set(); }
};

namespace {

// Fails every queued write with "channel closed" (each its own error object: callers add
// context to what they catch) and lets the next write submit a new group job.
void fail_queued(SqlitePersistence::State& s) {
  std::vector<std::shared_ptr<QueuedWrite>> dropped;
  {
    std::lock_guard lock(s.write_mu);
    dropped.swap(s.queued_writes);
    s.group_active = false;
  }
  for (const auto& write : dropped) {
    write->error = std::make_exception_ptr(runtime::ResultChannelClosed().to_error());
    write->done->set();
  }
}

// Stores one write's rows on the open transaction.
void insert_rows(SqlitePersistence::State& s, const QueuedWrite& write) {
  {
    auto stmt =
        s.cache.get(s.conn, write.replace ? schema::kReplaceDocument : schema::kInsertDocument);
    for (const DocumentRow& row : write.documents) {
      stmt->bind_blob(1, row.id);
      stmt->bind_int64(2, row.ts);
      stmt->bind_blob(3, row.table_id);
      if (row.json) {
        stmt->bind_text(4, *row.json);
      } else {
        stmt->bind_null(4);
      }
      stmt->bind_int64(5, row.json ? 0 : 1);
      if (row.prev_ts) {
        stmt->bind_int64(6, *row.prev_ts);
      } else {
        stmt->bind_null(6);
      }
      stmt->execute();
      stmt->reset();
    }
  }
  auto stmt = s.cache.get(s.conn, write.replace ? schema::kReplaceIndex : schema::kInsertIndex);
  for (const IndexRow& row : write.indexes) {
    stmt->bind_blob(1, row.index_id);
    stmt->bind_int64(2, row.ts);
    stmt->bind_blob(3, row.key);
    if (row.document) {
      stmt->bind_int64(4, 0);
      stmt->bind_blob(5, row.document->first);
      stmt->bind_blob(6, row.document->second);
    } else {
      stmt->bind_int64(4, 1);
      stmt->bind_null(5);
      stmt->bind_null(6);
    }
    stmt->execute();
    stmt->reset();
  }
}

// Stores `group` (the caller holds the connection's mutex) and records each write's outcome.
// One transaction for all; when it fails, each write alone, in order, so that a write fails only
// for its own rows.
void write_group(SqlitePersistence::State& s,
                 const std::vector<std::shared_ptr<QueuedWrite>>& group) {
  if (group.size() > 1) {
    try {
      transact(s, [&] {
        for (const auto& write : group) insert_rows(s, *write);
      });
      return;
    } catch (...) {
      // Rolled back: nothing of the group is stored. Each write gets its own attempt below.
    }
  }
  for (const auto& write : group) {
    try {
      transact(s, [&] { insert_rows(s, *write); });
    } catch (...) {
      write->error = std::current_exception();
    }
  }
}

runtime::Future<void> run_group_job(std::shared_ptr<SqlitePersistence::State> state,
                                    runtime::BoundedThreadPool pool);

// The claim of one submitted group job. Running it stores every write queued by then; when the
// pool drops the job unrun (its queue full, the pool gone, the job expired), the writes that were
// waiting for it fail with "channel closed" instead of waiting for ever.
class GroupTicket {
 public:
  GroupTicket(std::shared_ptr<SqlitePersistence::State> state, runtime::BoundedThreadPool pool)
      : state_(std::move(state)), pool_(std::move(pool)) {}
  GroupTicket(const GroupTicket&) = delete;
  GroupTicket& operator=(const GroupTicket&) = delete;
  ~GroupTicket() {
    if (!ran_) fail_queued(*state_);
  }

  void run() {
    ran_ = true;
    SqlitePersistence::State& s = *state_;
    std::vector<std::shared_ptr<QueuedWrite>> group;
    {
      std::lock_guard lock(s.mu);
      // Taken only now that the connection is ours: writes queued while the job waited for it
      // join this transaction.
      {
        std::lock_guard queue_lock(s.write_mu);
        group.swap(s.queued_writes);
      }
      write_group(s, group);
    }
    // Writes that came meanwhile go in a job submitted now, behind whatever else reached the pool
    // during this one.
    bool more;
    {
      std::lock_guard queue_lock(s.write_mu);
      more = !s.queued_writes.empty();
      if (!more) s.group_active = false;
    }
    for (const auto& write : group) write->done->set();
    if (more) {
      boost::asio::co_spawn(s.executor, run_group_job(state_, pool_), boost::asio::detached);
    }
  }

 private:
  std::shared_ptr<SqlitePersistence::State> state_;
  runtime::BoundedThreadPool pool_;
  bool ran_ = false;
};

// Submits one group job and waits for it. A failure of the pool itself (the job never ran) has
// already been handed to every queued write by the ticket.
runtime::Future<void> run_group_job(std::shared_ptr<SqlitePersistence::State> state,
                                    runtime::BoundedThreadPool pool) {
  auto job = [ticket = std::make_shared<GroupTicket>(state, pool)]() { ticket->run(); };
  try {
    co_await pool.execute(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    // Each queued write has its own outcome.
  }
}

// The database file holds every document: when it does not exist yet it is made here, readable
// and writable by its owner only, before SQLite opens it (SQLite gives its journal and WAL files
// the mode of the database file). An existing file keeps its mode; a warning says when other
// users can read it. URIs and in-memory databases are left to SQLite.
void create_private_database_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) return;  // SQLite's own open reports what is wrong with the path
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0044) != 0) {
    log::warn(kTarget,
              "SQLite database {} can be read by other users of this machine (mode {:04o}); "
              "`chmod 600` it to keep its documents private",
              path, st.st_mode & 07777);
  }
}

bool has_row(Connection& conn, std::string_view sql) {
  Statement stmt = conn.prepare(sql);
  return stmt.step();
}

}  // namespace

runtime::Future<std::shared_ptr<SqlitePersistence>> SqlitePersistence::open(
    std::string path, runtime::RuntimePtr rt) {
  runtime::BoundedThreadPool pool(rt, kPoolQueueSize, kPoolWorkers, runtime::task_names::kSqlite,
                                  kPoolExpiration, kPoolExpiration);
  auto job = [path = std::move(path)] {
    create_private_database_file(path);
    Connection conn = Connection::open(path, schema::kBusyTimeoutMs);
    // Claimed before the first statement; an in-memory database is private to its connection.
    FileLock lock;
    std::string file = conn.file_name();
    if (!file.empty()) lock = FileLock::acquire(file);
    conn.execute_batch(schema::kDocumentsBatch);
    conn.execute_batch(schema::kIndexesBatch);
    conn.execute_batch(schema::kGlobalsBatch);
    conn.execute_batch(schema::kDocumentsByTableTsBatch);
    conn.execute_batch(kReadMappingPragma);
    conn.execute_batch(kPageCachePragma);
    // Fresh means "holds no data", whatever created the file: an empty file left by an earlier
    // start that failed before its first commit is still fresh.
    bool fresh = !has_row(conn, schema::kHasDocuments);
    log::info(kTarget, "Opened SQLite database {} (fresh: {})", file.empty() ? "in memory" : file,
              fresh);
    return std::make_shared<State>(std::move(lock), std::move(conn),
                                   schema::kStatementCacheCapacity, fresh);
  };
  std::shared_ptr<State> state = co_await pool.execute(std::move(job));
  state->executor = runtime::base_executor(co_await runtime::asio::this_coro::executor);
  co_return std::make_shared<SqlitePersistence>(std::move(state), std::move(pool));
}

bool SqlitePersistence::is_fresh() { return state_->fresh; }

cp::PersistenceReaderPtr SqlitePersistence::reader() {
  return std::make_shared<SqlitePersistence>(state_, pool_);
}

runtime::Future<void> SqlitePersistence::write(std::span<const cp::DocumentLogEntry> documents,
                                               std::span<const cp::PersistenceIndexEntry> indexes,
                                               cp::ConflictStrategy conflict_strategy) {
  // Rows are copied out before the call queues them: the group job must not read the caller's
  // lists, which may go away with a cancelled caller while the job still runs.
  auto queued = std::make_shared<QueuedWrite>();
  queued->documents.reserve(documents.size());
  for (const cp::DocumentLogEntry& entry : documents) {
    queued->documents.push_back(document_row(entry));
  }
  queued->indexes.reserve(indexes.size());
  for (const cp::PersistenceIndexEntry& entry : indexes) queued->indexes.push_back(index_row(entry));
  queued->replace = conflict_strategy == cp::ConflictStrategy::Overwrite;

  bool submit;
  {
    std::lock_guard lock(state_->write_mu);
    state_->queued_writes.push_back(queued);
    submit = !state_->group_active;
    state_->group_active = true;
  }
  // The job takes this write with the others queued by the time it runs.
  if (submit) co_await run_group_job(state_, pool_);
  if (!queued->is_finished()) co_await queued->done->wait();
  if (queued->error) std::rethrow_exception(queued->error);
}

runtime::Future<void> SqlitePersistence::write_persistence_global(cp::PersistenceGlobalKey key,
                                                                  json::Value value) {
  std::string text = json::to_string(value);
  std::string_view name = cp::stored_text(key);
  auto job = [text = std::move(text), name](State& s) {
    transact(s, [&] {
      auto stmt = s.cache.get(s.conn, schema::kWriteGlobal);
      stmt->bind_text(1, name);
      stmt->bind_text(2, text);
      stmt->execute();
    });
  };
  co_await run_locked(std::move(job));
}

runtime::Future<bool> SqlitePersistence::has_index_entries() {
  co_return co_await run_locked(
      [](State& s) { return s.cache.get(s.conn, schema::kHasIndexEntries)->step(); });
}

runtime::Future<cp::ReclaimResult> SqlitePersistence::reclaim_index_history(
    cp::IndexMap all_indexes, cp::RetentionValidatorPtr retention_validator,
    cp::RepeatableTimestamp min_snapshot_ts, Timestamp cursor) {
  co_return co_await cp::delete_expired_entries(*this, *this, std::move(all_indexes),
                                                std::move(retention_validator), min_snapshot_ts,
                                                cursor);
}

runtime::Future<size_t> SqlitePersistence::delete_(
    std::vector<std::pair<Timestamp, value::InternalDocumentId>> documents) {
  auto job = [documents = std::move(documents)](State& s) {
    return transact(s, [&] {
      size_t deleted = 0;
      auto stmt = s.cache.get(s.conn, schema::kDeleteDocument);
      for (const auto& [ts, id] : documents) {
        stmt->bind_blob(1, id.table().bytes);
        stmt->bind_blob(2, id.internal_id().bytes());
        stmt->bind_int64(3, to_i64(ts));
        stmt->execute();
        deleted += s.conn.changes();
        stmt->reset();
      }
      return deleted;
    });
  };
  co_return co_await run_locked(std::move(job));
}

runtime::Future<void> SqlitePersistence::shutdown() {
  co_await run_locked([](State&) {});
}

runtime::Future<size_t> SqlitePersistence::delete_tablet_documents(value::TabletId tablet_id,
                                                                   size_t limit) {
  if (limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw errors::Error(fmt::format("Chunk size {} does not fit a signed 64-bit integer", limit));
  }
  auto job = [tablet_id, limit](State& s) {
    return transact(s, [&] {
      auto stmt = s.cache.get(s.conn, schema::kDeleteTabletDocuments);
      stmt->bind_blob(1, tablet_id.bytes);
      stmt->bind_blob(2, tablet_id.bytes);
      stmt->bind_int64(3, static_cast<int64_t>(limit));
      stmt->execute();
      return static_cast<size_t>(s.conn.changes());
    });
  };
  co_return co_await run_locked(std::move(job));
}

runtime::Future<size_t> SqlitePersistence::delete_index_rows(
    std::vector<common::index::IndexEntry> entries) {
  auto job = [entries = std::move(entries)](State& s) {
    return transact(s, [&] {
      size_t deleted = 0;
      auto stmt = s.cache.get(s.conn, schema::kDeleteIndexRows);
      std::vector<uint8_t> key;
      for (const common::index::IndexEntry& entry : entries) {
        key.assign(entry.key_prefix.begin(), entry.key_prefix.end());
        if (entry.key_suffix)
          key.insert(key.end(), entry.key_suffix->begin(), entry.key_suffix->end());
        stmt->bind_blob(1, entry.index_id.bytes());
        stmt->bind_int64(2, to_i64(entry.ts));
        stmt->bind_blob(3, key);
        stmt->execute();
        deleted += s.conn.changes();
        stmt->reset();
      }
      return deleted;
    });
  };
  co_return co_await run_locked(std::move(job));
}

}  // namespace quorva::sqlite
