#pragma once
// The MySQL connection pool and the connections it hands out.
//
// Every client-library call runs on the pool's blocking workers (up to MYSQL_MAX_CONNECTIONS),
// never on an executor thread. A guarded step is one such call: a watchdog task ends it, when
// MYSQL_TIMEOUT passes first, by shutting the connection's socket down; the step then fails with
// "Database Timeout (MySQL)". While the rows of one statement stream in, each row moves the
// deadline.
//
// A connection is used by one task at a time. Operational failures (lost or refused connections,
// server shutdown or read-only, proxy failures) and time-outs discard the connection and put a
// fresh one in its place; reads run again after an operational failure up to
// MYSQL_MAX_QUERY_RETRIES times, writes never.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "common/errors/database_errors.h"
#include "common/runtime/async_semaphore.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/pool_stats.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "metrics/timer.h"
#include "mysql/client.h"
#include "mysql/dialect.h"
#include "mysql/metrics.h"
#include "mysql/value.h"

namespace quorva::mysql {

using runtime::Future;
namespace tracing = common::tracing;

// The trace spans of the pool and its connections, each a child of the caller's current local
// span, opened when the operation is called (so a caller that resumed on another thread can make
// them children of its own span with `tracing::start_under`). The statement text never goes into
// a span. The wait for a connection is traced only when none is ready at once.
inline constexpr const char* kAcquireSpan = "mysql::PoolCore::acquire_internal";
inline constexpr const char* kQueryOptionalSpan = "mysql::MySqlConnection::query_optional";
inline constexpr const char* kQueryCollectSpan = "mysql::MySqlConnection::query_collect";
inline constexpr const char* kExecIterSpan = "mysql::MySqlConnection::exec_iter";
inline constexpr const char* kExecuteManySpan = "mysql::MySqlConnection::execute_many";
inline constexpr const char* kTransactionSpan = "mysql::MySqlConnection::transaction";

// The cluster name of an address: the database name (the path without its leading "/") for a
// host of the hosted service (ending in `kHostedDomainSuffix`), else the host's first label
// without a trailing "-proxy"; empty without a host.
inline constexpr std::string_view kHostedDomainSuffix = ".quorva.dev";
std::string derive_cluster_name(const url::Url& url);

// The lifetimes of pooled connections, from MYSQL_MAX_CONNECTION_LIFETIME and
// MYSQL_INACTIVE_CONNECTION_LIFETIME.
struct PoolLifetimes {
  std::chrono::seconds max_lifetime;
  // A tenth of the lifetime, as whole seconds: a new connection lives max_lifetime plus a random
  // 0..spread seconds.
  std::chrono::seconds spread;
  std::chrono::seconds inactive;
  // A tenth of the lifetime; 30 seconds when that is under one second.
  std::chrono::milliseconds check_interval;
  static PoolLifetimes from(std::chrono::seconds max_lifetime, std::chrono::seconds inactive);
};

class MySqlConnection;
class PoolCore;
using RawConnPtr = std::shared_ptr<RawConn>;

// One raw connection taken from the pool, holding its place among MYSQL_MAX_CONNECTIONS until it
// is given back (to the idle list) or detached (to be closed).
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<PoolCore> core, RawConnPtr conn, runtime::Instant end_of_life)
      : core_(std::move(core)), conn_(std::move(conn)), end_of_life_(end_of_life) {}
  PooledConn(PooledConn&& o) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();

  const RawConnPtr& raw() const { return conn_; }
  // Gives up the place in the pool and hands over the raw connection (to be closed).
  RawConnPtr detach();

 private:
  void release();
  std::shared_ptr<PoolCore> core_;
  RawConnPtr conn_;
  runtime::Instant end_of_life_{};
};

