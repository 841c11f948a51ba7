#pragma once
// Opening the persistence at start: the server's database setting becomes an opening plan
// (`persistence_seed`) and the plan an open, shared `Persistence` (`connect_persistence`).
//
// A database setting may carry a password in its URL: no error or log line here shows the URL.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/url/url.h"
#include "clusters/db_driver_tag.h"
#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "mysql/v5/persistence.h"
#include "postgres/client.h"
#include "postgres/postgres_persistence.h"

namespace quorva::db_connection {

struct DatabaseSetting {
  clusters::DbDriverTag driver = clusters::DbDriverTag::sqlite();
  // A file path for SQLite, a cluster URL for the server drivers.
  std::string location;
  std::string instance_name;
  bool require_ssl = true;
};

struct SqliteSeed {
  std::string path;
};

struct PostgresSeed {
  postgres::PgConfig config;
  postgres::PostgresOptions options;
};

struct MySqlSeed {
  // The cluster URL completed with its TLS pairs.
  url::Url url;
  std::string db_name;
  mysql::MySqlOptions options;
};

using PersistenceSeed = std::variant<SqliteSeed, PostgresSeed, MySqlSeed>;

// The opening plan. SQLite takes the path as it is; a server driver's URL is checked and completed
// (database name from the instance name, "sslmode=require" when SSL is required,
// "target_session_attrs=read-write"); "search_path" pairs are dropped and a later pair of a name
// replaces an earlier one. Errors: "cluster url is not a valid URL", the refusals of
// `persistence_args_from_cluster_url`, "invalid postgres connection url" over the Postgres
// client's reason, and for MySQL the URL's own refusals ("unknown MySQL URL parameter {}"). A
// MySQL seed names the database (the instance name with dashes as underscores, or the URL's path
// for the multitenant drivers) and, for the multitenant drivers, the instance.
PersistenceSeed persistence_seed(clusters::DbDriverTag driver, std::string_view location,
                                 bool require_ssl, bool allow_read_only, bool skip_index_creation,
                                 std::string_view instance_name);

// Opens the persistence the setting names; called once at start, before anything reads or writes.
// Logs "Connected to SQLite at {}" (the path as given), "Connected to Postgres database: {}"
// (the instance name) or "Connected to MySQL database: {}" (the database name). MySQL statements
// are prepared when DATABASE_USE_PREPARED_STATEMENTS is set.
runtime::Future<common::persistence::PersistencePtr> connect_persistence(
    DatabaseSetting setting, runtime::RuntimePtr rt, runtime::ShutdownSignal shutdown);

// The URL text with its query rewritten as `persistence_seed` does for Postgres (exposed for
// tests): "search_path" dropped, one pair per name (the last one given), form-encoded.
std::string rewrite_postgres_query(const url::Url& url);

}  // namespace quorva::db_connection
