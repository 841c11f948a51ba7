#include "db_connection/db_connection.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>

#include "base/log/log.h"
#include "base/url/url.h"
#include "clusters/persistence_args.h"
#include "common/knobs/knobs.h"
#include "mysql/client.h"
#include "mysql/connection.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::db_connection {

namespace {

constexpr std::string_view kLog = "db_connection";

}  // namespace

std::string rewrite_postgres_query(const url::Url& url) {
  std::map<std::string, std::string> pairs;
  if (auto query = url.query()) {
    std::string_view q = *query;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string name = url::form_decode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : url::form_decode(pair.substr(eq + 1));
      if (name == "search_path") continue;
      pairs.insert_or_assign(std::move(name), std::move(value));
    }
  }
  // href = base ["?" query] ["#" fragment]
  std::string_view href = url.href();
  std::string fragment;
  if (auto f = url.fragment()) {
    fragment = "#" + std::string(*f);
    href.remove_suffix(fragment.size());
  }
  if (auto q = url.query()) href.remove_suffix(q->size() + 1);
  std::string out(href);
  out += "?";
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += "&";
    first = false;
    out += url::form_encode(name, /*space_as_plus=*/false) + "=" + url::form_encode(value, /*space_as_plus=*/false);
  }
  return out + fragment;
}

PersistenceSeed persistence_seed(clusters::DbDriverTag driver, std::string_view location,
                                 bool require_ssl, bool allow_read_only, bool skip_index_creation,
                                 std::string_view instance_name) {
  if (driver.kind() == clusters::DbDriverTag::Kind::Sqlite)
    return SqliteSeed{std::string(location)};
  // The text is never quoted back: it may hold a password.
  std::optional<url::Url> cluster_url = url::Url::parse(location);
  if (!cluster_url) throw errors::Error("cluster url is not a valid URL");
  clusters::PersistenceArgs args = clusters::persistence_args_from_cluster_url(
      instance_name, std::move(*cluster_url), driver, require_ssl, /*require_leader=*/true);
  if (auto* my = std::get_if<clusters::MySqlArgs>(&args)) {
    // Refuses unknown URL parameters now rather than at the first connection.
    (void)mysql::ConnectOptions::from_url(my->url);
    return MySqlSeed{my->url, my->db_name,
                     mysql::MySqlOptions{
                         .instance_name = std::string(instance_name),
                         .multitenant = my->multitenant,
                         .allow_read_only = allow_read_only,
                         .version = driver.persistence_version(),
                     }};
  }
  const auto& pg = std::get<clusters::PostgresArgs>(args);
  PostgresSeed seed{
      postgres::PgConfig{},
      postgres::PostgresOptions{
          .schema = std::nullopt,
          .instance_name = postgres::PgInstanceName::make(instance_name),
          .allow_read_only = allow_read_only,
          .version = driver.persistence_version() == common::persistence::PersistenceVersion::V6,
          .multitenant = false,
          .skip_index_creation = skip_index_creation,
      }};
  std::string text = rewrite_postgres_query(pg.url);
  std::optional<std::string> reason;
  try {
    seed.config = postgres::PgConfig::parse(text);
  } catch (const errors::Error& e) {
    reason = e.chain();
  }
  if (reason) {
    // The client's reasons may quote a piece of the URL, the password included.
    std::string password(pg.url.password());
    for (size_t at; !password.empty() && (at = reason->find(password)) != std::string::npos;) {
      reason->replace(at, password.size(), "***");
    }
    throw errors::Error(std::move(*reason)).context("invalid postgres connection url");
  }
  return seed;
}

runtime::Future<common::persistence::PersistencePtr> connect_persistence(
    DatabaseSetting setting, runtime::RuntimePtr rt, runtime::ShutdownSignal shutdown) {
  PersistenceSeed seed = persistence_seed(setting.driver, setting.location, setting.require_ssl,
                                          /*allow_read_only=*/false,
                                          /*skip_index_creation=*/false, setting.instance_name);
  if (auto* sqlite_seed = std::get_if<SqliteSeed>(&seed)) {
    auto persistence = co_await sqlite::SqlitePersistence::open(sqlite_seed->path, rt);
    log::info(kLog, "Connected to SQLite at {}", sqlite_seed->path);
    co_return persistence;
  }
  if (auto* my = std::get_if<MySqlSeed>(&seed)) {
    auto pool = mysql::QuorvaMySqlPool::create(
        my->url, *common::knobs::DATABASE_USE_PREPARED_STATEMENTS, /*check_read_only=*/true, rt);
    auto persistence = co_await mysql::connect_persistence(pool, my->db_name,
                                                           std::move(my->options),
                                                           std::move(shutdown));
    log::info(kLog, "Connected to MySQL database: {}", my->db_name);
    co_return persistence;
  }
  auto& pg = std::get<PostgresSeed>(seed);
  auto pool = postgres::QuorvaPgPool::create_pool(rt, std::move(pg.config));
  auto persistence = co_await postgres::PostgresPersistence::with_pool(
      std::move(pool), std::move(pg.options), std::move(shutdown));
  log::info(kLog, "Connected to Postgres database: {}", setting.instance_name);
  co_return persistence;
}

}  // namespace quorva::db_connection
