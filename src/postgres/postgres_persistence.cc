#include "postgres/postgres_persistence.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "postgres/bulk_import.h"
#include "postgres/init_sql.h"
#include "postgres/schema.h"

namespace quorva::postgres {

namespace cp = common::persistence;

namespace {

constexpr std::string_view kLog = "postgres";

// Whether `table` holds a row (of this instance).
Future<bool> has_row(PostgresConnection& conn, std::string_view table, bool multitenant,
                     const PgInstanceName& instance) {
  std::vector<Arg> args;
  std::string text = "SELECT 1 FROM @db_name." + std::string(table);
  if (multitenant) {
    text += " WHERE instance_name = $1";
    args.emplace_back(Param::text(instance.raw()));
  }
  text += " LIMIT 1";
  auto row = co_await conn.query_opt(text, std::move(args));
  co_return row.has_value();
}

Future<void> run_statements(PostgresConnection& conn, std::vector<InitStatement> statements,
                            bool skip_after_load, bool log_each) {
  co_await conn.with_retry<void>([&](PostgresConnection& c) -> Future<void> {
    for (const auto& s : statements) {
      if (skip_after_load && s.after_load) continue;
      if (log_each) log::info(kLog, "Running: {}", s.text);
      co_await c.batch_execute(s.text);
    }
  });
}

}  // namespace

Future<bool> is_read_only(PostgresConnection& conn, bool multitenant,
                          const PgInstanceName& instance) {
  co_return co_await has_row(conn, "read_only", multitenant, instance);
}

Future<std::shared_ptr<PostgresPersistence>> PostgresPersistence::with_pool(
    std::shared_ptr<QuorvaPgPool> pool, PostgresOptions options, runtime::ShutdownSignal shutdown) {
  if (pool->config().get("target_session_attrs") != std::optional<std::string>("read-write")) {
    throw errors::Error(
        "PostgresPersistence must be configured with target_session_attrs=read-write");
  }
  SchemaName schema = co_await select_schema(pool, options.schema);
  bool fresh = false;
  {
    auto conn = co_await pool->get_connection("init_sql", schema, options.instance_name);
    if (options.schema) co_await ensure_schema_exists(conn, *options.schema);
    co_await run_statements(conn, init_statements(options.multitenant, schema),
                            options.skip_index_creation, false);
    if (!options.allow_read_only &&
        co_await is_read_only(conn, options.multitenant, options.instance_name)) {
      throw ConnectError::read_only_error();
    }
    fresh = !co_await has_row(conn, "documents", options.multitenant, options.instance_name);
  }  // the "init_sql" connection goes back before the lease takes its own
  auto lease = co_await Lease::acquire(pool, schema, options.instance_name, options.multitenant,
                                       std::move(shutdown));
  co_return std::make_shared<PostgresPersistence>(std::move(lease), options.version, fresh);
}

IndexScanTarget PostgresPersistence::target() const {
  return IndexScanTarget{lease_->pool(), lease_->schema(), lease_->instance(),
                         lease_->multitenant()};
}

cp::PersistenceReaderPtr PostgresPersistence::reader() {
  return std::make_shared<PostgresReader>(
      target(), version_ ? cp::PersistenceVersion::V6 : cp::PersistenceVersion::V5);
}

Future<void> PostgresPersistence::write(std::span<const cp::DocumentLogEntry> documents,
                                        std::span<const cp::PersistenceIndexEntry> indexes,
                                        cp::ConflictStrategy conflict_strategy) {
  co_await writer_.write(documents, indexes, conflict_strategy);
}

Future<void> PostgresPersistence::write_persistence_global(cp::PersistenceGlobalKey key,
                                                           json::Value value) {
  co_await writer_.write_persistence_global(key, std::move(value));
}

Future<bool> PostgresPersistence::has_index_entries() {
  auto conn = co_await lease_->pool()->get_connection("has_index_entries", lease_->schema(),
                                                      lease_->instance());
  const bool multitenant = lease_->multitenant();
  const PgInstanceName& instance = lease_->instance();
  co_return co_await conn.with_retry<bool>(
      [&](PostgresConnection& c) { return has_row(c, "indexes", multitenant, instance); });
}

Future<cp::ReclaimResult> PostgresPersistence::reclaim_index_history(
    cp::IndexMap all_indexes, cp::RetentionValidatorPtr retention_validator,
    common::types::RepeatableTimestamp min_snapshot_ts, sync_types::Timestamp cursor) {
  co_return co_await cp::delete_expired_entries(*this, *this, std::move(all_indexes),
                                                std::move(retention_validator), min_snapshot_ts,
                                                cursor);
}

Future<size_t> PostgresPersistence::delete_(
    std::vector<std::pair<sync_types::Timestamp, value::InternalDocumentId>> documents) {
  co_return co_await writer_.delete_documents(std::move(documents));
}

Future<size_t> PostgresPersistence::delete_tablet_documents(value::TabletId tablet_id,
                                                            size_t limit) {
  co_return co_await writer_.delete_tablet_documents(tablet_id, limit);
}

Future<size_t> PostgresPersistence::delete_index_rows(
    std::vector<common::index::IndexEntry> entries) {
  co_return co_await writer_.delete_index_rows(std::move(entries));
}

Future<void> PostgresPersistence::import_documents_batch(
    cp::BoxStream<std::vector<cp::DocumentLogEntry>> documents) {
  co_await import_documents(target(), std::move(documents));
}

Future<void> PostgresPersistence::import_indexes_batch(
    cp::BoxStream<std::vector<cp::PersistenceIndexEntry>> indexes) {
  co_await import_indexes(target(), std::move(indexes));
}

Future<void> PostgresPersistence::finish_loading() {
  auto conn = co_await lease_->pool()->get_connection("finish_loading", lease_->schema(),
                                                      lease_->instance());
  std::vector<InitStatement> keys;
  for (auto& s : init_statements(lease_->multitenant(), lease_->schema())) {
    if (s.after_load) keys.push_back(std::move(s));
  }
  co_await run_statements(conn, std::move(keys), false, true);
}

}  // namespace quorva::postgres
