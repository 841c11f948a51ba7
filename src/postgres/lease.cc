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

Future<void> Lease::check(PostgresTransaction& tx, bool for_share) {
  metrics::StatusTimer timer(for_share ? *LEASE_PRECOND_SECONDS : *ADVISORY_LEASE_CHECK_SECONDS);
  std::string text = multitenant_ ? "SELECT 1 FROM @db_name.leases WHERE instance_name=$2 AND ts=$1"
                                  : "SELECT 1 FROM @db_name.leases WHERE id=1 AND ts=$1";
  if (for_share) text += " FOR SHARE";
  auto stmt = co_await tx.prepare_cached(text);
  auto rows = co_await tx.query(std::move(stmt), lease_args(timestamp_, *this));
  if (rows.size() != 1) {
    shutdown_.signal(errors::lease_lost_error());
    throw errors::lease_lost_error();
  }
  timer.finish();
}

Future<void> Lease::transact(std::function<Future<void>(PostgresTransaction&)> body) {
  auto conn = co_await pool_->get_connection("transact", schema_, instance_);
  std::optional<PostgresTransaction> tx;
  std::optional<errors::Error> begin_error;
  try {
    tx.emplace(co_await conn.transaction());
  } catch (const errors::Error& e) {
    begin_error = e;
  }
  if (begin_error) {
    // A begin that broke its connection is tried once more on a new one.
    if (!co_await conn.reconnect_if_poisoned()) throw std::move(*begin_error);
    tx.emplace(co_await conn.transaction());
  }
  // The advisory check is issued first; the body's statements follow it on the same transaction.
  co_await check(*tx, false);
  co_await body(*tx);
  co_await check(*tx, true);
  auto timer = commit_timer();
  co_await tx->commit();
  timer.finish();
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

Future<void> insert_documents(PostgresTransaction& tx, Statement stmt,
                              std::span<const DocumentLogEntry> documents, const Lease& lease) {
  for (size_t at = 0; at < documents.size(); at += PostgresWriter::kChunkSize) {
    auto chunk = documents.subspan(at, std::min(PostgresWriter::kChunkSize, documents.size() - at));
    auto args = columns_of(
        chunk, 6,
        [](const DocumentLogEntry& e) { return document_params(e.ts, e.id, e.value, e.prev_ts); },
        lease);
    co_await tx.execute_raw(stmt, std::move(args));
  }
}

Future<void> insert_indexes(PostgresTransaction& tx, Statement stmt,
                            std::span<const PersistenceIndexEntry> indexes, const Lease& lease) {
  for (size_t at = 0; at < indexes.size(); at += PostgresWriter::kChunkSize) {
    auto chunk = indexes.subspan(at, std::min(PostgresWriter::kChunkSize, indexes.size() - at));
    auto args = columns_of(
        chunk, 8, [](const PersistenceIndexEntry& e) { return index_params(e); }, lease);
    co_await tx.execute_raw(stmt, std::move(args));
  }
}

Future<void> write_body(PostgresTransaction& tx, std::string documents_sql, std::string indexes_sql,
                        std::span<const DocumentLogEntry> documents,
                        std::span<const PersistenceIndexEntry> indexes, const Lease& lease) {
  auto doc_stmt = co_await tx.prepare_cached(documents_sql);
  auto index_stmt = co_await tx.prepare_cached(indexes_sql);
  metrics::StatusTimer timer(*INSERT_SECONDS);
  co_await insert_documents(tx, doc_stmt, documents, lease);
  co_await insert_indexes(tx, index_stmt, indexes, lease);
  timer.finish();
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
  co_await lease.transact([&](PostgresTransaction& tx) -> Future<void> {
    return write_body(tx, documents_sql, indexes_sql, documents, indexes, lease);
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

// Runs the rows in groups of eight, then the rest one by one; the total of the rows removed.
template <typename Rows, typename Builder>
Future<uint64_t> delete_in_batches(PostgresTransaction& tx, const Lease& lease, const Rows& rows,
                                   std::string batch_sql, std::string single_sql, Builder build) {
  uint64_t total = 0;
  const size_t full = rows.size() / kDeleteBatch * kDeleteBatch;
  size_t at = 0;
  while (at < rows.size()) {
    const size_t n = at < full ? kDeleteBatch : 1;
    auto stmt = co_await tx.prepare_cached(n == kDeleteBatch ? batch_sql : single_sql);
    std::vector<Arg> args;
    for (size_t i = at; i < at + n; ++i) {
      for (auto& p : build(rows[i])) args.emplace_back(std::move(p));
    }
    if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
    total += co_await tx.execute_raw(std::move(stmt), std::move(args));
    at += n;
  }
  co_return total;
}

using DocPair = std::pair<sync_types::Timestamp, value::InternalDocumentId>;

Future<void> delete_documents_body(PostgresTransaction& tx, const Lease& lease,
                                   const std::vector<DocPair>& documents, uint64_t& total) {
  total = co_await delete_in_batches(
      tx, lease, documents, delete_documents_statement(true, lease.multitenant()),
      delete_documents_statement(false, lease.multitenant()),
      [](const DocPair& p) { return document_cursor_params(p.first, p.second); });
}

Future<void> delete_index_rows_body(PostgresTransaction& tx, const Lease& lease,
                                    const std::vector<common::index::IndexEntry>& rows,
                                    uint64_t& total) {
  total = co_await delete_in_batches(
      tx, lease, rows, delete_index_rows_statement(true, lease.multitenant()),
      delete_index_rows_statement(false, lease.multitenant()),
      [](const common::index::IndexEntry& row) {
        return index_cursor_params(std::optional<common::index::IndexEntry>(row));
      });
}

Future<void> purge_body(PostgresTransaction& tx, const Lease& lease, value::TabletId tablet,
                        uint64_t limit, uint64_t& total) {
  const char* text =
      lease.multitenant()
          ? "DELETE FROM @db_name.documents WHERE table_id = $1 AND id IN ( SELECT id FROM "
            "@db_name.documents WHERE table_id = $1 AND instance_name = $2 LIMIT $3 ) AND "
            "instance_name = $2"
          : "DELETE FROM @db_name.documents WHERE table_id = $1 AND id IN ( SELECT id FROM "
            "@db_name.documents WHERE table_id = $1 LIMIT $2 )";
  auto stmt = co_await tx.prepare_cached(text);
  std::vector<Arg> args;
  args.emplace_back(Param::bytes({tablet.bytes.begin(), tablet.bytes.end()}));
  if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
  args.emplace_back(Param::limit(static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX))));
  total = co_await tx.execute_raw(std::move(stmt), std::move(args));
}

Future<void> global_body(PostgresTransaction& tx, const Lease& lease,
                         common::persistence::PersistenceGlobalKey key, const std::string& json) {
  const char* text =
      lease.multitenant()
          ? "INSERT INTO @db_name.persistence_globals (instance_name, key, json_value) VALUES ($3, "
            "$1, $2) ON CONFLICT ON CONSTRAINT persistence_globals_pkey DO UPDATE SET json_value = "
            "excluded.json_value"
          : "INSERT INTO @db_name.persistence_globals ( key, json_value) VALUES ( $1, $2) ON "
            "CONFLICT ON CONSTRAINT persistence_globals_pkey DO UPDATE SET json_value = "
            "excluded.json_value";
  auto stmt = co_await tx.prepare_cached(text);
  std::vector<Arg> args;
  args.emplace_back(Param::global_key(key));
  args.emplace_back(Param::json(json));
  if (lease.multitenant()) args.emplace_back(Param::text(lease.instance().raw()));
  co_await tx.execute_raw(std::move(stmt), std::move(args));
}

}  // namespace

std::string delete_documents_statement(bool batch, bool multitenant) {
  return delete_statement("documents", {"table_id", "id"}, batch, multitenant);
}

std::string delete_index_rows_statement(bool batch, bool multitenant) {
  return delete_statement("indexes", {"index_id", "key_prefix", "key_sha256"}, batch, multitenant);
}

Future<uint64_t> PostgresWriter::delete_documents(std::vector<DocPair> documents) {
  uint64_t total = 0;
  Lease& lease = *lease_;
  co_await lease.transact(
      [&](PostgresTransaction& tx) { return delete_documents_body(tx, lease, documents, total); });
  co_return total;
}

Future<uint64_t> PostgresWriter::delete_index_rows(std::vector<common::index::IndexEntry> rows) {
  uint64_t total = 0;
  Lease& lease = *lease_;
  co_await lease.transact(
      [&](PostgresTransaction& tx) { return delete_index_rows_body(tx, lease, rows, total); });
  co_return total;
}

Future<uint64_t> PostgresWriter::delete_tablet_documents(value::TabletId tablet_id,
                                                         uint64_t limit) {
  uint64_t total = 0;
  Lease& lease = *lease_;
  co_await lease.transact(
      [&](PostgresTransaction& tx) { return purge_body(tx, lease, tablet_id, limit, total); });
  co_return total;
}

Future<void> PostgresWriter::write_persistence_global(common::persistence::PersistenceGlobalKey key,
                                                      json::Value value) {
  std::string text = json::to_string(value);
  Lease& lease = *lease_;
  co_await lease.transact(
      [&](PostgresTransaction& tx) { return global_body(tx, lease, key, text); });
}

}  // namespace quorva::postgres
