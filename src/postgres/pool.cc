#include "postgres/pool.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "metrics/reporting.h"

namespace quorva::postgres {

namespace {
constexpr std::string_view kLog = "postgres";
namespace knobs = ::quorva::common::knobs;
}  // namespace

// ---- ConnectError

std::string ConnectError::display() const {
  return read_only_ ? "persistence is read-only, data migration in progress" : text_;
}

errors::Error ConnectError::read_only_error() { return errors::Error(ConnectError(true)); }

errors::Error ConnectError::wrap(errors::Error inner) {
  std::string text = inner.display();
  inner.context(ConnectError(false, std::move(text)));
  return inner;
}

// ---- error classification

void handle_error(bool& poisoned, const errors::Error& error) {
  bool breaks = error.find<errors::DatabaseTimeoutError>() != nullptr;
  if (const auto* pg = error.find<PgError>()) {
    breaks = breaks || pg->closed() ||
             pg->display().find("unexpected message from server") != std::string::npos;
  }
  if (!breaks) return;
  log::error(kLog, "Not reusing connection after error: {}", error.chain());
  poisoned = true;
}

// ---- StatementCache

StatementCache::StatementCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  map_.reserve(capacity_);
}

std::optional<Statement> StatementCache::get(const std::string& text) {
  std::lock_guard lock(mu_);
  auto it = map_.find(text);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void StatementCache::insert(const std::string& text, Statement stmt) {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(text); it != map_.end()) {
    it->second->second = std::move(stmt);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (map_.size() >= capacity_) {
    map_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(text, std::move(stmt));
  map_.emplace(text, order_.begin());
}

size_t StatementCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

PooledConnection::PooledConnection(std::unique_ptr<PgClient> c, runtime::Instant now)
    : client(std::move(c)),
      statement_cache(knobs::POSTGRES_MAX_CACHED_STATEMENTS.get().get()),
      last_used(now) {}

// ---- QuorvaPgPool

std::shared_ptr<QuorvaPgPool> QuorvaPgPool::create_pool(runtime::RuntimePtr rt, PgConfig config) {
  const char* ca = std::getenv("PG_CA_FILE");
  std::optional<std::string> ca_file;
  if (ca && *ca) ca_file = ca;
  auto roots = std::make_shared<RootBundleFile>(build_root_bundle(ca_file));
  apply_connection_policy(config, roots->path(),
                          static_cast<uint64_t>(POSTGRES_TIMEOUT.get().count()));
  return make(std::move(rt), std::move(config), std::move(roots));
}

QuorvaPgPool::QuorvaPgPool(runtime::RuntimePtr rt, PgConfig config,
                           std::shared_ptr<RootBundleFile> roots)
    : rt_(std::move(rt)),
      config_(std::move(config)),
      roots_(std::move(roots)),
      semaphore_(std::make_shared<AsyncSemaphore>(knobs::POSTGRES_MAX_CONNECTIONS.get())),
      stats_(new_connection_pool_stats("")) {}

std::shared_ptr<QuorvaPgPool> QuorvaPgPool::make(runtime::RuntimePtr rt, PgConfig config,
                                                 std::shared_ptr<RootBundleFile> roots) {
  log::info(kLog, "Postgres connection pool max size {}", knobs::POSTGRES_MAX_CONNECTIONS.get());
  std::shared_ptr<QuorvaPgPool> pool(new QuorvaPgPool(rt, std::move(config), std::move(roots)));
  pool->idle_worker_ = rt->spawn("postgres_idle_worker", idle_worker(pool, rt));
  return pool;
}

QuorvaPgPool::~QuorvaPgPool() {
  if (idle_worker_) idle_worker_->shutdown();
}

Future<void> QuorvaPgPool::idle_worker(std::weak_ptr<QuorvaPgPool> weak, runtime::RuntimePtr rt) {
  const auto lifetime = std::chrono::duration_cast<runtime::Duration>(
      knobs::POSTGRES_INACTIVE_CONNECTION_LIFETIME.get());
  while (true) {
    std::optional<runtime::Instant> oldest;
    {
      auto pool = weak.lock();
      if (!pool) co_return;
      oldest = pool->cleanup_idle_connections();
    }
    auto now = rt->monotonic_now();
    auto wake = oldest.value_or(now) + lifetime;
    co_await rt->wait(wake > now ? wake - now : runtime::Duration::zero());
  }
}

std::optional<runtime::Instant> QuorvaPgPool::cleanup_idle_connections() {
  const auto lifetime = std::chrono::duration_cast<runtime::Duration>(
      knobs::POSTGRES_INACTIVE_CONNECTION_LIFETIME.get());
  std::vector<std::unique_ptr<PooledConnection>> expired;
  std::optional<runtime::Instant> oldest;
  {
    std::lock_guard lock(idle_mu_);
    auto now = rt_->monotonic_now();
    while (!idle_.empty()) {
      if (now - idle_.front()->last_used > lifetime) {
        expired.push_back(std::move(idle_.front()));
        idle_.pop_front();
        continue;
      }
      oldest = idle_.front()->last_used;
      break;
    }
  }
  return oldest;  // `expired` closes outside the lock
}

size_t QuorvaPgPool::idle_count() const {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

Future<std::unique_ptr<PooledConnection>> QuorvaPgPool::create_connection() {
  auto client = co_await with_pg_timeout(*rt_, PgClient::connect(rt_->executor(), config_));
  co_return std::make_unique<PooledConnection>(std::move(client), rt_->monotonic_now());
}

Future<PostgresConnection> QuorvaPgPool::get_connection(std::string_view name,
                                                        const SchemaName& schema,
                                                        const PgInstanceName& instance) {
  auto timer = get_connection_timer();
  // A free permit and an open idle connection need no wait, so no timer either.
  if (semaphore_->try_acquire()) {
    if (auto idle = take_idle()) {
      timer.finish(true);
      co_return PostgresConnection(shared_from_this(), std::move(idle), name, schema, instance);
    }
    semaphore_->release();
  }
  std::optional<errors::Error> failure;
  try {
    auto conn = co_await with_pg_timeout(*rt_, get_connection_inner(name, schema, instance));
    timer.finish(true);
    co_return conn;
  } catch (const errors::Error& e) {
    failure = e;
  }
  timer.finish(false);
  throw std::move(*failure);
}

Future<PostgresConnection> QuorvaPgPool::get_connection_inner(std::string_view name,
                                                              const SchemaName& schema,
                                                              const PgInstanceName& instance) {
  co_await semaphore_->acquire();
  // The permit goes back unless the handle takes it over.
  struct PermitGuard {
    std::shared_ptr<AsyncSemaphore> sem;
    ~PermitGuard() {
      if (sem) sem->release();
    }
  } guard{semaphore_};
  std::unique_ptr<PooledConnection> conn = take_idle();
  if (!conn) {
    auto client = co_await PgClient::connect(rt_->executor(), config_);
    conn = std::make_unique<PooledConnection>(std::move(client), rt_->monotonic_now());
  }
  guard.sem = nullptr;
  co_return PostgresConnection(shared_from_this(), std::move(conn), name, schema, instance);
}

std::unique_ptr<PooledConnection> QuorvaPgPool::take_idle() {
  std::unique_ptr<PooledConnection> conn;
  std::vector<std::unique_ptr<PooledConnection>> closed;
  {
    std::lock_guard lock(idle_mu_);
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->client->is_closed()) {
        closed.push_back(std::move(c));
        continue;
      }
      conn = std::move(c);
      break;
    }
  }
  return conn;  // `closed` closes outside the lock
}

void QuorvaPgPool::release(std::unique_ptr<PooledConnection> conn) {
  conn->last_used = rt_->monotonic_now();
  std::lock_guard lock(idle_mu_);
  idle_.push_back(std::move(conn));
}

// ---- PostgresConnection

PostgresConnection::PostgresConnection(std::shared_ptr<QuorvaPgPool> pool,
                                       std::unique_ptr<PooledConnection> conn,
                                       std::string_view name, const SchemaName& schema,
                                       const PgInstanceName& instance)
    : conn_(std::move(conn)),
      pool_(std::move(pool)),
      schema_(schema),
      instance_(instance),
      labels_{metrics::MetricLabel("name", name)},
      tracker_(std::make_unique<runtime::ConnectionTracker>(pool_->stats_)),
      lifetime_timer_(connection_lifetime_timer(name)) {}

PostgresConnection::PostgresConnection(PostgresConnection&& o) noexcept
    : conn_(std::move(o.conn_)),
      pool_(std::move(o.pool_)),
      schema_(std::move(o.schema_)),
      instance_(std::move(o.instance_)),
      labels_(std::move(o.labels_)),
      tracker_(std::move(o.tracker_)),
      lifetime_timer_(std::move(o.lifetime_timer_)),
      poisoned_(o.poisoned_),
      moved_(o.moved_) {
  o.moved_ = true;
  o.lifetime_timer_.reset();
}

PostgresConnection::~PostgresConnection() {
  if (moved_ || !pool_) return;
  // A connection with a statement still in flight or a transaction still open would hand its
  // next user someone else's results: it is discarded like a poisoned one.
  bool discard = poisoned_ || !conn_ || conn_->client->busy() || conn_->client->in_transaction() ||
                 conn_->client->is_closed();
  if (discard) {
    if (poisoned_ || (conn_ && (conn_->client->busy() || conn_->client->in_transaction()))) {
      metrics::log_counter(*POISONED_CONNECTIONS, 1);
    }
  } else {
    pool_->release(std::move(conn_));
  }
  pool_->semaphore_->release();
  conn_.reset();
  tracker_.reset();
  lifetime_timer_.reset();
}

PooledConnection& PostgresConnection::conn() {
  if (!conn_) throw errors::Error("connection is only taken in Drop");
  return *conn_;
}

Future<Statement> PostgresConnection::prepare_cached(std::string_view text) {
  std::string sql = substitute_db_name(text);
  PooledConnection& c = conn();
  if (auto hit = c.statement_cache.get(sql)) co_return *hit;
  Statement stmt = co_await guarded(c.client->prepare(sql));
  c.statement_cache.insert(sql, stmt);
  co_return stmt;
}

Future<RowStream> PostgresConnection::query_raw(Statement stmt, std::vector<Arg> args) {
  log_query(labels_);
  PgClient* client = conn().client.get();
  co_await guarded(client->start_query(std::move(stmt), std::move(args)));
  co_return RowStream(pool_->rt(), client, labels_);
}

Future<std::optional<Row>> PostgresConnection::query_opt(std::string_view text,
                                                         std::vector<Arg> args) {
  log_query(labels_);
  auto stmt = co_await prepare_cached(text);
  auto rows = co_await guarded(conn().client->query_all(std::move(stmt), std::move(args)));
  if (rows.size() > 1) throw errors::Error("query returned an unexpected number of rows");
  if (rows.empty()) co_return std::nullopt;
  log_query_result(rows[0], labels_);
  co_return std::move(rows[0]);
}

Future<void> PostgresConnection::batch_execute(std::string_view text) {
  log_execute(labels_);
  co_await guarded(conn().client->batch_execute(substitute_db_name(text)));
}

Future<uint64_t> PostgresConnection::execute(Statement stmt, std::vector<Arg> args) {
  co_return co_await guarded(conn().client->execute(std::move(stmt), std::move(args)));
}

Future<PostgresTransaction> PostgresConnection::transaction() {
  metrics::log_counter_with_labels(*TRANSACTION_TOTAL, 1, labels_);
  PgClient& client = *conn().client;
  // A transaction dropped without commit left its block open: end it first.
  if (!client.busy() && client.in_transaction()) co_await guarded(client.batch_execute("ROLLBACK"));
  co_await guarded(client.batch_execute("START TRANSACTION"));
  co_return PostgresTransaction(*this);
}

Future<bool> PostgresConnection::reconnect_if_poisoned() {
  if (!poisoned_) co_return false;
  log::warn(kLog, "Retrying with a new connection");
  auto fresh = co_await pool_->create_connection();
  conn_ = std::move(fresh);
  poisoned_ = false;
  co_return true;
}

Future<CopyInSink> PostgresConnection::copy_in(Statement stmt) {
  co_await guarded(conn().client->copy_start(std::move(stmt), {}));
  co_return CopyInSink(*this);
}

// ---- CopyInSink

Future<void> CopyInSink::send(std::string_view data) {
  co_await conn_->guarded(conn_->conn().client->copy_send(data));
}

Future<void> CopyInSink::abort() { co_await conn_->guarded(conn_->conn().client->copy_abort()); }

Future<uint64_t> CopyInSink::finish() {
  co_return co_await conn_->guarded(conn_->conn().client->copy_finish());
}

// ---- QueryPipeline

// Each step that would wait for the network runs under a fresh time-out; a step that can finish
// at once (the answers of a pipeline mostly arrive together) skips the timer.
Future<std::optional<PipelineResult>> QueryPipeline::next() {
  PgClient& client = *conn_->conn().client;
  if (read_ == statements_.size()) {
    if (started_ && !ended_) {
      ended_ = true;
      conn_->checked([&] { client.pipeline_end(); });
    }
    co_return std::nullopt;
  }
  if (!started_) {
    started_ = true;
    if (!conn_->checked([&] { return client.try_pipeline_begin(); })) {
      co_await conn_->guarded(client.pipeline_begin());
    }
  }
  bool queued = false;
  while (sent_ < statements_.size() && sent_ - read_ < depth_) {
    PipelinedStatement& s = statements_[sent_];
    log_query(conn_->labels_);
    conn_->checked([&] {
      if (s.stmt) {
        client.pipeline_send(*s.stmt, s.args);
      } else {
        client.pipeline_send_text(s.text);
      }
    });
    s = PipelinedStatement{};  // its arguments are on their way; free them
    ++sent_;
    queued = true;
  }
  // One sync point per burst: the server answers the burst in one go.
  if (queued) conn_->checked([&] { client.pipeline_sync(); });
  if (queued && !conn_->checked([&] { return client.try_flush(); })) {
    co_await conn_->guarded(client.pipeline_flush());
  }
  std::optional<PipelineResult> result;
  std::optional<errors::Error> failure;
  try {
    result = conn_->checked([&] { return client.try_pipeline_read(); });
    if (!result) result = co_await conn_->guarded(client.pipeline_read());
  } catch (const errors::Error& e) {
    failure = e;
  }
  // A statement's error consumed its answer all the same, unless the connection broke.
  if (result || !conn_->poisoned_) ++read_;
  if (read_ == statements_.size()) {
    ended_ = true;
    conn_->checked([&] { client.pipeline_end(); });
  }
  if (failure) throw std::move(*failure);
  for (const Row& row : result->rows) log_query_result(row, conn_->labels_);
  co_return result;
}

// ---- RowStream

Future<std::optional<Row>> RowStream::next() {
  if (done_) co_return std::nullopt;
  std::optional<Row> row;
  try {
    row = co_await with_pg_timeout(*rt_, client_->next_row());
  } catch (...) {
    done_ = true;
    throw;
  }
  if (!row) {
    done_ = true;
    co_return std::nullopt;
  }
  log_query_result(*row, labels_);
  co_return row;
}

// ---- PostgresTransaction

Future<Statement> PostgresTransaction::prepare_cached(std::string_view text) {
  co_return co_await conn_->prepare_cached(text);
}

Future<std::vector<Row>> PostgresTransaction::query(Statement stmt, std::vector<Arg> args) {
  co_return co_await conn_->guarded(
      conn_->conn().client->query_all(std::move(stmt), std::move(args)));
}

Future<uint64_t> PostgresTransaction::execute_raw(Statement stmt, std::vector<Arg> args) {
  co_return co_await conn_->guarded(
      conn_->conn().client->execute(std::move(stmt), std::move(args)));
}

Future<void> PostgresTransaction::commit() {
  std::optional<errors::Error> failure;
  try {
    co_await conn_->guarded(conn_->conn().client->batch_execute("COMMIT"));
    co_return;
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (conn_->poisoned()) {
    // The COMMIT may have reached the server and been applied before the connection broke or the
    // time-out fired.
    failure->context("the outcome of the commit is unknown");
  }
  throw std::move(*failure);
}

Future<void> PostgresTransaction::rollback() {
  co_await conn_->guarded(conn_->conn().client->batch_execute("ROLLBACK"));
}

}  // namespace quorva::postgres
