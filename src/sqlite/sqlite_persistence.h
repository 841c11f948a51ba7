#pragma once
// The persistence of a deployment that keeps its whole database in one SQLite file: the document
// log (`documents`), the index rows (`indexes`) and the global values (`persistence_globals`).
//
// A `SqlitePersistence` is a cheap handle on one shared state: the file's single connection, its
// statement cache, its fresh flag and the exclusive claim on the file (file_lock.h), all behind
// one mutex. The persistence and every reader it hands out share that state.
//
// Threads and locks: SQLite calls block (on the disk, and up to the 5-second busy timeout on a
// file another program has locked), so they never run on the executor: every operation runs its
// SQLite work as jobs on the store's bounded thread pool ("sqlite"), each job taking the mutex for
// its SQL only and never across a suspension point. Writes, retention deletes and each write of
// an import run as one transaction ("BEGIN DEFERRED" ... "COMMIT", "ROLLBACK" when one is still
// open after a failure).
//
// Group commit: the cost of a write is the file syncs of its COMMIT, not its rows, so `write`
// calls that wait for the connection at the same time share one transaction. A call queues its
// rows on the state and, unless a group job is already in the pool, submits one; that job
// takes every write queued when it gets the connection and stores them in queue order in one
// transaction. Each call returns only once the transaction holding its rows has committed. At most
// one group job is in the pool at a time: writes arriving while one runs wait on the state, and
// the job submits the next one as it ends, so that reads queued in the pool meanwhile (the
// committer's id-reuse reads among them) run before the next group instead of after it. When
// the shared transaction fails, it is rolled back and each write is run again alone, in order, so
// every call gets the outcome it would have had on its own (nothing of a failed write is stored,
// and one write's conflict never fails another). Document-log and index-range reads run in
// keyset pages, one job and one mutex hold per page, so a long read never holds back commits (a
// read therefore sees rows committed between its pages beyond its cursor); each page is checked
// against the retention window once its read has begun (under that one hold) and before its rows
// are handed out. Index pages keep their documents as stored text, reach the reading task in
// chunks while the page is still being stepped, and parse each document on that task as its row
// is handed out, so that the pool's thread only runs SQL and a document that does not parse ends
// the read at its row.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/persistence/persistence.h"
#include "common/persistence/row_index_retention.h"
#include "common/runtime/bounded_thread_pool.h"
#include "sqlite/connection.h"
#include "sqlite/file_lock.h"
#include "sqlite/page_buffers.h"
#include "sqlite/schema.h"
#include "sqlite/statement_cache.h"

