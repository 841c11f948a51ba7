#include "mysql/v5/persistence.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "mysql/errors.h"
#include "mysql/v5/sql.h"
#include "mysql/v6/not_implemented.h"

namespace quorva::mysql {

namespace {

constexpr std::string_view kLog = "mysql";
namespace cp = common::persistence;
constexpr size_t kMaxNameLen = 64;

// A database or instance name goes into statement text (between backticks) and key columns.
void check_name(std::string_view what, std::string_view name) {
  if (name.empty()) throw errors::Error(fmt::format("invalid MySQL {} name: empty", what));
  if (name.size() > kMaxNameLen) {
    throw errors::Error(
        fmt::format("invalid MySQL {} name: longer than {} characters", what, kMaxNameLen));
  }
  if (name.find('\0') != std::string_view::npos) {
    throw errors::Error(fmt::format("invalid MySQL {} name: contains NUL", what));
  }
}

}  // namespace

runtime::Future<cp::PersistencePtr> connect_persistence(std::shared_ptr<QuorvaMySqlPool> pool,
                                                        std::string db_name, MySqlOptions options,
                                                        runtime::ShutdownSignal shutdown) {
  if (options.version == cp::PersistenceVersion::V6) throw v6::not_implemented();
  co_return co_await v5::Persistence::open(std::move(pool), std::move(db_name), std::move(options),
                                           std::move(shutdown));
}

namespace v5 {

runtime::Future<std::shared_ptr<Persistence>> Persistence::open(
    std::shared_ptr<QuorvaMySqlPool> pool, std::string db_name, MySqlOptions options,
    runtime::ShutdownSignal shutdown) {
  if (options.version != cp::PersistenceVersion::V5) {
    throw errors::Error("V5 persistence cannot open a non-V5 database");
  }
  check_name("database", db_name);
  if (options.multitenant) check_name("instance", options.instance_name);
  if (options.instance_name.size() > kMaxNameLen) check_name("instance", options.instance_name);
  Target target{pool, db_name, options.instance_name, options.multitenant};
  const bool mt = options.multitenant;
  bool fresh = false;
  {
    MySqlConnection conn = co_await pool->acquire("init_sql", db_name);
    Params count_params;
    count_params.push_back(bytes_value(db_name));
    std::optional<Row> row =
        co_await conn.query_optional(sql::kGetTableCount, std::move(count_params));
    if (!row) throw errors::Error("GET_TABLE_COUNT query returned no rows");
    if (row->empty()) throw errors::Error("GET_TABLE_COUNT query returned zero columns");
    const int64_t tables = i64_col(*row, 0);
    if (tables < static_cast<int64_t>(sql::kTableCount)) {
      log::info(kLog, "Initializing MySQL Persistence...");
      co_await conn.execute_many(sql::init_sql(mt));
    } else {
      log::info(kLog, "MySQL Persistence already initialized");
    }
    // Text statements reach twice the chunk budget: a smaller packet limit fails large writes.
    if (auto packet = co_await conn.query_optional("SELECT @@max_allowed_packet", {})) {
      const uint64_t limit = u64_col(*packet, 0);
      const uint64_t wanted = 2 * *common::knobs::MYSQL_MAX_CHUNK_BYTES + (1u << 20);
      if (limit < wanted) {
        log::warn(kLog,
                  "max_allowed_packet is {} bytes, below the {} bytes that the largest write "
                  "statements need (2 x MYSQL_MAX_CHUNK_BYTES + 1 MiB)",
                  limit, wanted);
      }
    }
    Params lease_params;
    if (mt) lease_params.push_back(target.instance());
    co_await conn.exec_iter(sql::init_lease(mt), std::move(lease_params));
    Params fresh_params;
    if (mt) fresh_params.push_back(target.instance());
    fresh = !(co_await conn.query_optional(sql::check_is_fresh(mt), std::move(fresh_params)));
  }
  {
    MySqlConnection conn = co_await pool->acquire("read_only", db_name);
    if (!options.allow_read_only) {
      Params p;
      if (mt) p.push_back(target.instance());
      if (co_await conn.query_optional(sql::check_read_only(mt), std::move(p))) {
        throw ConnectError::read_only();
      }
    }
  }
  auto lease = co_await Lease::acquire(target, std::move(shutdown));
  co_return std::make_shared<Persistence>(std::move(target), fresh, std::move(lease));
}

runtime::Future<std::shared_ptr<Lease>> Lease::acquire(Target target,
                                                       runtime::ShutdownSignal shutdown) {
  metrics::StatusTimer timer = lease_acquire_timer(target.cluster_name());
  MySqlConnection conn = co_await target.pool->acquire("lease_acquire", target.db_name);
  auto unix = conn.core().rt().unix_timestamp();
  const int64_t ts = unix.as_nanos();
  log::info(kLog, "attempting to acquire lease");
  Params p{ts, ts};
  if (target.multitenant) p.push_back(target.instance());
  const uint64_t rows =
      co_await conn.exec_iter(sql::acquire_lease(target.multitenant), std::move(p));
  if (rows != 1) {
    throw errors::Error("failed to acquire lease: Already acquired with higher timestamp");
  }
  log::info(kLog, "lease acquired with ts {}", ts);
  timer.finish();
  co_return std::make_shared<Lease>(std::move(target), ts, std::move(shutdown));
}

runtime::Future<void> Lease::transact(std::function<runtime::Future<void>(MySqlTransaction&)> op) {
  return transact_in(tracing::Span::enter_with_local_parent(kTransactSpan), std::move(op));
}

runtime::Future<void> Lease::transact_in(
    tracing::Span span, std::function<runtime::Future<void>(MySqlTransaction&)> op) {
  MySqlConnection conn = co_await tracing::start_under(
      span, [&] { return target_.pool->acquire("transact", target_.db_name); });
  std::exception_ptr outcome;
  bool lost = false;
  try {
    MySqlTransaction tx =
        co_await tracing::start_under(span, [&] { return conn.transaction(); });
    metrics::StatusTimer precond = lease_precond_timer(target_.cluster_name());
    Params p{ts_};
    if (target_.multitenant) p.push_back(target_.instance());
    tracing::Span precondition = tracing::Span::enter_with_parent(span, kLeasePreconditionSpan);
    std::optional<Row> row =
        co_await tx.exec_first(sql::lease_precondition(target_.multitenant), std::move(p));
    precondition.end();
    if (!row) {
      lost = true;
    } else {
      precond.finish();
      std::exception_ptr failed;
      {
        tracing::Span running = tracing::Span::enter_with_parent(span, kExecuteFunctionSpan);
        tx.set_span(&running);
        try {
          co_await op(tx);
        } catch (...) {
          failed = std::current_exception();
        }
        tx.set_span(nullptr);
      }
      if (failed) {
        // Roll back at once unless the connection is gone anyway.
        bool operational = false;
        try {
          std::rethrow_exception(failed);
        } catch (const errors::Error& e) {
          operational =
              e.is<errors::DatabaseOperationalError>() || e.is<errors::DatabaseTimeoutError>();
        } catch (...) {
        }
        if (!operational) co_await tx.rollback();
        std::rethrow_exception(failed);
      }
      metrics::StatusTimer commit = commit_timer(target_.cluster_name());
      co_await tx.commit();
      commit.finish();
    }
  } catch (...) {
    outcome = std::current_exception();
  }
  if (lost) {
    shutdown_.signal(errors::lease_lost_error());
    throw errors::lease_lost_error();
  }
  co_await conn.handle_errors(outcome);
}

runtime::Future<void> Persistence::write_persistence_global(cp::PersistenceGlobalKey key,
                                                            json::Value value) {
  metrics::StatusTimer timer =
      write_persistence_global_timer(target_.cluster_name(), cp::stored_text(key));
  Params p;
  if (target_.multitenant) p.push_back(target_.instance());
  p.push_back(bytes_value(std::string(cp::stored_text(key))));
  p.push_back(bytes_value(json::to_string(value)));
  const bool mt = target_.multitenant;
  std::function<runtime::Future<void>(MySqlTransaction&)> op0 =
      [&p, mt](MySqlTransaction& tx) -> runtime::Future<void> {
    co_await tx.exec_drop(sql::write_persistence_global(mt), std::move(p));
  };
  co_await lease_->transact(std::move(op0));
  timer.finish();
}

runtime::Future<std::optional<json::Value>> Reader::get_persistence_global(
    cp::PersistenceGlobalKey key) {
  tracing::Span span = tracing::Span::enter_with_local_parent(kGetPersistenceGlobalSpan);
  span.add_property("key", std::string(cp::debug_name(key)));
  return get_persistence_global_in(std::move(span), key);
}

runtime::Future<std::optional<json::Value>> Reader::get_persistence_global_in(
    tracing::Span span, cp::PersistenceGlobalKey key) {
  MySqlConnection conn = co_await tracing::start_under(
      span, [&] { return target_.pool->acquire("get_persistence_global", target_.db_name); });
  Params p{bytes_value(std::string(cp::stored_text(key)))};
  if (target_.multitenant) p.push_back(target_.instance());
  std::vector<Row> rows = co_await tracing::start_under(span, [&] {
    return conn.query_rows(sql::get_persistence_global(target_.multitenant), std::move(p), 1);
  });
  if (rows.empty()) co_return std::nullopt;
  std::string bytes = bytes_col(rows[0], 0);
  std::optional<errors::Error> failure;
  try {
    co_return json::parse(bytes);
  } catch (const errors::Error& e) {
    failure = e;
  }
  failure->context(fmt::format("Invalid JSON at persistence key {}", cp::debug_name(key)));
  throw std::move(*failure);
}

runtime::Future<std::vector<cp::PersistenceTableSize>> Reader::table_size_stats() {
  MySqlConnection conn = co_await target_.pool->acquire("table_size_stats", target_.db_name);
  Params p;
  p.push_back(bytes_value(target_.db_name));
  std::vector<Row> rows = co_await conn.query_rows(sql::kTableSizeStats, std::move(p), 5);
  std::vector<cp::PersistenceTableSize> out;
  for (const Row& r : rows) {
    cp::PersistenceTableSize t;
    t.table_name = bytes_col(r, 0);
    t.data_bytes = u64_col(r, 1);
    t.index_bytes = u64_col(r, 2);
    t.row_count = maybe_u64_col(r, 3);
    out.push_back(std::move(t));
  }
  co_return out;
}

}  // namespace v5
}  // namespace quorva::mysql
