// The opening plan made from a database setting, and opening SQLite files.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <filesystem>

#include "base/log/log.h"
#include "db_connection/db_connection.h"
#include "postgres/tests/pg_test_util.h"
#include "sqlite/tests/fixture.h"

namespace quorva::db_connection {
namespace {
namespace connect_test {

using clusters::DbDriverTag;

std::string seed_error(DbDriverTag driver, std::string_view location, bool require_ssl = true) {
  try {
    persistence_seed(driver, location, require_ssl, false, false, "my-app");
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

PostgresSeed postgres_seed(std::string_view location, bool require_ssl) {
  return std::get<PostgresSeed>(
      persistence_seed(DbDriverTag::postgres(), location, require_ssl, false, false, "my-app"));
}

TEST(PersistenceSeed, PostgresUrlIsCompleted) {
  for (const char* location :
       {"postgres://u:secret@db.example:5433", "postgres://u:secret@db.example:5433/"}) {
    SCOPED_TRACE(location);
    auto seed = postgres_seed(location, true);
    const auto& c = seed.config;
    EXPECT_EQ(c.get("dbname"), "my_app");
    EXPECT_EQ(c.get("user"), "u");
    EXPECT_EQ(c.get("password"), "secret");
    EXPECT_EQ(c.get("host"), "db.example");
    EXPECT_EQ(c.get("port"), "5433");
    EXPECT_EQ(c.get("sslmode"), "require");
    EXPECT_EQ(c.get("target_session_attrs"), "read-write");
    EXPECT_EQ(seed.options.instance_name.raw(), "my-app");
    EXPECT_FALSE(seed.options.schema.has_value());
    EXPECT_FALSE(seed.options.allow_read_only || seed.options.multitenant || seed.options.version ||
                 seed.options.skip_index_creation);
  }
}

TEST(PersistenceSeed, QueryPairsAreRewritten) {
  // search_path goes; the appended pairs win over the operator's; a value needing escapes
  // survives the round trip.
  auto seed = postgres_seed(
      "postgres://u@h/?search_path=evil&sslmode=disable&application_name=a%20b%26c&"
      "target_session_attrs=any",
      true);
  EXPECT_FALSE(seed.config.get("search_path").has_value());
  EXPECT_EQ(seed.config.get("sslmode"), "require");
  EXPECT_EQ(seed.config.get("target_session_attrs"), "read-write");
  EXPECT_EQ(seed.config.get("application_name"), "a b&c");
  // Without the SSL requirement the operator's mode stands.
  EXPECT_EQ(postgres_seed("postgres://u@h?sslmode=disable", false).config.get("sslmode"),
            "disable");
  EXPECT_FALSE(postgres_seed("postgres://u@h", false).config.get("sslmode").has_value());

  EXPECT_EQ(rewrite_postgres_query(*url::Url::parse("postgres://u@h/d?b=1&search_path=x&a=2&b=3")),
            "postgres://u@h/d?a=2&b=3");
}

TEST(PersistenceSeed, Refusals) {
  struct Case {
    DbDriverTag driver;
    const char* location;
    const char* error;
  };
  const Case cases[] = {
      {DbDriverTag::postgres(), "not a url", "cluster url is not a valid URL"},
      {DbDriverTag::postgres(), "postgres://h:5432", "cluster url username must be set"},
      {DbDriverTag::postgres(), "postgres://u:pw@h/other",
       "cluster url already contains db name: /other"},
      {DbDriverTag::postgres(), "postgres://u:pw@h?no_such_option=1",
       "invalid postgres connection url: invalid Postgres connection settings"},
      // The client's reason quotes the bad token; the password is masked.
      {DbDriverTag::postgres(), "postgres://u:pw%zz@h",
       "invalid postgres connection url: invalid Postgres connection settings"},
      {DbDriverTag::mysql(), "mysql://h", "cluster url username must be set"},
      {DbDriverTag::mysql(), "mysql://u:pw@h?pool_max=3", "unknown MySQL URL parameter pool_max"},
      {DbDriverTag::mysql_multitenant(common::persistence::PersistenceVersion::V5),
       "mysql://u:pw@h", "cluster url must contain db name to use multitenant mysql driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    std::string error = seed_error(c.driver, c.location);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.find("pw"), std::string::npos) << "the password leaked: " << error;
  }
}

class SqliteOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbconn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rt_ = runtime::ProdRuntime::make(postgres::testing::shared_executor());
  }
  void TearDown() override {
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  common::persistence::PersistencePtr connect(const std::string& path) {
    DatabaseSetting setting{DbDriverTag::sqlite(), path, "my-app", true};
    return run(connect_persistence(setting, rt_, runtime::ShutdownSignal::empty()));
  }
  std::string connect_error(const std::string& path) {
    try {
      connect(path);
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "<no error>";
  }

  std::string dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
};

TEST_F(SqliteOpening, FreshThenExistingFileAndTheSingleProcessClaim) {
  // The path is used and logged exactly as given (here with a "." segment).
  const std::string path = dir_ + "/./db.sqlite3";
  {
    log::CapturedLogs logs;
    auto p = connect(path);
    EXPECT_TRUE(logs.contains(log::Level::info, "Connected to SQLite at " + path));
    EXPECT_TRUE(p->is_fresh());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/db.sqlite3"));

    // A second opening of the same file while the first is open is refused.
    std::string error = connect_error(dir_ + "/db.sqlite3");
    EXPECT_NE(error.find("is already in use by another process"), std::string::npos) << error;

    namespace st = sqlite::testing;
    std::vector<common::persistence::DocumentLogEntry> docs{
        st::entry(st::ts(5), st::doc_id(1, 2), 7)};
    run(p->write(docs, {}, common::persistence::ConflictStrategy::Error));
  }
  // Once closed, the file opens again with its data.
  auto p = connect(path);
  EXPECT_FALSE(p->is_fresh());
  EXPECT_EQ(run(p->reader()->max_ts()), sqlite::testing::ts(5));
}

TEST_F(SqliteOpening, UnopenableFileFails) {
  std::string error = connect_error(dir_ + "/missing/dir/db.sqlite3");
  EXPECT_NE(error, "<no error>");
}

}  // namespace connect_test
}  // namespace
}  // namespace quorva::db_connection
