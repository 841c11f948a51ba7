#include "postgres/schema.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::postgres {

Future<SchemaName> get_current_schema(std::shared_ptr<QuorvaPgPool> pool) {
  // The statement names neither placeholder; empty names keep the handle uniform.
  auto conn = co_await pool->get_connection("get_current_schema", SchemaName::make(""),
                                            PgInstanceName::make(""));
  auto row = co_await conn.with_retry<std::optional<Row>>(
      [](PostgresConnection& c) -> Future<std::optional<Row>> {
        co_return co_await c.query_opt("SELECT current_schema()", {});
      });
  if (!row) throw errors::Error("current_schema() returned nothing?");
  std::optional<std::string> name = row_opt_bytes(*row, 0);
  if (!name) {
    throw errors::Error(
        "PostgresOptions::schema not provided and database has no current_schema()?");
  }
  co_return SchemaName::make(*name);
}

Future<SchemaName> select_schema(std::shared_ptr<QuorvaPgPool> pool,
                                 const std::optional<std::string>& schema) {
  if (schema) co_return SchemaName::make(*schema);
  co_return co_await get_current_schema(std::move(pool));
}

Future<void> ensure_schema_exists(PostgresConnection& conn, std::string schema) {
  auto row = co_await conn.with_retry<std::optional<Row>>(
      [&schema](PostgresConnection& c) -> Future<std::optional<Row>> {
        std::vector<Arg> args;
        args.emplace_back(Param::text(schema));
        co_return co_await c.query_opt(
            "SELECT 1 FROM information_schema.schemata WHERE schema_name = $1", std::move(args));
      });
  if (!row) co_await conn.batch_execute("CREATE SCHEMA IF NOT EXISTS @db_name;");
}

}  // namespace quorva::postgres