// The shared state of a pool: connections, workers, statistics. Connections keep it alive.
class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(runtime::RuntimePtr rt, ConnectOptions options, std::string cluster_name,
           bool use_prepared_statements, bool check_read_only);

  // One raw connection: an idle one or a new one, waiting for a free place for at most
  // MYSQL_TIMEOUT ("Database Timeout (MySQL)"). Timed by "mysql_get_connection_seconds".
  // An idle connection with a free place is taken when this is called.
  Future<PooledConn> acquire_internal();
  // Runs `f(conn)` on a worker as one guarded step.
  template <typename R>
  Future<R> step(RawConnPtr conn, std::function<R(RawConn&, const std::function<void()>&)> f);
  // One statement as a guarded step (the text protocol without `params`). A pending ROLLBACK runs
  // first. `rows_error_throws`: an error met after some rows is thrown rather than returned.
  Future<StatementResult> statement(RawConnPtr conn, std::string text, std::optional<Params> params,
                                    Want want, bool rows_error_throws);
  // Several statements in one text, as a guarded step.
  Future<void> many(RawConnPtr conn, std::string text);
  // Closes a connection on a worker (in the caller's task).
  Future<void> close(RawConnPtr conn);
  // Closes a connection in a detached "disconnect_mysql_conn" task.
  void close_in_background(RawConnPtr conn);

  runtime::Runtime& rt() { return *rt_; }
  const runtime::RuntimePtr& rt_ptr() const { return rt_; }
  const std::string& cluster_name() const { return cluster_name_; }
  bool use_prepared_statements() const { return use_prepared_; }
  const runtime::ConnectionPoolStats& stats() const { return stats_; }
  // The server family, known once a first connection was made.
  Dialect dialect() const { return dialect_.load(); }
  std::chrono::seconds timeout() const { return timeout_; }
  size_t out_count() const { return out_.load(); }
  size_t idle_count() const;
  // Closes the idle connections; later `acquire_internal` calls fail (the pool is disconnected).
  Future<void> disconnect();
  void start_sweeper();

 private:
  friend class PooledConn;
  struct Idle {
    RawConnPtr conn;
    runtime::Instant end_of_life;
    runtime::Instant idle_since;
  };
  // The most recently returned idle connection that is still within its lifetimes.
  std::optional<Idle> take_idle();
  // A free place and an idle connection, when both are there now.
  std::optional<PooledConn> take_ready();
  Future<PooledConn> acquire_waiting(std::optional<PooledConn> ready, tracing::Span span);
  Future<PooledConn> acquire_inner();
  Future<std::pair<RawConnPtr, runtime::Instant>> connect_new();
  void give_back(RawConnPtr conn, runtime::Instant end_of_life);
  void place_released();
  // Idle connections past their lifetimes, taken out of the list.
  std::vector<RawConnPtr> take_expired();
  static Future<void> sweeper(std::weak_ptr<PoolCore> core, runtime::RuntimePtr rt,
                              std::chrono::milliseconds interval);

  runtime::RuntimePtr rt_;
  ConnectOptions options_;
  std::string cluster_name_;
  bool use_prepared_;
  bool check_read_only_;
  size_t max_connections_;
  std::chrono::seconds timeout_;
  PoolLifetimes lifetimes_;
  runtime::BoundedThreadPool workers_;
  std::shared_ptr<runtime::AsyncSemaphore> places_;
  runtime::ConnectionPoolStats stats_;
  std::atomic<Dialect> dialect_{Dialect::MySql};
  std::atomic<size_t> out_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // most recently returned last
};

class QuorvaMySqlPool {
 public:
  // Builds the pool over a parsed address; opens no connection. Refuses MYSQL_MAX_CONNECTIONS of
  // 0; with MYSQL_CA_FILE set (and the address without require_ssl=false) connections use TLS and
  // verify the server against that file ("MYSQL_CA_FILE does not exist: {}" when it is missing).
  static std::shared_ptr<QuorvaMySqlPool> create(const url::Url& url, bool use_prepared_statements,
                                                 bool check_read_only, runtime::RuntimePtr rt);
  explicit QuorvaMySqlPool(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
  // Logs "QuorvaMySqlPool dropped" and starts "mysql_pool_disconnect", which closes the pool once
  // every connection taken from it is back, then logs "QuorvaMySqlPool pool successfully closed".
  ~QuorvaMySqlPool();

  // A connection for the use `name` (static text) whose statements name `db_name`.
  Future<MySqlConnection> acquire(std::string_view name, std::string db_name);
  const std::string& cluster_name() const { return core_->cluster_name(); }
  bool use_prepared_statements() const { return core_->use_prepared_statements(); }
  const std::shared_ptr<PoolCore>& core() const { return core_; }

 private:
  std::shared_ptr<PoolCore> core_;
};

class MySqlTransaction;

class MySqlConnection {
 public:
  MySqlConnection(std::shared_ptr<PoolCore> core, PooledConn conn, std::string_view name,
                  std::string db_name);
  MySqlConnection(MySqlConnection&&) noexcept = default;
  MySqlConnection& operator=(MySqlConnection&&) noexcept = default;
  ~MySqlConnection() = default;

  const Labels& labels() const { return labels_; }
  const std::string& db_name() const { return db_name_; }
  const RawConnPtr& raw() const { return conn_.raw(); }
  PoolCore& core() { return *core_; }

  // The first row or none (reads: retried after operational errors).
  Future<std::optional<Row>> query_optional(std::string_view statement, Params params);
  // Every row, mapped (reads: retried). `expected` sizes the progress counter.
  template <typename T>
  Future<std::vector<T>> query_collect(std::string_view statement, Params params, size_t expected,
                                       std::function<T(Row)> map);
  Future<std::vector<Row>> query_rows(std::string_view statement, Params params, size_t expected);
  // The affected-row count (writes: not retried).
  Future<uint64_t> exec_iter(std::string_view statement, Params params);
  // Several statements, no parameters, always the text protocol.
  Future<void> execute_many(std::string_view statement);
  // Begins a transaction ("START TRANSACTION"); never discards.
  Future<MySqlTransaction> transaction();
  // Routes an outcome computed on this connection: an operational error or a time-out discards
  // and replaces the connection; the outcome is returned as it is.
  Future<void> handle_errors(std::exception_ptr outcome);

