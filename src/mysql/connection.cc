#include "mysql/connection.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "mysql/statement_text.h"

namespace quorva::mysql {

namespace {

constexpr std::string_view kLog = "mysql";
namespace k = common::knobs;

std::string full_text(const errors::Error& e) { return e.chain(); }

// A statement as it goes to the server: its text, and its parameters when they travel apart from
// it (prepared mode; in text mode they are written into the text).
struct BoundStatement {
  std::string text;
  std::optional<Params> params;
};

BoundStatement bind_statement(const MySqlConnection& conn, PoolCore& core,
                              std::string_view statement, Params params) {
  const bool prepared = core.use_prepared_statements();
  BoundStatement out{conn.statement_text(statement, params, prepared), std::nullopt};
  if (prepared) out.params.emplace(std::move(params));
  return out;
}

}  // namespace

std::string derive_cluster_name(const url::Url& url) {
  std::string_view host = url.host();
  if (host.empty()) return "";
  if (host.size() >= kHostedDomainSuffix.size() &&
      host.substr(host.size() - kHostedDomainSuffix.size()) == kHostedDomainSuffix) {
    std::string_view path = url.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
  }
  std::string_view first = host.substr(0, host.find('.'));
  constexpr std::string_view kProxy = "-proxy";
  if (first.size() >= kProxy.size() && first.substr(first.size() - kProxy.size()) == kProxy) {
    first.remove_suffix(kProxy.size());
  }
  return std::string(first);
}

PoolLifetimes PoolLifetimes::from(std::chrono::seconds max_lifetime,
                                  std::chrono::seconds inactive) {
  PoolLifetimes out;
  out.max_lifetime = max_lifetime;
  out.inactive = inactive;
  out.spread = std::chrono::seconds(max_lifetime.count() / 10);
  auto tenth = std::chrono::duration_cast<std::chrono::milliseconds>(max_lifetime) / 10;
  out.check_interval = tenth < std::chrono::seconds(1) ? std::chrono::milliseconds(30'000) : tenth;
  return out;
}

// ---- PooledConn

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    conn_ = std::move(o.conn_);
    end_of_life_ = o.end_of_life_;
  }
  return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() {
  if (!core_) return;
  auto core = std::move(core_);
  if (conn_) core->give_back(std::move(conn_), end_of_life_);
  core->place_released();
}

RawConnPtr PooledConn::detach() {
  RawConnPtr out = std::move(conn_);
  if (core_) {
    auto core = std::move(core_);
    core->place_released();
  }
  return out;
}

// ---- PoolCore

PoolCore::PoolCore(runtime::RuntimePtr rt, ConnectOptions options, std::string cluster_name,
                   bool use_prepared_statements, bool check_read_only)
    : rt_(rt),
      options_(std::move(options)),
      cluster_name_(std::move(cluster_name)),
      use_prepared_(use_prepared_statements),
      check_read_only_(check_read_only),
      max_connections_(*k::MYSQL_MAX_CONNECTIONS),
      timeout_(std::chrono::seconds(*k::MYSQL_TIMEOUT)),
      lifetimes_(PoolLifetimes::from(*k::MYSQL_MAX_CONNECTION_LIFETIME,
                                     *k::MYSQL_INACTIVE_CONNECTION_LIFETIME)),
      // Every statement of a connection is one job and a connection runs one at a time, so one
      // worker per connection never leaves a job waiting; closing connections shares them.
      workers_(rt, 4 * max_connections_ + 64, max_connections_, runtime::task_names::kMysql),
      places_(std::make_shared<runtime::AsyncSemaphore>(max_connections_)),
      stats_(new_connection_pool_stats(cluster_name_)) {}

size_t PoolCore::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void PoolCore::place_released() {
  out_.fetch_sub(1);
  places_->release();
}

void PoolCore::give_back(RawConnPtr conn, runtime::Instant end_of_life) {
  if (closed_.load()) {
    close_in_background(std::move(conn));
    return;
  }
  if (conn->needs_rollback) {
    // A transaction left open holds its locks until rolled back: do it now, not at the next use.
    auto self = shared_from_this();
    rt_->spawn_background(
        runtime::task_names::kMysql,
        [](std::shared_ptr<PoolCore> core, RawConnPtr c, runtime::Instant eol) -> Future<void> {
          bool ok = true;
          try {
            std::string text = "ROLLBACK";
            co_await core->statement(c, text, std::nullopt, Want::None, true);
          } catch (const errors::Error&) {
            ok = false;
          }
          if (ok) {
            core->give_back(std::move(c), eol);
          } else {
            co_await core->close(std::move(c));
          }
        }(self, std::move(conn), end_of_life));
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(Idle{std::move(conn), end_of_life, rt_->monotonic_now()});
}

std::vector<RawConnPtr> PoolCore::take_expired() {
  std::vector<RawConnPtr> out;
  const auto now = rt_->monotonic_now();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now >= it->end_of_life || now - it->idle_since >= lifetimes_.inactive) {
      out.push_back(std::move(it->conn));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Future<void> PoolCore::close(RawConnPtr conn) {
  if (!conn) co_return;
  try {
    auto closing = workers_.execute([c = std::move(conn)]() mutable { c.reset(); });
    co_await std::move(closing);
  } catch (const errors::Error& e) {
    log::warn(kLog, "Error disconnecting MySQL connection: {}", e.chain());
  }
}

Future<StatementResult> PoolCore::statement(RawConnPtr conn, std::string text,
                                            std::optional<Params> params, Want want,
                                            bool rows_error_throws) {
  std::function<StatementResult(RawConn&, const std::function<void()>&)> job =
      [text = std::move(text), params = std::move(params), want, rows_error_throws](
          RawConn& c, const std::function<void()>& on_row) {
        if (c.needs_rollback) {
          c.run("ROLLBACK", nullptr, Want::None, {});
          c.needs_rollback = false;
        }
        StatementResult r = c.run(text, params ? &*params : nullptr, want, on_row);
        if (rows_error_throws && r.error) throw std::move(*r.error);
        return r;
      };
  auto running = step<StatementResult>(std::move(conn), std::move(job));
  StatementResult r = co_await std::move(running);
  co_return r;
}

Future<void> PoolCore::many(RawConnPtr conn, std::string text) {
  std::function<int(RawConn&, const std::function<void()>&)> job =
      [text = std::move(text)](RawConn& c, const std::function<void()>&) {
        if (c.needs_rollback) {
          c.run("ROLLBACK", nullptr, Want::None, {});
          c.needs_rollback = false;
        }
        c.execute_many(text);
        return 0;
      };
  auto running = step<int>(std::move(conn), std::move(job));
  co_await std::move(running);
}

void PoolCore::close_in_background(RawConnPtr conn) {
  if (!conn) return;
  rt_->spawn_background(runtime::task_names::kDisconnectMysqlConn,
                        [](std::shared_ptr<PoolCore> core, RawConnPtr c) -> Future<void> {
                          co_await core->close(std::move(c));
                        }(shared_from_this(), std::move(conn)));
}

Future<std::pair<RawConnPtr, runtime::Instant>> PoolCore::connect_new() {
  auto connecting =
      workers_.execute([opts = options_, secs = static_cast<unsigned>(timeout_.count()),
                        check = check_read_only_]() -> RawConnPtr {
        std::shared_ptr<RawConn> c = RawConn::connect(opts, secs);
        // Refuses too old a server before anything else runs on it.
        (void)dialect_from_server_info(c->server_info());
        if (check) {
          auto r = c->run("SELECT @@global.innodb_read_only OR @@global.read_only", nullptr,
                          Want::First, {});
          if (r.rows.empty()) throw errors::Error("expected a result");
          if (bool_col(r.rows[0], 0)) {
            throw errors::database_operational_error(
                errors::Error("Connected to a read-only database"));
          }
        }
        return c;
      });
  RawConnPtr conn = co_await std::move(connecting);
  dialect_.store(dialect_from_server_info(conn->server_info()));
  auto spread = lifetimes_.spread.count();
  uint64_t extra = spread > 0 ? rt_->rng()->next_u64() % static_cast<uint64_t>(spread + 1) : 0;
  auto eol = rt_->monotonic_now() + lifetimes_.max_lifetime + std::chrono::seconds(extra);
  co_return std::make_pair(std::move(conn), eol);
}

namespace {

// Gives a taken place back unless disarmed (the place then belongs to a `PooledConn`).
struct PlaceGuard {
  std::function<void()> release;
  ~PlaceGuard() {
    if (release) release();
  }
};

}  // namespace

std::optional<PoolCore::Idle> PoolCore::take_idle() {
  for (auto& c : take_expired()) close_in_background(std::move(c));
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.empty()) return std::nullopt;
  Idle idle = std::move(idle_.back());
  idle_.pop_back();
  return idle;
}

std::optional<PooledConn> PoolCore::take_ready() {
  if (closed_.load() || !places_->try_acquire()) return std::nullopt;
  out_.fetch_add(1);
  PlaceGuard guard{[this] { place_released(); }};
  std::optional<Idle> idle = take_idle();
  if (!idle) return std::nullopt;
  guard.release = nullptr;
  return PooledConn(shared_from_this(), std::move(idle->conn), idle->end_of_life);
}

Future<PooledConn> PoolCore::acquire_inner() {
  co_await places_->acquire();
  out_.fetch_add(1);
  PlaceGuard guard{[this] { place_released(); }};
  if (closed_.load()) {
    throw errors::Error(MySqlError::driver("the connection pool was disconnected", true));
  }
  std::optional<Idle> idle = take_idle();
  std::pair<RawConnPtr, runtime::Instant> got;
  if (idle) {
    got = {std::move(idle->conn), idle->end_of_life};
  } else {
    std::optional<errors::Error> failure;
    try {
      got = co_await connect_new();
    } catch (const errors::Error& e) {
      // The connection hook's own refusals are plain errors (never retried); the library's
      // failures are classified.
      if (e.is<MySqlError>()) {
        failure = classify_mysql_error(e);
      } else if (e.is<errors::DatabaseOperationalError>()) {
        failure = errors::Error(e.chain());
      } else {
        failure = e;
      }
    }
    if (failure) throw std::move(*failure);
  }
  guard.release = nullptr;
  co_return PooledConn(shared_from_this(), std::move(got.first), got.second);
}

Future<PooledConn> PoolCore::acquire_internal() {
  // An idle connection with a free place is taken at once, untraced; only a wait is traced.
  std::optional<PooledConn> ready = take_ready();
  tracing::Span span =
      ready ? tracing::Span() : tracing::Span::enter_with_local_parent(kAcquireSpan);
  return acquire_waiting(std::move(ready), std::move(span));
}

Future<PooledConn> PoolCore::acquire_waiting(std::optional<PooledConn> ready, [[maybe_unused]] tracing::Span span) {
  metrics::CancelableTimer timer = get_connection_timer(cluster_name_);
  if (ready) {
    timer.finish(true);
    co_return std::move(*ready);
  }
  std::optional<PooledConn> out;
  std::optional<errors::Error> failure;
  try {
    auto inner = acquire_inner();
    auto bounded = runtime::with_timeout(*rt_, "mysql_get_connection",
                                         std::chrono::duration_cast<runtime::Duration>(timeout_),
                                         std::move(inner));
    PooledConn got = co_await std::move(bounded);
    out.emplace(std::move(got));
  } catch (const errors::Error& e) {
    if (e.is<runtime::TimeoutError>()) {
      failure = errors::database_timeout_error("MySQL");
    } else {
      failure = e;
    }
  }
  timer.finish(out.has_value());
  if (failure) throw std::move(*failure);
  co_return std::move(*out);
}

Future<void> PoolCore::disconnect() {
  closed_.store(true);
  std::deque<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
  }
  for (auto& i : idle) co_await close(std::move(i.conn));
}

void PoolCore::start_sweeper() {
  rt_->spawn_background(runtime::task_names::kMysql,
                        sweeper(weak_from_this(), rt_, lifetimes_.check_interval));
}

Future<void> PoolCore::sweeper(std::weak_ptr<PoolCore> weak, runtime::RuntimePtr rt,
                               std::chrono::milliseconds interval) {
  while (true) {
    co_await rt->wait(interval);
    auto core = weak.lock();
    if (!core || core->closed_.load()) co_return;
    for (auto& c : core->take_expired()) core->close_in_background(std::move(c));
  }
}

namespace detail {

Future<void> watchdog(std::shared_ptr<StepGuard> guard, runtime::RuntimePtr rt,
                      std::chrono::seconds timeout) {
  uint64_t seen = guard->progress.load();
  while (true) {
    co_await rt->wait(std::chrono::duration_cast<runtime::Duration>(timeout));
    std::lock_guard<std::mutex> lock(guard->mu);
    if (guard->done) co_return;
    const uint64_t now = guard->progress.load();
    if (now != seen) {  // a row came meanwhile: the deadline moves
      seen = now;
      continue;
    }
    guard->fired = true;
    guard->conn->abort_io();
    co_return;
  }
}

}  // namespace detail

// ---- QuorvaMySqlPool

std::shared_ptr<QuorvaMySqlPool> QuorvaMySqlPool::create(const url::Url& url,
                                                         bool use_prepared_statements,
                                                         bool check_read_only,
                                                         runtime::RuntimePtr rt) {
  std::string cluster = derive_cluster_name(url);
  if (*k::MYSQL_MAX_CONNECTIONS == 0) {
    throw errors::Error("MYSQL_MAX_CONNECTIONS must be at least 1");
  }
  ConnectOptions options = ConnectOptions::from_url(url);
  const char* ca = std::getenv("MYSQL_CA_FILE");
  if (ca && *ca) {
    bool skip = false;
    for (const auto& [key, value] : ConnectOptions::query_pairs(url)) {
      if (key == "require_ssl" && value == "false") skip = true;
    }
    if (!skip) {
      struct stat st;
      if (::stat(ca, &st) != 0) {
        throw errors::Error(fmt::format("MYSQL_CA_FILE does not exist: {}", ca));
      }
      options.ca_file = std::string(ca);
      options.require_ssl = true;
      options.verify_ca = true;
    }
  }
  auto core = std::make_shared<PoolCore>(std::move(rt), std::move(options), std::move(cluster),
                                         use_prepared_statements, check_read_only);
  core->start_sweeper();
  return std::make_shared<QuorvaMySqlPool>(std::move(core));
}

QuorvaMySqlPool::~QuorvaMySqlPool() {
  log::info(kLog, "QuorvaMySqlPool dropped");
  auto core = core_;
  core->rt().spawn_background(runtime::task_names::kMysqlPoolDisconnect,
                              [](std::shared_ptr<PoolCore> c) -> Future<void> {
                                while (c->out_count() > 0)
                                  co_await c->rt().wait(std::chrono::milliseconds(10));
                                co_await c->disconnect();
                                log::info(kLog, "QuorvaMySqlPool pool successfully closed");
                              }(std::move(core)));
}

namespace {

Future<MySqlConnection> connection_of(std::shared_ptr<PoolCore> core, Future<PooledConn> taking,
                                      std::string_view name, std::string db_name) {
  PooledConn conn = co_await std::move(taking);
  co_return MySqlConnection(std::move(core), std::move(conn), name, std::move(db_name));
}

}  // namespace

Future<MySqlConnection> QuorvaMySqlPool::acquire(std::string_view name, std::string db_name) {
  return connection_of(core_, core_->acquire_internal(), name, std::move(db_name));
}

// ---- MySqlConnection

MySqlConnection::MySqlConnection(std::shared_ptr<PoolCore> core, PooledConn conn,
                                 std::string_view name, std::string db_name)
    : labels_{metrics::MetricLabel("name", name),
              metrics::MetricLabel("cluster_name", core->cluster_name())},
      tracker_(std::make_unique<runtime::ConnectionTracker>(core->stats())),
      lifetime_timer_(
          std::make_unique<metrics::Timer>(connection_lifetime_timer(name, core->cluster_name()))),
      core_(std::move(core)),
      conn_(std::move(conn)),
      db_name_(std::move(db_name)) {}

std::string MySqlConnection::statement_text(std::string_view statement, Params& params,
                                            bool prepared) const {
  std::string text = dialect_statement(core_->dialect(), statement);
  if (prepared) return format_mysql_binary_protocol(db_name_, text);
  std::string out = format_mysql_text_protocol(db_name_, text, std::move(params), labels_);
  params.clear();
  return out;
}

Future<void> MySqlConnection::replace_after(const errors::Error& e, bool retry) {
  if (retry) {
    log::warn(kLog, "Retrying after MySQL error: {}", full_text(e));
  } else {
    log::warn(kLog, "Discarding connection after MySQL error: {}", full_text(e));
  }
  // The failed connection gives up its place first, so that a full pool can hand out its
  // replacement.
  RawConnPtr old = conn_.detach();
  std::optional<PooledConn> replacement;
  std::optional<errors::Error> failure;
  try {
    replacement.emplace(co_await core_->acquire_internal());
  } catch (const errors::Error& taking) {
    failure = taking;
  }
  if (failure) {
    // The failed connection stays in place (outside the pool's count) and is closed with it.
    conn_ = PooledConn(nullptr, std::move(old), {});
    throw std::move(*failure);
  }
  conn_ = std::move(*replacement);
  if (retry) {
    co_await core_->close(std::move(old));
  } else {
    core_->close_in_background(std::move(old));
  }
}

Future<StatementResult> MySqlConnection::run_with_retries(uint32_t limit, std::string text,
                                                          std::optional<Params> params, Want want,
                                                          size_t expected, bool is_read) {
  for (uint32_t attempts = 0;; ++attempts) {
    std::optional<metrics::ProgressCounter> progress;
    if (is_read && want == Want::All) progress.emplace(query_progress_counter(expected, labels_));
    std::optional<errors::Error> failure;
    try {
      std::optional<Params> p = params;  // a fresh copy per attempt
      StatementResult r = co_await core_->statement(conn_.raw(), text, std::move(p), want, false);
      if (is_read) {
        LogQueryResult result(labels_);
        result.rows = r.rows.size();
        for (const auto& row : r.rows) result.bytes += row_bytes(row);
        if (progress) progress->add_processed(r.rows.size());
      }
      if (r.error) {
        failure = classify_mysql_error(std::move(*r.error));
      } else {
        if (progress) progress->complete();
        co_return r;
      }
    } catch (const errors::Error& e) {
      failure = e;
    }
    const bool operational = failure->is<errors::DatabaseOperationalError>();
    const bool timeout = failure->is<errors::DatabaseTimeoutError>();
    if (!operational && !timeout) throw std::move(*failure);
    const bool retry = operational && attempts < limit;
    progress.reset();
    co_await replace_after(*failure, retry);
    if (!retry) throw std::move(*failure);
  }
}

Future<std::optional<Row>> MySqlConnection::query_optional(std::string_view statement,
                                                           Params params) {
  return query_optional_in(tracing::Span::enter_with_local_parent(kQueryOptionalSpan), statement,
                           std::move(params));
}

Future<std::optional<Row>> MySqlConnection::query_optional_in([[maybe_unused]] tracing::Span span,
                                                              std::string_view statement,
                                                              Params params) {
  log_query(labels_);
  BoundStatement bound = bind_statement(*this, *core_, statement, std::move(params));
  StatementResult r = co_await run_with_retries(*k::MYSQL_MAX_QUERY_RETRIES, std::move(bound.text),
                                                std::move(bound.params), Want::First, 1, true);
  if (r.rows.empty()) co_return std::nullopt;
  co_return std::move(r.rows.front());
}

Future<std::vector<Row>> MySqlConnection::query_rows(std::string_view statement, Params params,
                                                     size_t expected) {
  return query_rows_in(tracing::Span::enter_with_local_parent(kQueryCollectSpan), statement,
                       std::move(params), expected);
}

Future<std::vector<Row>> MySqlConnection::query_rows_in([[maybe_unused]] tracing::Span span,
                                                        std::string_view statement, Params params,
                                                        size_t expected) {
  log_query(labels_);
  BoundStatement bound = bind_statement(*this, *core_, statement, std::move(params));
  StatementResult r = co_await run_with_retries(*k::MYSQL_MAX_QUERY_RETRIES, std::move(bound.text),
                                                std::move(bound.params), Want::All, expected, true);
  co_return std::move(r.rows);
}

Future<uint64_t> MySqlConnection::exec_iter(std::string_view statement, Params params) {
  return exec_iter_in(tracing::Span::enter_with_local_parent(kExecIterSpan), statement,
                      std::move(params));
}

Future<uint64_t> MySqlConnection::exec_iter_in([[maybe_unused]] tracing::Span span, std::string_view statement,
                                               Params params) {
  log_execute(labels_);
  BoundStatement bound = bind_statement(*this, *core_, statement, std::move(params));
  StatementResult r = co_await run_with_retries(0, std::move(bound.text), std::move(bound.params),
                                                Want::None, 0, false);
  co_return r.affected;
}

Future<void> MySqlConnection::execute_many(std::string_view statement) {
  return execute_many_in(tracing::Span::enter_with_local_parent(kExecuteManySpan), statement);
}

Future<void> MySqlConnection::execute_many_in([[maybe_unused]] tracing::Span span, std::string_view statement) {
  log_execute(labels_);
  Params none;
  std::string text = statement_text(statement, none, /*prepared=*/false);
  std::optional<errors::Error> failure;
  try {
    co_await core_->many(conn_.raw(), text);
    co_return;
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure->is<errors::DatabaseOperationalError>() ||
      failure->is<errors::DatabaseTimeoutError>()) {
    co_await replace_after(*failure, false);
  }
  throw std::move(*failure);
}

Future<MySqlTransaction> MySqlConnection::transaction() {
  return transaction_in(tracing::Span::enter_with_local_parent(kTransactionSpan));
}

Future<MySqlTransaction> MySqlConnection::transaction_in([[maybe_unused]] tracing::Span span) {
  metrics::StatusTimer timer = begin_transaction_timer(core_->cluster_name());
  log_transaction(labels_);
  std::string begin = "START TRANSACTION";
  co_await core_->statement(conn_.raw(), begin, std::nullopt, Want::None, true);
  timer.finish();
  co_return MySqlTransaction(*this);
}

Future<void> MySqlConnection::handle_errors(std::exception_ptr outcome) {
  if (!outcome) co_return;
  std::optional<errors::Error> failure;
  try {
    std::rethrow_exception(outcome);
  } catch (const errors::Error& e) {
    failure = e;
  } catch (...) {
    throw;
  }
  if (failure->is<errors::DatabaseOperationalError>() ||
      failure->is<errors::DatabaseTimeoutError>()) {
    co_await replace_after(*failure, false);
  }
  throw std::move(*failure);
}

// ---- MySqlTransaction

const tracing::Span& MySqlTransaction::span() const {
  static const tracing::Span kNone;
  return span_ != nullptr ? *span_ : kNone;
}

MySqlTransaction::~MySqlTransaction() {
  if (open_ && conn_->raw()) conn_->raw()->needs_rollback = true;
}

Future<StatementResult> MySqlTransaction::run(std::string_view statement, Params params,
                                              Want want) {
  BoundStatement bound = bind_statement(*conn_, *conn_->core_, statement, std::move(params));
  StatementResult r = co_await conn_->core_->statement(conn_->raw(), bound.text,
                                                       std::move(bound.params), want, true);
  co_return r;
}

Future<void> MySqlTransaction::exec_drop(std::string_view statement, Params params) {
  co_await run(statement, std::move(params), Want::None);
}

Future<uint64_t> MySqlTransaction::exec_iter(std::string_view statement, Params params) {
  StatementResult r = co_await run(statement, std::move(params), Want::None);
  co_return r.affected;
}

Future<std::optional<Row>> MySqlTransaction::exec_first(std::string_view statement, Params params) {
  StatementResult r = co_await run(statement, std::move(params), Want::First);
  if (r.rows.empty()) co_return std::nullopt;
  co_return std::move(r.rows.front());
}

Future<void> MySqlTransaction::commit() {
  open_ = false;
  std::optional<errors::Error> failure;
  try {
    std::string text = "COMMIT";
    co_await conn_->core_->statement(conn_->raw(), text, std::nullopt, Want::None, true);
    co_return;
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure->is<errors::DatabaseOperationalError>() ||
      failure->is<errors::DatabaseTimeoutError>()) {
    failure->context("the outcome of the commit is unknown");
  } else if (conn_->raw()) {
    conn_->raw()->needs_rollback = true;
  }
  throw std::move(*failure);
}

Future<void> MySqlTransaction::rollback() {
  open_ = false;
  std::optional<errors::Error> failure;
  try {
    std::string text = "ROLLBACK";
    co_await conn_->core_->statement(conn_->raw(), text, std::nullopt, Want::None, true);
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure && conn_->raw()) conn_->raw()->needs_rollback = true;
}

}  // namespace quorva::mysql
