#pragma once
// Choosing the Postgres schema that holds the persistence's tables: the one the operator named
// (created when missing) or, when none is named, the current schema of the database user.
#include <optional>
#include <string>
#include <string_view>

#include "postgres/pool.h"

namespace quorva::postgres {

// The current schema of a fresh connection (the first existing schema of the user's default
// search path). Fails with "current_schema() returned nothing?" when the query gives no row and
// "PostgresOptions::schema not provided and database has no current_schema()?" when the user's
// search path names no existing schema; a name Postgres reserves is refused as `SchemaName` does.
Future<SchemaName> get_current_schema(std::shared_ptr<QuorvaPgPool> pool);

// The named schema, or the current one when none is named.
Future<SchemaName> select_schema(std::shared_ptr<QuorvaPgPool> pool,
                                 const std::optional<std::string>& schema);

// Creates the schema `schema` (the name as given, unquoted) on `conn` when it does not exist;
// `conn`'s substitution schema must be that schema.
Future<void> ensure_schema_exists(PostgresConnection& conn, std::string schema);

}  // namespace quorva::postgres
