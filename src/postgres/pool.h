#pragma once
// The process-wide Postgres connection pool and the handles callers hold while they use a
// connection: statement preparation through a per-connection cache, queries whose rows are read
// one at a time, transactions, the operation time-out, the classification of errors that make a
// connection unusable (poisoning), reconnecting and the retry-once rule.
//
// A handle is used by one task at a time, and one operation at a time: a query's rows must be
// read to their end (or the stream dropped) before the next statement on the same handle. Several
// statements are in flight at once only inside a `QueryPipeline`.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/database_errors.h"
#include "common/runtime/async_semaphore.h"
#include "common/runtime/pool_stats.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "metrics/timer.h"
#include "postgres/client.h"
#include "postgres/knobs.h"
#include "postgres/metrics.h"
#include "postgres/names.h"
#include "postgres/tls.h"

namespace quorva::postgres {

using runtime::Future;

// The error of opening the Postgres persistence.
class ConnectError final : public errors::ErrorObjectBase<ConnectError> {
 public:
  static ConnectError read_only() { return ConnectError(true); }
  static ConnectError other() { return ConnectError(false); }
  bool is_read_only() const { return read_only_; }
  // "persistence is read-only, data migration in progress"; `Other` is transparent (it is
  // put as a context over the error it wraps and shows that error's text).
  std::string display() const override;
  // `ReadOnly` as a new error; `Other` as a typed layer over `inner` that reads exactly like it.
  static errors::Error read_only_error();
  static errors::Error wrap(errors::Error inner);

 private:
  explicit ConnectError(bool read_only, std::string text = {})
      : read_only_(read_only), text_(std::move(text)) {}
  bool read_only_;
  std::string text_;
};

inline constexpr std::string_view kTimeoutDescription = "postgres";

// Runs one operation under POSTGRES_TIMEOUT_SECONDS; a time-out is
// `database_timeout_error("Postgres")`.
template <typename T>
Future<T> with_pg_timeout(runtime::Runtime& rt, Future<T> op);

// Classifies `error`: a closed connection, "unexpected message from server" or a time-out poison
// the connection (logged "Not reusing connection after error: {}"). Returns nothing; the caller
// rethrows.
void handle_error(bool& poisoned, const errors::Error& error);

// A mutex-guarded least-recently-used map from statement text to prepared statement.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity);
  std::optional<Statement> get(const std::string& text);
  void insert(const std::string& text, Statement stmt);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::list<std::pair<std::string, Statement>> order_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, Statement>>::iterator> map_;
};

struct PooledConnection {
  explicit PooledConnection(std::unique_ptr<PgClient> c, runtime::Instant now);
  std::unique_ptr<PgClient> client;
  StatementCache statement_cache;
  runtime::Instant last_used;
};

using runtime::AsyncSemaphore;

class PostgresConnection;
class PostgresTransaction;

class QuorvaPgPool : public std::enable_shared_from_this<QuorvaPgPool> {
 public:
  // Builds the root bundle (system roots plus PG_CA_FILE), applies the connection policy
  // (verify the server whenever TLS is required; connect time-out) and makes the pool.
  static std::shared_ptr<QuorvaPgPool> create_pool(runtime::RuntimePtr rt, PgConfig config);
  // The pool over settings used as they are; starts the idle-cleanup task.
  static std::shared_ptr<QuorvaPgPool> make(runtime::RuntimePtr rt, PgConfig config,
                                            std::shared_ptr<RootBundleFile> roots = nullptr);
  ~QuorvaPgPool();

  // A connection for the operation `name` (static text), bounded by the operation time-out.
  Future<PostgresConnection> get_connection(std::string_view name, const SchemaName& schema,
                                            const PgInstanceName& instance);
  // Opens a new physical connection, bounded by the operation time-out.
  Future<std::unique_ptr<PooledConnection>> create_connection();
  // Closes idle connections older than the idle limit; the oldest remaining one's `last_used`.
  std::optional<runtime::Instant> cleanup_idle_connections();

  size_t idle_count() const;
  runtime::Runtime& rt() { return *rt_; }
  const runtime::ConnectionPoolStats& stats() const { return stats_; }
  const PgConfig& config() const { return config_; }