namespace quorva::sqlite {

namespace cp = common::persistence;
using cp::Timestamp;

// Bounds of one page of a document-log or index-range read: rows, and bytes of document text
// (a page stops at the first row that reaches the byte bound).
inline constexpr size_t kMaxPageRows = 1024;
inline constexpr size_t kMaxPageBytes = 8 << 20;

// One `write` call's rows waiting for a group transaction, with its outcome (sqlite_persistence.cc).
struct QueuedWrite;

class SqlitePersistence final : public cp::Persistence,
                                public cp::PersistenceReader,
                                public cp::IndexRowPersistence {
 public:
  struct State {
    // Members are destroyed bottom-up: statements before the connection, the connection before
    // the file claim is given up.
    FileLock file_lock;
    Connection conn;
    StatementCache cache{0};
    // Fixed at opening; read without the mutex, so `is_fresh` never waits behind SQLite.
    const bool fresh;
    std::mutex mu;
    // Text buffers of index pages; pages hold them past the store's lifetime (own lock).
    std::shared_ptr<PageBuffers> page_buffers = std::make_shared<PageBuffers>();

    // Writes waiting for the next group transaction, in call order, and whether a group job is
    // in the pool (waiting or running). Under `write_mu`, which is taken after `mu` when both are
    // held and never across SQL.
    std::mutex write_mu;
    std::vector<std::shared_ptr<QueuedWrite>> queued_writes;
    bool group_active = false;
    // Where a finished group job submits the next one from (set once, at opening).
    runtime::asio::any_io_executor executor;

    State(FileLock l, Connection c, size_t cache_capacity, bool is_fresh)
        : file_lock(std::move(l)), conn(std::move(c)), cache(cache_capacity), fresh(is_fresh) {}
  };

  // Opens the database at `path` (created when missing; URI file names are accepted), claims it
  // exclusively, creates the tables, and decides freshness: a store is fresh when its `documents`
  // table has no row. The work runs on the store's own thread pool on `rt`.
  static runtime::Future<std::shared_ptr<SqlitePersistence>> open(std::string path,
                                                                  runtime::RuntimePtr rt);

  SqlitePersistence(std::shared_ptr<State> state, runtime::BoundedThreadPool pool)
      : state_(std::move(state)), pool_(std::move(pool)) {}

  // Persistence.
  bool is_fresh() override;
  cp::PersistenceReaderPtr reader() override;
  runtime::Future<void> write(std::span<const cp::DocumentLogEntry> documents,
                              std::span<const cp::PersistenceIndexEntry> indexes,
                              cp::ConflictStrategy conflict_strategy) override;
  runtime::Future<void> write_persistence_global(cp::PersistenceGlobalKey key,
                                                 json::Value value) override;
  runtime::Future<bool> has_index_entries() override;
  runtime::Future<cp::ReclaimResult> reclaim_index_history(
      cp::IndexMap all_indexes, cp::RetentionValidatorPtr retention_validator,
      cp::RepeatableTimestamp min_snapshot_ts, Timestamp cursor) override;
  runtime::Future<size_t> delete_(
      std::vector<std::pair<Timestamp, value::InternalDocumentId>> documents) override;
  // Picks at most `limit` rows of the tablet and deletes every revision of the documents they
  // belong to, so the count returned may exceed `limit`.
  runtime::Future<size_t> delete_tablet_documents(value::TabletId tablet_id, size_t limit) override;
  // Waits until every statement submitted before it has run (the pool has one worker and runs
  // them in order), so that work abandoned by a cancelled caller no longer holds the store.
  runtime::Future<void> shutdown() override;

  // IndexRowPersistence: each entry removes its key's revisions at and before its timestamp.
  runtime::Future<size_t> delete_index_rows(
      std::vector<common::index::IndexEntry> entries) override;

  // PersistenceReader. `page_size` and `size_hint` set the rows of one page (at most
  // kMaxPageRows; later index pages grow up to that bound).
  cp::BoxStream<cp::DocumentLogEntry> load_documents(
      cp::TimestampRange range, cp::Order order, uint32_t page_size,
      cp::RetentionValidatorPtr retention_validator) override;
  cp::BoxStream<cp::DocumentLogEntry> load_documents_from_table(
      value::TabletId tablet_id, cp::TimestampRange range, cp::Order order, uint32_t page_size,
      cp::RetentionValidatorPtr retention_validator) override;
  cp::BoxStream<cp::IndexScanItem> index_scan(
      common::types::IndexId index_id, value::TabletId tablet_id, Timestamp read_ts,
      cp::Interval interval, cp::Order order, size_t size_hint,
      cp::RetentionValidatorPtr retention_validator) override;
  runtime::Future<std::optional<json::Value>> get_persistence_global(
      cp::PersistenceGlobalKey key) override;
  // The larger of the newest document timestamp (one index step, no document is read) and the
  // stored `max_repeatable_ts`.
  runtime::Future<std::optional<Timestamp>> max_ts() override;
  cp::PersistenceVersion version() override { return cp::kDefaultPersistenceVersion; }

  // Runs `f(state)` on the store's pool with the mutex held; its value or failure comes back.
  template <typename F>
  auto run_locked(F f) -> runtime::Future<std::invoke_result_t<F&, State&>> {
    return pool_.execute([state = state_, f = std::move(f)]() mutable {
      std::lock_guard lock(state->mu);
      return f(*state);
    });
  }
  // Runs `f` on the store's pool; `f` takes the mutex itself.
  template <typename F>
  auto run_unlocked(F f) {
    return pool_.execute(std::move(f));
  }

 protected:
  runtime::Future<cp::PrevRevisionMap> read_previous_revisions(
      const std::set<cp::PrevRevisionKey>& ids) override;
  runtime::Future<cp::PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<cp::DocumentPrevTsQuery>& ids) override;

 private:
  cp::BoxStream<cp::DocumentLogEntry> load_documents_impl(
      std::optional<value::TabletId> tablet_id, cp::TimestampRange range, cp::Order order,
      uint32_t page_size, cp::RetentionValidatorPtr retention_validator);

  std::shared_ptr<State> state_;
  runtime::BoundedThreadPool pool_;
};

// Runs `body` inside one write transaction on the state's connection (the caller holds the
// mutex): "BEGIN DEFERRED", the body, "COMMIT"; after a failure of the body or of the commit,
// "ROLLBACK" when a transaction is still open (its own failure ignored), then the failure.
template <typename F>
auto transact(SqlitePersistence::State& state, F body) -> decltype(body()) {
  {
    auto begin = state.cache.get(state.conn, schema::kBegin);
    begin->execute();
  }
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      auto commit = state.cache.get(state.conn, schema::kCommit);
      commit->execute();
    } else {
      auto result = body();
      auto commit = state.cache.get(state.conn, schema::kCommit);
      commit->execute();
      return result;
    }
  } catch (...) {
    if (state.conn.in_transaction()) {
      try {
        state.conn.execute_batch("ROLLBACK");
      } catch (...) {
        // The first failure is the one reported.
      }
    }
    throw;
  }
}

}  // namespace quorva::sqlite
