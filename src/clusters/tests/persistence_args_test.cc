#include "clusters/persistence_args.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error/error.h"

namespace quorva::clusters {
namespace {
namespace persistence_args_test {

url::Url parse(const std::string& text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

std::string error_of(std::string_view instance, const std::string& url, DbDriverTag driver,
                     bool require_ssl = false) {
  try {
    persistence_args_from_cluster_url(instance, parse(url), driver, require_ssl, true);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<no error>";
}

TEST(DbDriverTag, SpellingsRoundTripInOfferedOrder) {
  std::vector<DbDriverTag> tags = {DbDriverTag::sqlite(), DbDriverTag::mysql(),
                                   DbDriverTag::mysql_multitenant(PersistenceVersion::V5),
                                   DbDriverTag::mysql_multitenant(PersistenceVersion::V6),
                                   DbDriverTag::postgres()};
  ASSERT_EQ(tags.size(), DbDriverTag::kSpellings.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].spelling(), DbDriverTag::kSpellings[i]);
    EXPECT_EQ(DbDriverTag::from_spelling(DbDriverTag::kSpellings[i]), tags[i]);
  }
  EXPECT_EQ(DbDriverTag::postgres().persistence_version(), PersistenceVersion::V5);
  EXPECT_EQ(DbDriverTag::mysql().persistence_version(), PersistenceVersion::V5);
  EXPECT_FALSE(DbDriverTag::from_spelling("postgres").has_value());
  EXPECT_FALSE(DbDriverTag::from_spelling("mysql-v6").has_value());
  EXPECT_FALSE(DbDriverTag::from_spelling("SQLITE").has_value());
}

TEST(PersistenceArgs, PostgresGetsDbNameAndOptions) {
  auto args =
      persistence_args_from_cluster_url("my-app", parse("postgres://user:secret@db.example:5432"),
                                        DbDriverTag::postgres(), true, true);
  const auto& pg = std::get<PostgresArgs>(args);
  EXPECT_EQ(pg.url.path(), "/my_app");
  EXPECT_EQ(pg.url.query(), "sslmode=require&target_session_attrs=read-write");
  EXPECT_EQ(pg.url.href(),
            "postgres://user:secret@db.example:5432/"
            "my_app?sslmode=require&target_session_attrs=read-write");
  EXPECT_FALSE(pg.schema.has_value());

  // A bare "/" path is no database name; the URL's own query pairs come first.
  auto plain =
      persistence_args_from_cluster_url("a-b-c", parse("postgres://user@host/?application_name=x"),
                                        DbDriverTag::postgres(), false, true);
  EXPECT_EQ(std::get<PostgresArgs>(plain).url.href(),
            "postgres://user@host/a_b_c?application_name=x&target_session_attrs=read-write");
  auto neither = persistence_args_from_cluster_url("x", parse("postgres://user@host"),
                                                   DbDriverTag::postgres(), false, false);
  EXPECT_EQ(std::get<PostgresArgs>(neither).url.href(), "postgres://user@host/x");
}

TEST(PersistenceArgs, InstanceNameCannotRewriteTheUrl) {
  // Query, fragment and segment characters stay inside the one path segment.
  auto args = persistence_args_from_cluster_url("a/b?sslmode=disable#f", parse("postgres://u@h"),
                                                DbDriverTag::postgres(), true, false);
  const auto& pg = std::get<PostgresArgs>(args);
  EXPECT_EQ(pg.url.path(), "/a%2Fb%3Fsslmode%3Ddisable%23f");
  EXPECT_EQ(pg.url.query(), "sslmode=require");
  EXPECT_FALSE(pg.url.fragment().has_value());
  // Names the URL would drop as dot segments (leaving the server's default database) are refused.
  for (const char* name : {"", ".", ".."}) {
    EXPECT_EQ(error_of(name, "postgres://u@h", DbDriverTag::postgres()),
              fmt::format("invalid database name \"{}\"", name));
  }
  auto dotted = persistence_args_from_cluster_url("a.b", parse("postgres://u@h"),
                                                  DbDriverTag::postgres(), false, false);
  EXPECT_EQ(std::get<PostgresArgs>(dotted).url.path(), "/a.b");
}

TEST(PersistenceArgs, MySql) {
  auto args = persistence_args_from_cluster_url("a-b", parse("mysql://u:p@h/ignored?x=1"),
                                                DbDriverTag::mysql(), false, true);
  const auto& my = std::get<MySqlArgs>(args);
  EXPECT_EQ(my.db_name, "a_b");
  EXPECT_FALSE(my.multitenant);
  EXPECT_TRUE(my.require_leader);
  EXPECT_EQ(my.url.href(), "mysql://u:p@h/ignored?x=1");

  auto ssl = persistence_args_from_cluster_url("a", parse("mysql://u@h"), DbDriverTag::mysql(),
                                               true, false);
  EXPECT_EQ(std::get<MySqlArgs>(ssl).url.query(), "require_ssl=true&verify_ca=true");
  EXPECT_FALSE(std::get<MySqlArgs>(ssl).require_leader);
}

TEST(PersistenceArgs, MySqlMultitenantTakesDbNameFromPath) {
  auto args = persistence_args_from_cluster_url(
      "instance-name", parse("mysql://u@h//tenant-db"),
      DbDriverTag::mysql_multitenant(PersistenceVersion::V6), true, true);
  const auto& my = std::get<MySqlArgs>(args);
  EXPECT_EQ(my.db_name, "tenant-db");
  EXPECT_TRUE(my.multitenant);
  EXPECT_EQ(my.url.query(), "require_ssl=true&verify_ca=true");
  for (const char* url : {"mysql://u@h/", "mysql://u@h", "mysql://u@h///"}) {
    EXPECT_EQ(error_of("i", url, DbDriverTag::mysql_multitenant(PersistenceVersion::V5)),
              "cluster url must contain db name to use multitenant mysql driver")
        << url;
  }
}

TEST(PersistenceArgs, Errors) {
  EXPECT_EQ(error_of("i", "postgres://u:pw@h/other", DbDriverTag::postgres()),
            "cluster url already contains db name: /other");
  EXPECT_EQ(error_of("i", "postgres://u@h", DbDriverTag::sqlite()), "no url for sqlite");
  // The user name is checked before the driver, sqlite included.
  for (DbDriverTag driver : {DbDriverTag::sqlite(), DbDriverTag::postgres(), DbDriverTag::mysql(),
                             DbDriverTag::mysql_multitenant(PersistenceVersion::V5)}) {
    EXPECT_EQ(error_of("i", "postgres://h/x", driver), "cluster url username must be set");
    EXPECT_EQ(error_of("i", "mysql://:secret@h/x", driver), "cluster url username must be set");
  }
}

TEST(PersistenceArgs, DebugFormsNeverShowThePassword) {
  auto pg = persistence_args_from_cluster_url("app", parse("postgres://user:hunter2@h"),
                                              DbDriverTag::postgres(), true, true);
  std::string shown = debug_string(pg);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("postgres://user:***@h/app"), std::string::npos) << shown;
  auto my = persistence_args_from_cluster_url("app", parse("mysql://user:hunter2@h"),
                                              DbDriverTag::mysql(), false, true);
  shown = debug_string(my);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(shown,
            "MySqlArgs { url: mysql://user:***@h, db_name: \"app\", multitenant: false, "
            "require_leader: true }");
  EXPECT_EQ(redacted_url(parse("mysql://user@h/x")), "mysql://user@h/x");
}

}  // namespace persistence_args_test
}  // namespace
}  // namespace quorva::clusters