  // The statement text this connection sends (dialect, database name, and in text mode the
  // parameters); `params` is emptied in text mode.
  std::string statement_text(std::string_view statement, Params& params, bool prepared) const;

 private:
  friend class MySqlTransaction;
  // The operations above, inside the span they were called with.
  Future<std::optional<Row>> query_optional_in(tracing::Span span, std::string_view statement,
                                               Params params);
  Future<std::vector<Row>> query_rows_in(tracing::Span span, std::string_view statement,
                                         Params params, size_t expected);
  Future<uint64_t> exec_iter_in(tracing::Span span, std::string_view statement, Params params);
  Future<void> execute_many_in(tracing::Span span, std::string_view statement);
  Future<MySqlTransaction> transaction_in(tracing::Span span);
  Future<StatementResult> run_with_retries(uint32_t limit, std::string text,
                                           std::optional<Params> params, Want want, size_t expected,
                                           bool is_read);
  Future<void> replace_after(const errors::Error& e, bool retry);

  Labels labels_;
  std::unique_ptr<runtime::ConnectionTracker> tracker_;
  std::unique_ptr<metrics::Timer> lifetime_timer_;
  std::shared_ptr<PoolCore> core_;
  PooledConn conn_;
  std::string db_name_;
};

// A transaction on one connection. Dropped without `commit`, it is rolled back before the
// connection serves again.
class MySqlTransaction {
 public:
  explicit MySqlTransaction(MySqlConnection& conn) : conn_(&conn) {}
  MySqlTransaction(MySqlTransaction&& o) noexcept : conn_(o.conn_), open_(o.open_), span_(o.span_) {
    o.open_ = false;
  }
  MySqlTransaction& operator=(MySqlTransaction&&) = delete;
  ~MySqlTransaction();

  Future<void> exec_drop(std::string_view statement, Params params);
  Future<uint64_t> exec_iter(std::string_view statement, Params params);
  Future<std::optional<Row>> exec_first(std::string_view statement, Params params);
  // A COMMIT that ends in a time-out or a lost connection carries the context "the outcome of the
  // commit is unknown".
  Future<void> commit();
  Future<void> rollback();

  // The span the operation on this transaction runs in, for the spans it opens after it
  // resumed (the no-op span unless the transaction's owner set one). It must outlive its use.
  const tracing::Span& span() const;
  void set_span(const tracing::Span* span) { span_ = span; }

 private:
  Future<StatementResult> run(std::string_view statement, Params params, Want want);
  MySqlConnection* conn_;
  bool open_ = true;
  const tracing::Span* span_ = nullptr;
};

// ---- templates

namespace detail {
// The state a guarded step shares with its watchdog.
struct StepGuard {
  std::mutex mu;
  bool done = false;
  bool fired = false;
  std::atomic<uint64_t> progress{0};
  RawConn* conn = nullptr;
};
Future<void> watchdog(std::shared_ptr<StepGuard> guard, runtime::RuntimePtr rt,
                      std::chrono::seconds timeout);
}  // namespace detail

template <typename R>
Future<R> PoolCore::step(RawConnPtr conn,
                         std::function<R(RawConn&, const std::function<void()>&)> f) {
  auto guard = std::make_shared<detail::StepGuard>();
  guard->conn = conn.get();
  auto dog = rt_->spawn(runtime::task_names::kMysql, detail::watchdog(guard, rt_, timeout_));
  std::exception_ptr failure;
  std::optional<R> result;
  try {
    auto job = workers_.execute([conn, guard, f = std::move(f)]() -> R {
      auto finish = [&guard] {
        std::lock_guard<std::mutex> lock(guard->mu);
        guard->done = true;
      };
      std::function<void()> on_row = [&guard] { guard->progress.fetch_add(1); };
      try {
        R r = f(*conn, on_row);
        finish();
        return r;
      } catch (...) {
        finish();
        throw;
      }
    });
    R value = co_await std::move(job);
    result.emplace(std::move(value));
  } catch (...) {
    failure = std::current_exception();
  }
  dog->shutdown();
  bool fired;
  {
    std::lock_guard<std::mutex> lock(guard->mu);
    guard->done = true;
    fired = guard->fired;
  }
  if (fired) throw errors::database_timeout_error("MySQL");
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const errors::Error& e) {
      throw classify_mysql_error(e);
    }
  }
  co_return std::move(*result);
}

template <typename T>
Future<std::vector<T>> MySqlConnection::query_collect(std::string_view statement, Params params,
                                                      size_t expected, std::function<T(Row)> map) {
  std::vector<Row> rows = co_await query_rows(statement, std::move(params), expected);
  std::vector<T> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(map(std::move(r)));
  co_return out;
}

}  // namespace quorva::mysql