 private:
  friend class PostgresConnection;
  QuorvaPgPool(runtime::RuntimePtr rt, PgConfig config, std::shared_ptr<RootBundleFile> roots);
  static Future<void> idle_worker(std::weak_ptr<QuorvaPgPool> pool, runtime::RuntimePtr rt);
  Future<PostgresConnection> get_connection_inner(std::string_view name, const SchemaName& schema,
                                                  const PgInstanceName& instance);
  // The newest idle connection that is still open, if any.
  std::unique_ptr<PooledConnection> take_idle();
  void release(std::unique_ptr<PooledConnection> conn);

  runtime::RuntimePtr rt_;
  PgConfig config_;
  std::shared_ptr<RootBundleFile> roots_;
  std::shared_ptr<AsyncSemaphore> semaphore_;
  mutable std::mutex idle_mu_;
  std::deque<std::unique_ptr<PooledConnection>> idle_;
  runtime::ConnectionPoolStats stats_;
  std::unique_ptr<runtime::SpawnHandle> idle_worker_;
};

// A query's rows, read one at a time, each under a fresh time-out. Dropping the stream before its
// end abandons the query: the next statement on the handle first discards the rest, and a handle
// released meanwhile has its connection discarded. The stream reads from the connection the
// handle had when the query started, so it must not outlive the handle or a reconnect.
class RowStream {
 public:
  RowStream(runtime::Runtime& rt, PgClient* client, Labels labels)
      : rt_(&rt), client_(client), labels_(std::move(labels)) {}
  Future<std::optional<Row>> next();

 private:
  runtime::Runtime* rt_;
  PgClient* client_;
  Labels labels_;
  bool done_ = false;
};

// One statement of a pipeline: a prepared statement with its arguments, or (without one) a
// statement text taking no parameter, sent as it is.
struct PipelinedStatement {
  Statement stmt;
  std::vector<Arg> args;
  std::string text;
};

// Statements run in pipeline mode on one handle: up to `depth` of them are in flight at once, and
// their answers are handed out in the order the statements were given, each read under a fresh
// time-out. Statements go out in bursts (all that the depth allows), each burst answered by the
// server in one go. The handle must not be used for anything else until `next` has returned none
// (or the pipeline is dropped; the next statement on the handle then discards the unread answers).
class QueryPipeline {
 public:
  // The answer to the next statement; none after the last. A server error for one statement is
  // thrown for it; the later statements of its burst then fail unrun ("statement skipped: an
  // earlier statement failed"), those of later bursts run.
  Future<std::optional<PipelineResult>> next();

 private:
  friend class PostgresConnection;
  QueryPipeline(PostgresConnection& conn, std::vector<PipelinedStatement> statements, size_t depth)
      : conn_(&conn), statements_(std::move(statements)), depth_(depth == 0 ? 1 : depth) {}
  PostgresConnection* conn_;
  std::vector<PipelinedStatement> statements_;
  size_t depth_;
  size_t sent_ = 0;
  size_t read_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

// The data side of a COPY FROM STDIN on a handle; each `send` and the `finish` run under a fresh
// time-out. Dropped before `finish`, the copy is failed and the server stores none of its rows.
class CopyInSink {
 public:
  Future<void> send(std::string_view data);
  // Ends the data; the number of rows the server stored.
  Future<uint64_t> finish();
  // Fails the copy: the server stores none of its rows, and the handle can serve again.
  Future<void> abort();

 private:
  friend class PostgresConnection;
  explicit CopyInSink(PostgresConnection& conn) : conn_(&conn) {}
  PostgresConnection* conn_;
};

class PostgresConnection {
 public:
  PostgresConnection(PostgresConnection&& other) noexcept;
  PostgresConnection& operator=(PostgresConnection&&) = delete;
  ~PostgresConnection();

  PooledConnection& conn();
  bool poisoned() const { return poisoned_; }
  const Labels& labels() const { return labels_; }
  const SchemaName& schema() const { return schema_; }
  const PgInstanceName& instance_name() const { return instance_; }
  std::string substitute_db_name(std::string_view text) const {
    return postgres::substitute_db_name(text, schema_, instance_);
  }

  Future<Statement> prepare_cached(std::string_view text);
  Future<RowStream> query_raw(Statement stmt, std::vector<Arg> args);
  // Runs a statement text (placeholders substituted) and returns its one row or none; more than
  // one row is an error.
  Future<std::optional<Row>> query_opt(std::string_view text, std::vector<Arg> args);
  Future<void> batch_execute(std::string_view text);
  // Runs a prepared statement to its end; the number of rows it changed.
  Future<uint64_t> execute(Statement stmt, std::vector<Arg> args);
  Future<PostgresTransaction> transaction();
  Future<bool> reconnect_if_poisoned();
  // Starts the COPY FROM STDIN of a prepared COPY statement (the time-out covers the start).
  Future<CopyInSink> copy_in(Statement stmt);
  // Nothing is sent before the first `next`.
  QueryPipeline pipeline(std::vector<PipelinedStatement> statements, size_t depth) {
    return QueryPipeline(*this, std::move(statements), depth);
  }

