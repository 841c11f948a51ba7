// Statement text, error classification, chunking, dialects, cluster names and pool lifetimes:
// the pieces of the MySQL driver that need no server.
#include "mysql/statement_text.h"

#include <gtest/gtest.h>

#include "common/errors/database_errors.h"
#include "metrics/reporting.h"
#include "mysql/chunks.h"
#include "mysql/connection.h"
#include "mysql/dialect.h"
#include "mysql/errors.h"
#include "mysql/v5/sql.h"

namespace quorva::mysql {
namespace {
namespace statement_text_test {

const Labels kLabels = {metrics::MetricLabel("name", "test"),
                        metrics::MetricLabel("cluster_name", "text_test")};

std::string text_error(std::string_view db, std::string_view t, Params p) {
  try {
    format_mysql_text_protocol(db, t, std::move(p), kLabels);
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

TEST(StatementText, TextProtocolCases) {
  struct Case {
    std::string_view db;
    std::string_view tmpl;
    Params params;
    std::string_view want;
  };
  const Case cases[] = {
      {"app",
       "SELECT * FROM @db_name.t WHERE id = ? AND x = ?",
       {int64_t{7}, bytes_value("\x0a\xff")},
       "SELECT * FROM `app`.t WHERE id = 7 AND x = x'0aff'"},
      {"app", "SELECT ? FROM @db_name.t", {int64_t{1}}, "SELECT 1 FROM `app`.t"},
      {"app", "@db_name.a, @db_name.b", {}, "`app`.a, `app`.b"},
      // Placeholders are found without regard to quoting.
      {"app", "SELECT '?' FROM t", {uint64_t{3}}, "SELECT '3' FROM t"},
      {"app", "@db_names", {}, "`app`s"},
      {"app", "? ? ?", {Null{}, int64_t{-5}, bytes_value("")}, "NULL -5 x''"},
      // Surplus parameters are not written.
      {"app", "SELECT ?", {int64_t{1}, int64_t{2}}, "SELECT 1"},
      // A backtick in the name cannot end the quoted name.
      {"a`; DROP TABLE x; --",
       "SELECT 1 FROM @db_name.t",
       {},
       "SELECT 1 FROM `a``; DROP TABLE x; --`.t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(format_mysql_text_protocol(c.db, c.tmpl, c.params, kLabels), c.want);
  }
  EXPECT_EQ(format_mysql_binary_protocol("app", "UPDATE @db_name.t SET ts = ?"),
            "UPDATE `app`.t SET ts = ?");
}

TEST(StatementText, Refusals) {
  EXPECT_EQ(text_error("app", "SELECT ?, ?", {int64_t{1}}),
            "failed to format statement: missing argument: 1");
  EXPECT_EQ(text_error("app", "SELECT ?", {FloatValue{1}}), "Float MySQL argument not supported");
  EXPECT_EQ(text_error("app", "SELECT ?", {DoubleValue{1}}), "Double MySQL argument not supported");
  EXPECT_EQ(text_error("app", "SELECT ?", {DateValue{}}), "Date MySQL argument not supported");
  EXPECT_EQ(text_error("app", "SELECT ?", {TimeValue{}}), "Time MySQL argument not supported");
}

TEST(StatementText, LargeStatementsAreCounted) {
  auto count = [] { return metrics::QUORVA_METRICS_REGISTRY->gather_text(); };
  auto counted = [&](size_t len) {
    const std::string before = count();
    std::string tmpl(len - 2, 'x');
    tmpl += "? ";  // the parameter 1 takes the place of "?": the text keeps `len` bytes
    format_mysql_text_protocol("app", tmpl, {int64_t{1}}, kLabels);
    return before != count();
  };
  EXPECT_FALSE(counted(kLargeStatementBytes));
  EXPECT_TRUE(counted(kLargeStatementBytes + 1));
}

TEST(Classification, OperationalOrNot) {
  struct Case {
    MySqlError error;
    bool operational;
  };
  const Case cases[] = {
      {MySqlError::client(2013, "HY000", "Lost connection"), true},
      {MySqlError::client(2006, "HY000", "Server has gone away"), true},
      {MySqlError::client(2026, "HY000", "TLS/SSL error"), true},
      {MySqlError::client(2002, "HY000", "Can't connect"), true},
      {MySqlError::client(5014, "HY000", "read error"), true},
      {MySqlError::client(2031, "HY000", "No data supplied"), false},
      {MySqlError::driver("connection closed", true), true},
      {MySqlError::driver("misuse", false), false},
      {MySqlError::server(1040, "08004", "Too many connections"), true},
      {MySqlError::server(1053, "08S01", "Server shutdown in progress"), true},
      {MySqlError::server(1290, "HY000", "--read-only"), true},
      {MySqlError::server(1105, "HY000", "vttablet: connection timed out"), true},
      {MySqlError::server(1105, "HY000", "primary is not serving"), true},
      {MySqlError::server(1105, "HY000", "something else"), false},
      {MySqlError::server(1105, "HY000", "Connection Timed Out"), false},
      {MySqlError::server(1062, "23000", "Duplicate entry"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    errors::Error classified = classify_mysql_error(errors::Error(c.error));
    EXPECT_EQ(classified.is<errors::DatabaseOperationalError>(), c.operational);
    EXPECT_TRUE(classified.chain().ends_with(c.error.display())) << classified.chain();
  }
}

TEST(Classification, MessageTooLargeChains) {
  const auto too_large =
      MySqlError::server(1105, "HY000", "proxy: message larger than max (9 vs 5)");
  // Found behind any number of other layers, also through the operational wrapper.
  errors::Error deep(too_large);
  deep.context("reading a page").context("index scan");
  EXPECT_TRUE(is_message_too_large_error(deep));
  EXPECT_TRUE(is_message_too_large_error(
      errors::database_operational_error(errors::Error(too_large)).context("outer")));
  // Another state, code or message does not match.
  EXPECT_FALSE(is_message_too_large_error(
      errors::Error(MySqlError::server(1105, "HY001", "message larger than max"))));
  EXPECT_FALSE(is_message_too_large_error(
      errors::Error(MySqlError::server(1104, "HY000", "message larger than max"))));
  // The first server error decides: an outer one that does not match ends the search.
  errors::Error shadowed(too_large);
  shadowed.context(MySqlError::server(1062, "23000", "Duplicate entry"));
  EXPECT_FALSE(is_message_too_large_error(shadowed));
  EXPECT_FALSE(is_message_too_large_error(errors::Error("message larger than max")));
}

TEST(SmartChunks, Lengths) {
  const ChunkKnobs knobs{128, 10485760, 8};
  auto chunks = [&](std::vector<uint64_t> sizes) {
    std::vector<size_t> out;
    std::span<const uint64_t> rest(sizes);
    while (!rest.empty()) {
      size_t n = next_chunk_len(rest, knobs);
      out.push_back(n);
      rest = rest.subspan(n);
    }
    return out;
  };
  EXPECT_EQ(chunks(std::vector<uint64_t>(9, 100)), (std::vector<size_t>{8, 1}));
  EXPECT_EQ(chunks(std::vector<uint64_t>(200, 100)), (std::vector<size_t>{128, 64, 8}));
  // The byte budget stops the count at 12 rows: a chunk of 8, then the count starts again.
  std::vector<uint64_t> budget(20, 10485760 / 12);
  EXPECT_EQ(chunks(budget), (std::vector<size_t>{8, 8, 4}));
  // A row over the budget goes alone.
  EXPECT_EQ(chunks({20'000'000, 10, 10}), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(chunk_lengths(knobs), (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 64, 128}));
}

TEST(Dialect, FromServerInfo) {
  EXPECT_EQ(dialect_from_server_info("10.11.19-MariaDB-0+deb12u1"), Dialect::MariaDb);
  EXPECT_EQ(dialect_from_server_info("11.4.2-MariaDB"), Dialect::MariaDb);
  EXPECT_EQ(dialect_from_server_info("8.0.36"), Dialect::MySql);
  EXPECT_EQ(dialect_from_server_info("8.4.0-commercial"), Dialect::MySql);
  for (const char* old : {"5.7.44", "10.6.16-MariaDB", "garbage"}) {
    try {
      dialect_from_server_info(old);
      ADD_FAILURE() << old;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.chain(), std::string("unsupported MySQL server version ") + old);
    }
  }
  // MySQL's spellings stay; MariaDB gets its own.
  const std::string lease(v5::sql::lease_precondition(false));
  EXPECT_EQ(dialect_statement(Dialect::MySql, lease), lease);
  EXPECT_TRUE(dialect_statement(Dialect::MariaDb, lease).ends_with("id = 1 LOCK IN SHARE MODE"));
  const std::string init(v5::sql::init_sql(true));
  EXPECT_NE(init.find("utf8mb4_0900_bin"), std::string::npos);
  const std::string maria = dialect_statement(Dialect::MariaDb, init);
  EXPECT_EQ(maria.find("utf8mb4_0900_bin"), std::string::npos);
  EXPECT_NE(maria.find("COLLATE utf8mb4_nopad_bin NOT NULL"), std::string::npos);
}

TEST(Pool, ClusterNames) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"mysql://u:p@orders-proxy.db.internal:3306/", "orders"},
      {"mysql://u:p@orders/", "orders"},
      {"mysql://u:p@proxy-orders.db.internal/", "proxy-orders"},
      {"mysql://u:p@eu-1.quorva.dev/app", "app"},
      {"mysql://u:p@eu-1.quorva.dev//app", "app"},
      {"mysql:///app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = url::Url::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(derive_cluster_name(*url), c.want);
  }
}

TEST(Pool, Lifetimes) {
  using std::chrono::seconds;
  auto a = PoolLifetimes::from(seconds(5), seconds(90));
  EXPECT_EQ(a.check_interval, std::chrono::milliseconds(30'000));
  EXPECT_EQ(a.max_lifetime, seconds(5));
  EXPECT_EQ(a.spread, seconds(0));
  auto b = PoolLifetimes::from(seconds(600), seconds(90));
  EXPECT_EQ(b.check_interval, std::chrono::milliseconds(60'000));
  EXPECT_EQ(b.spread, seconds(60));
  EXPECT_EQ(b.inactive, seconds(90));
}

TEST(Pool, UrlParameters) {
  auto opts = ConnectOptions::from_url(
      *url::Url::parse("mysql://us%40r:p%3Aw@db.internal:3307/"
                       "x?require_ssl=true&verify_ca=false&stmt_cache_size=4"));
  EXPECT_EQ(opts.user, "us@r");
  EXPECT_EQ(opts.password, "p:w");
  EXPECT_EQ(opts.port, 3307u);
  EXPECT_TRUE(opts.require_ssl);
  EXPECT_FALSE(opts.verify_ca);
  EXPECT_EQ(opts.stmt_cache_size, 4u);
  try {
    ConnectOptions::from_url(*url::Url::parse("mysql://u:secret@h/?prefer_socket=true"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "unknown MySQL URL parameter prefer_socket");
  }
}

}  // namespace statement_text_test
}  // namespace
}  // namespace quorva::mysql
