#include "postgres/lease.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "metrics/reporting.h"

namespace quorva::postgres {

namespace {
constexpr std::string_view kLog = "postgres";
using common::persistence::ConflictStrategy;
using common::persistence::DocumentLogEntry;
using common::persistence::PersistenceIndexEntry;

std::vector<Arg> lease_args(int64_t ts, const Lease& lease) {
  std::vector<Arg> args;
  args.emplace_back(Param::ts(ts));
  if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
  return args;
}
}  // namespace

Future<std::shared_ptr<Lease>> Lease::acquire(std::shared_ptr<QuorvaPgPool> pool, SchemaName schema,
                                              PgInstanceName instance, bool multitenant,
                                              runtime::ShutdownSignal shutdown) {
  auto timer = lease_acquire_timer();
  auto conn = co_await pool->get_connection("lease_acquire", schema, instance);
  const int64_t ts = pool->rt().unix_timestamp().as_nanos();
  log::info(kLog, "attempting to acquire lease");
  const char* text = multitenant
                         ? "UPDATE @db_name.leases SET ts=$1 WHERE instance_name=$2 AND ts<$1"
                         : "UPDATE @db_name.leases SET ts=$1 WHERE id=1 AND ts<$1";
  auto stmt =
      co_await conn.with_retry<Statement>([text](PostgresConnection& c) -> Future<Statement> {
        co_return co_await c.prepare_cached(text);
      });
  std::vector<Arg> args;
  args.emplace_back(Param::ts(ts));
  if (multitenant) args.emplace_back(Param::text(instance.raw()));
  log_execute(conn.labels());
  uint64_t updated = co_await conn.execute(std::move(stmt), std::move(args));
  if (updated != 1)
    throw errors::Error("failed to acquire lease: Already acquired with higher timestamp");
  log::info(kLog, "lease acquired with ts {}", ts);
  timer.finish();
  co_return std::shared_ptr<Lease>(new Lease(std::move(pool), std::move(schema),
                                             std::move(instance), multitenant, std::move(shutdown),
                                             ts));
}

void Lease::expect_lease_row(const PipelineResult& answer) {
  if (answer.rows.size() == 1) return;
  shutdown_.signal(errors::lease_lost_error());
  throw errors::lease_lost_error();
}

namespace {

// After a failed pipeline: reads what is left of it and rolls the transaction back, so that the
// connection goes back to the pool clean (a broken one is discarded anyway).
Future<void> settle_failed(PostgresConnection& conn, QueryPipeline& pipeline) {
  while (!conn.poisoned()) {
    bool more = true;
    try {
      more = (co_await pipeline.next()).has_value();
    } catch (const errors::Error&) {
      // each statement's own error: the first one is already being reported
    }
    if (!more) break;
  }
  if (conn.poisoned()) co_return;
  try {
    co_await PostgresTransaction::begun_on(conn).rollback();
  } catch (const errors::Error&) {
    // the handle discards a connection left inside a transaction
  }
}

}  // namespace

Future<std::vector<uint64_t>> Lease::transact(Body body) {
  auto conn = co_await pool_->get_connection("transact", schema_, instance_);
  const std::string check_text =
      multitenant_ ? "SELECT 1 FROM @db_name.leases WHERE instance_name=$2 AND ts=$1"
                   : "SELECT 1 FROM @db_name.leases WHERE id=1 AND ts=$1";
  const std::string precond_text = check_text + " FOR SHARE";
  for (int attempt = 0;; ++attempt) {
    std::optional<QueryPipeline> pipeline;
    size_t body_count = 0;
    metrics::HistogramVec* body_metric = nullptr;
    std::optional<errors::Error> begin_error;
    std::optional<metrics::StatusTimer> check_timer;
    try {
      Statement check = co_await conn.prepare_cached(check_text);
      Statement precond = co_await conn.prepare_cached(precond_text);
      Plan plan = co_await body(conn);
      body_count = plan.statements.size();
      body_metric = plan.timer;
      std::vector<PipelinedStatement> all;
      all.reserve(body_count + 3);
      all.push_back(PipelinedStatement{nullptr, {}, "START TRANSACTION"});
      all.push_back(PipelinedStatement{check, lease_args(timestamp_, *this), {}});
      for (auto& st : plan.statements) all.push_back(std::move(st));
      all.push_back(PipelinedStatement{precond, lease_args(timestamp_, *this), {}});
      metrics::log_counter_with_labels(*TRANSACTION_TOTAL, 1, conn.labels());
      check_timer.emplace(*ADVISORY_LEASE_CHECK_SECONDS);
      pipeline.emplace(conn.pipeline(std::move(all), SIZE_MAX));
      co_await pipeline->next();  // the begin
    } catch (const errors::Error& e) {
      begin_error = e;
    }
    if (begin_error) {
      // Up to the begin, a failure that broke the connection is tried once more on a new one.
      bool replaced = false;
      if (attempt == 0) replaced = co_await conn.reconnect_if_poisoned();
      if (replaced) continue;
      if (pipeline) co_await settle_failed(conn, *pipeline);
      throw std::move(*begin_error);
    }
    std::vector<uint64_t> affected;
    affected.reserve(body_count);
    std::optional<errors::Error> failure;
    try {
      std::optional<PipelineResult> answer = co_await pipeline->next();
      expect_lease_row(*answer);
      check_timer->finish();
      std::optional<metrics::StatusTimer> body_timer;
      if (body_metric) body_timer.emplace(*body_metric);
      for (size_t i = 0; i < body_count; ++i) {
        answer = co_await pipeline->next();
        affected.push_back(answer->affected);
      }
      if (body_timer) body_timer->finish();
      metrics::StatusTimer precond_timer(*LEASE_PRECOND_SECONDS);
      answer = co_await pipeline->next();
      expect_lease_row(*answer);
      precond_timer.finish();
      co_await pipeline->next();  // none: the pipeline is over
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (failure) {
      co_await settle_failed(conn, *pipeline);
      throw std::move(*failure);
    }
    auto timer = commit_timer();
    co_await PostgresTransaction::begun_on(conn).commit();
    timer.finish();
    co_return affected;
  }
}

std::string documents_insert_statement(ConflictStrategy mode, bool multitenant) {
  std::string text =
      multitenant
          ? "INSERT INTO @db_name.documents (instance_name, id, ts, table_id, json_value, deleted, "
            "prev_ts) SELECT $7, * FROM UNNEST( $1::BYTEA[], $2::BIGINT[], $3::BYTEA[], "
            "$4::BYTEA[], "
            "$5::BOOLEAN[], $6::BIGINT[] )"
          : "INSERT INTO @db_name.documents ( id, ts, table_id, json_value, deleted, prev_ts) "
            "SELECT * "
            "FROM UNNEST( $1::BYTEA[], $2::BIGINT[], $3::BYTEA[], $4::BYTEA[], $5::BOOLEAN[], "
            "$6::BIGINT[] )";
  if (mode == ConflictStrategy::Overwrite) {
    // The replacing row's previous revision is written too: keeping the stored prev_ts would leave
    // the revision chain pointing at a revision the replacement does not follow.
    text +=
        " ON CONFLICT ON CONSTRAINT documents_pkey DO UPDATE SET deleted = excluded.deleted, "
        "json_value = excluded.json_value, prev_ts = excluded.prev_ts";
  }
  return text;
}

std::string indexes_insert_statement(ConflictStrategy mode, bool multitenant) {
  std::string text =
      multitenant
          ? "INSERT INTO @db_name.indexes (instance_name, index_id, ts, key_prefix, key_suffix, "
            "key_sha256, deleted, table_id, document_id) SELECT $9, * FROM UNNEST( $1::BYTEA[], "
            "$2::BIGINT[], $3::BYTEA[], $4::BYTEA[], $5::BYTEA[], $6::BOOLEAN[], $7::BYTEA[], "
            "$8::BYTEA[] )"
          : "INSERT INTO @db_name.indexes ( index_id, ts, key_prefix, key_suffix, key_sha256, "
            "deleted, table_id, document_id) SELECT * FROM UNNEST( $1::BYTEA[], $2::BIGINT[], "
            "$3::BYTEA[], $4::BYTEA[], $5::BYTEA[], $6::BOOLEAN[], $7::BYTEA[], $8::BYTEA[] )";
  if (mode == ConflictStrategy::Overwrite) {
    text +=
        " ON CONFLICT ON CONSTRAINT indexes_pkey DO UPDATE SET deleted = excluded.deleted, "
        "table_id = excluded.table_id, document_id = excluded.document_id";
  }
  return text;
}

namespace {

// Column-wise parameter lists of one chunk of rows.
template <typename Rows, typename Builder>
std::vector<Arg> columns_of(Rows rows, size_t width, Builder build, const Lease& lease) {
  std::vector<std::vector<Param>> cols(width);
  for (auto& c : cols) c.reserve(rows.size());
  for (const auto& row : rows) {
    auto params = build(row);
    for (size_t i = 0; i < width; ++i) cols[i].push_back(std::move(params[i]));
  }
  std::vector<Arg> args;
  for (auto& c : cols) args.emplace_back(std::move(c));
  if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
  return args;
}

// One insert per chunk of at most kChunkSize rows, each column bound as one array.
template <typename Entry, typename Builder>
void plan_inserts(std::vector<PipelinedStatement>& out, const Statement& stmt,
                  std::span<const Entry> entries, size_t width, Builder build, const Lease& lease) {
  for (size_t at = 0; at < entries.size(); at += PostgresWriter::kChunkSize) {
    auto chunk = entries.subspan(at, std::min(PostgresWriter::kChunkSize, entries.size() - at));
    out.push_back(PipelinedStatement{stmt, columns_of(chunk, width, build, lease), {}});
  }
}

Future<Lease::Plan> plan_write(PostgresConnection& conn, const std::string& documents_sql,
                               const std::string& indexes_sql,
                               std::span<const DocumentLogEntry> documents,
                               std::span<const PersistenceIndexEntry> indexes, const Lease& lease) {
  Statement doc_stmt = co_await conn.prepare_cached(documents_sql);
  Statement index_stmt = co_await conn.prepare_cached(indexes_sql);
  Lease::Plan plan;
  plan.timer = &*INSERT_SECONDS;
  plan_inserts(
      plan.statements, doc_stmt, documents, 6,
      [](const DocumentLogEntry& e) { return document_params(e.ts, e.id, e.value, e.prev_ts); },
      lease);
  plan_inserts(
      plan.statements, index_stmt, indexes, 8,
      [](const PersistenceIndexEntry& e) { return index_params(e); }, lease);
  co_return plan;
}

}  // namespace

Future<void> PostgresWriter::write(std::span<const DocumentLogEntry> documents,
                                   std::span<const PersistenceIndexEntry> indexes,
                                   ConflictStrategy mode) {
  if (documents.size() > kMaxInsertSize) {
    throw errors::Error("Condition failed: `documents.len() <= MAX_INSERT_SIZE`");
  }
  uint64_t write_size = 0;
  for (const auto& entry : documents) {
    if (!entry.value) continue;
    if (!(entry.id == entry.value->id().internal_document_id())) {
      throw errors::Error("Condition failed: `update.id == doc.id_with_table_id()`");
    }
    write_size += entry.value->size();
  }
  metrics::log_distribution(*WRITE_BYTES, static_cast<double>(write_size));
  metrics::log_distribution(*WRITE_DOCUMENTS, static_cast<double>(documents.size()));
  fresh_.store(false);
  std::string documents_sql = documents_insert_statement(mode, lease_->multitenant());
  std::string indexes_sql = indexes_insert_statement(mode, lease_->multitenant());
  Lease& lease = *lease_;
  co_await lease.transact([&](PostgresConnection& conn) {
    return plan_write(conn, documents_sql, indexes_sql, documents, indexes, lease);
  });
}

namespace {

constexpr size_t kDeleteBatch = 8;
constexpr const char* kDeleteHints =
    "\n/*+ Set(enable_seqscan OFF) Set(plan_cache_mode force_generic_plan) */ ";

std::string delete_statement(const char* table, const std::vector<const char*>& columns, bool batch,
                             bool multitenant) {
  const size_t per = columns.size() + 1;  // the columns, then ts
  const size_t groups = batch ? kDeleteBatch : 1;
  std::string t = fmt::format("{}DELETE FROM @db_name.{} WHERE ", kDeleteHints, table);
  for (size_t g = 0; g < groups; ++g) {
    if (g) t += " OR ";
    t += "(";
    for (size_t c = 0; c < columns.size(); ++c) {
      t += fmt::format("{} = ${} AND ", columns[c], g * per + c + 1);
    }
    t += fmt::format("ts <= ${}", g * per + per);
    if (multitenant) t += fmt::format(" AND instance_name = ${}", groups * per + 1);
    t += ")";
  }
  return t;
}

// The rows in groups of eight, then the rest one by one.
template <typename Rows, typename Builder>
Future<Lease::Plan> plan_deletes(PostgresConnection& conn, const Lease& lease, const Rows& rows,
                                 std::string batch_sql, std::string single_sql, Builder build) {
  Lease::Plan plan;
  const size_t full = rows.size() / kDeleteBatch * kDeleteBatch;
  size_t at = 0;
  while (at < rows.size()) {
    const size_t n = at < full ? kDeleteBatch : 1;
    Statement stmt = co_await conn.prepare_cached(n == kDeleteBatch ? batch_sql : single_sql);
    std::vector<Arg> args;
    for (size_t i = at; i < at + n; ++i) {
      for (auto& p : build(rows[i])) args.emplace_back(std::move(p));
    }
    if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
    plan.statements.push_back(PipelinedStatement{std::move(stmt), std::move(args), {}});
    at += n;
  }
  co_return plan;
}

using DocPair = std::pair<sync_types::Timestamp, value::InternalDocumentId>;

uint64_t total_of(const std::vector<uint64_t>& counts) {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

Future<Lease::Plan> plan_purge(PostgresConnection& conn, const Lease& lease, value::TabletId tablet,
                               uint64_t limit) {
  const char* text =
      lease.multitenant()
          ? "DELETE FROM @db_name.documents WHERE table_id = $1 AND id IN ( SELECT id FROM "
            "@db_name.documents WHERE table_id = $1 AND instance_name = $2 LIMIT $3 ) AND "
            "instance_name = $2"
          : "DELETE FROM @db_name.documents WHERE table_id = $1 AND id IN ( SELECT id FROM "
            "@db_name.documents WHERE table_id = $1 LIMIT $2 )";
  Statement stmt = co_await conn.prepare_cached(text);
  std::vector<Arg> args;
  args.emplace_back(Param::bytes({tablet.bytes.begin(), tablet.bytes.end()}));
  if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
  args.emplace_back(Param::limit(static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX))));
  Lease::Plan plan;
  plan.statements.push_back(PipelinedStatement{std::move(stmt), std::move(args), {}});
  co_return plan;
}

Future<Lease::Plan> plan_global(PostgresConnection& conn, const Lease& lease,
                                common::persistence::PersistenceGlobalKey key,
                                const std::string& json) {
  const char* text =
      lease.multitenant()
          ? "INSERT INTO @db_name.persistence_globals (instance_name, key, json_value) VALUES ($3, "
            "$1, $2) ON CONFLICT ON CONSTRAINT persistence_globals_pkey DO UPDATE SET json_value = "
            "excluded.json_value"
          : "INSERT INTO @db_name.persistence_globals ( key, json_value) VALUES ( $1, $2) ON "
            "CONFLICT ON CONSTRAINT persistence_globals_pkey DO UPDATE SET json_value = "
            "excluded.json_value";
  Statement stmt = co_await conn.prepare_cached(text);
  std::vector<Arg> args;
  args.emplace_back(Param::global_key(key));
  args.emplace_back(Param::json(json));
  if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
  Lease::Plan plan;
  plan.statements.push_back(PipelinedStatement{std::move(stmt), std::move(args), {}});
  co_return plan;
}

}  // namespace

std::string delete_documents_statement(bool batch, bool multitenant) {
  return delete_statement("documents", {"table_id", "id"}, batch, multitenant);
}

std::string delete_index_rows_statement(bool batch, bool multitenant) {
  return delete_statement("indexes", {"index_id", "key_prefix", "key_sha256"}, batch, multitenant);
}

Future<uint64_t> PostgresWriter::delete_documents(std::vector<DocPair> documents) {
  Lease& lease = *lease_;
  auto counts = co_await lease.transact([&](PostgresConnection& conn) {
    return plan_deletes(conn, lease, documents,
                        delete_documents_statement(true, lease.multitenant()),
                        delete_documents_statement(false, lease.multitenant()),
                        [](const DocPair& p) { return document_cursor_params(p.first, p.second); });
  });
  co_return total_of(counts);
}

Future<uint64_t> PostgresWriter::delete_index_rows(std::vector<common::index::IndexEntry> rows) {
  Lease& lease = *lease_;
  auto counts = co_await lease.transact([&](PostgresConnection& conn) {
    return plan_deletes(conn, lease, rows, delete_index_rows_statement(true, lease.multitenant()),
                        delete_index_rows_statement(false, lease.multitenant()),
                        [](const common::index::IndexEntry& row) {
                          return index_cursor_params(std::optional<common::index::IndexEntry>(row));
                        });
  });
  co_return total_of(counts);
}

Future<uint64_t> PostgresWriter::delete_tablet_documents(value::TabletId tablet_id,
                                                         uint64_t limit) {
  Lease& lease = *lease_;
  auto counts = co_await lease.transact(
      [&](PostgresConnection& conn) { return plan_purge(conn, lease, tablet_id, limit); });
  co_return total_of(counts);
}

Future<void> PostgresWriter::write_persistence_global(common::persistence::PersistenceGlobalKey key,
                                                      json::Value value) {
  std::string text = json::to_string(value);
  Lease& lease = *lease_;
  co_await lease.transact(
      [&](PostgresConnection& conn) { return plan_global(conn, lease, key, text); });
}

}  // namespace quorva::postgres