  // Runs `op` once; when its failure poisoned the connection, reconnects and runs it once more.
  template <typename T>
  Future<T> with_retry(std::function<Future<T>(PostgresConnection&)> op);

 private:
  friend class QuorvaPgPool;
  friend class PostgresTransaction;
  friend class QueryPipeline;
  friend class CopyInSink;
  PostgresConnection(std::shared_ptr<QuorvaPgPool> pool, std::unique_ptr<PooledConnection> conn,
                     std::string_view name, const SchemaName& schema,
                     const PgInstanceName& instance);
  template <typename T>
  Future<T> guarded(Future<T> op);
  // Runs a step that does not wait; its errors are classified like those of `guarded`.
  template <typename F>
  auto checked(F step) -> decltype(step()) {
    try {
      return step();
    } catch (const errors::Error& e) {
      handle_error(poisoned_, e);
      throw;
    }
  }

  std::unique_ptr<PooledConnection> conn_;
  std::shared_ptr<QuorvaPgPool> pool_;
  SchemaName schema_;
  PgInstanceName instance_;
  Labels labels_;
  std::unique_ptr<runtime::ConnectionTracker> tracker_;
  std::optional<metrics::Timer> lifetime_timer_;
  bool poisoned_ = false;
  bool moved_ = false;
};

// An open transaction on one connection; dropped without `commit`, it is rolled back (the
// connection is not handed to anyone else while a transaction is open on it).
class PostgresTransaction {
 public:
  Future<Statement> prepare_cached(std::string_view text);
  Future<std::vector<Row>> query(Statement stmt, std::vector<Arg> args);
  Future<uint64_t> execute_raw(Statement stmt, std::vector<Arg> args);
  // A COMMIT that fails by time-out or a broken connection may still have been applied by the
  // server: that error carries the context "the outcome of the commit is unknown" and poisons
  // the connection.
  Future<void> commit();
  Future<void> rollback();

  // A transaction begun by a pipeline (its first statement "START TRANSACTION") on `conn`.
  static PostgresTransaction begun_on(PostgresConnection& conn) {
    return PostgresTransaction(conn);
  }

 private:
  friend class PostgresConnection;
  explicit PostgresTransaction(PostgresConnection& conn) : conn_(&conn) {}
  PostgresConnection* conn_;
};

// ---- templates

template <typename T>
Future<T> with_pg_timeout(runtime::Runtime& rt, Future<T> op) {
  const auto limit = std::chrono::duration_cast<runtime::Duration>(POSTGRES_TIMEOUT.get());
  std::optional<errors::Error> timed_out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await runtime::with_timeout(rt, kTimeoutDescription, limit, std::move(op));
      co_return;
    } else {
      co_return co_await runtime::with_timeout(rt, kTimeoutDescription, limit, std::move(op));
    }
  } catch (const errors::Error& e) {
    const auto* t = dynamic_cast<const runtime::TimeoutError*>(&e.root());
    if (!t || t->description() != kTimeoutDescription) throw;
    timed_out = errors::database_timeout_error("Postgres");
  }
  throw std::move(*timed_out);
}

template <typename T>
Future<T> PostgresConnection::guarded(Future<T> op) {
  std::optional<errors::Error> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await with_pg_timeout(pool_->rt(), std::move(op));
      co_return;
    } else {
      co_return co_await with_pg_timeout(pool_->rt(), std::move(op));
    }
  } catch (const errors::Error& e) {
    failure = e;
  }
  handle_error(poisoned_, *failure);
  throw std::move(*failure);
}

template <typename T>
Future<T> PostgresConnection::with_retry(std::function<Future<T>(PostgresConnection&)> op) {
  std::optional<errors::Error> first_error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await op(*this);
      co_return;
    } catch (const errors::Error& e) {
      first_error = e;
    }
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await op(*this));
    } catch (const errors::Error& e) {
      first_error = e;
    }
    if (value) co_return std::move(*value);
  }
  bool replaced = co_await reconnect_if_poisoned();
  if (!replaced) throw std::move(*first_error);
  co_return co_await op(*this);
}

}  // namespace quorva::postgres
