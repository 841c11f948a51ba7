// Connections on the MariaDB test server: retries after a killed connection, the classification
// of proxy errors raised with SIGNAL, a read-only server, TLS set-ups, and the metrics.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "metrics/reporting.h"
#include "mysql/testing/test_server.h"

namespace quorva::mysql {
namespace {
namespace connection_test {

class ConnectionTest : public testing::ServerTest {
 protected:
  // The server-side id of the connection's session.
  int64_t session_id(MySqlConnection& c) {
    auto row = run(c.query_optional("SELECT CONNECTION_ID()", {}));
    return i64_col(*row, 0);
  }
  // A procedure in the test's database that raises `message` as error 1105.
  void signal_procedure(const std::string& name, const std::string& message) {
    admin("CREATE PROCEDURE " + table(name) +
          "() SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1105, "
          "MESSAGE_TEXT = '" +
          message + "'");
  }
};

TEST_F(ConnectionTest, AKilledConnectionIsReplacedAndTheReadRetried) {
  log::CapturedLogs logs;
  auto conn = run(pool_->acquire("test", db_));
  const int64_t first = session_id(conn);
  admin("KILL CONNECTION " + std::to_string(first));
  auto row = run(conn.query_optional("SELECT 41 + 1", {}));
  ASSERT_TRUE(row);
  EXPECT_EQ(i64_col(*row, 0), 42);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Retrying after MySQL error: "));
  EXPECT_NE(session_id(conn), first);

  // A write is never run again: it fails, and the connection is replaced.
  const int64_t second = session_id(conn);
  admin("KILL CONNECTION " + std::to_string(second));
  std::string err = error_of(conn.exec_iter("DO 1", {}));
  EXPECT_TRUE(err.starts_with("Your request couldn't be completed. Try again later.: ")) << err;
  EXPECT_TRUE(logs.contains(log::Level::warn, "Discarding connection after MySQL error: "));
  EXPECT_NE(session_id(conn), second);
}

TEST_F(ConnectionTest, ProxyErrorsDiscardTheConnectionOthersKeepIt) {
  log::CapturedLogs logs;
  signal_procedure("timed_out", "vttablet: connection timed out");
  signal_procedure("other", "something else");
  auto conn = run(pool_->acquire("test", db_));
  const int64_t id = session_id(conn);
  std::string err = error_of(conn.query_optional("CALL @db_name.timed_out()", {}));
  EXPECT_EQ(err,
            "Your request couldn't be completed. Try again later.: ERROR 1105 (HY000): "
            "vttablet: connection timed out");
  EXPECT_TRUE(logs.contains(log::Level::warn, "Retrying after MySQL error: "));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Discarding connection after MySQL error: "));
  EXPECT_NE(session_id(conn), id);

  logs.clear();
  const int64_t kept = session_id(conn);
  EXPECT_EQ(error_of(conn.query_optional("CALL @db_name.other()", {})),
            "ERROR 1105 (HY000): something else");
  EXPECT_FALSE(logs.contains(log::Level::warn, "MySQL error"));
  EXPECT_EQ(session_id(conn), kept);
}

TEST_F(ConnectionTest, AReadOnlyServerIsRefusedAtEveryConnection) {
  admin("SET GLOBAL read_only = 1");
  auto fresh = make_pool(false);
  std::string err = error_of(fresh->acquire("test", db_));
  admin("SET GLOBAL read_only = 0");
  EXPECT_NE(err.find("Connected to a read-only database"), std::string::npos) << err;
  EXPECT_EQ(error_of(fresh->acquire("test", db_)), "<no error>");
}

TEST_F(ConnectionTest, Tls) {
  const std::string url = testing::server_url();
  auto tls_cipher = [&](std::shared_ptr<QuorvaMySqlPool> pool) {
    auto conn = run(pool->acquire("test", db_));
    auto row = run(conn.query_optional("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}));
    return row ? bytes_col(*row, 1) : std::string();
  };
  ::setenv("MYSQL_CA_FILE", testing::ca_file().c_str(), 1);
  EXPECT_NE(tls_cipher(make_pool(false)), "");
  // A wrong CA: the server's certificate does not verify (client error 2026).
  const std::string wrong = ::testing::TempDir() + "/wrong-ca.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=wrong "
                         "-keyout /dev/null -out " +
                         wrong + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ::setenv("MYSQL_CA_FILE", wrong.c_str(), 1);
  std::string err = error_of(make_pool(false)->acquire("test", db_));
  EXPECT_NE(err.find("TLS"), std::string::npos) << err;
  // require_ssl=false: the file is neither used nor checked.
  ::setenv("MYSQL_CA_FILE", "/nonexistent/ca.pem", 1);
  EXPECT_EQ(tls_cipher(make_pool(false, url + "?require_ssl=false")), "");
  try {
    make_pool(false);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "MYSQL_CA_FILE does not exist: /nonexistent/ca.pem");
  }
  ::setenv("MYSQL_CA_FILE", "", 1);
  EXPECT_EQ(tls_cipher(make_pool(false)), "");
  ::unsetenv("MYSQL_CA_FILE");
}

TEST_F(ConnectionTest, MetricsByNameAndLabel) {
  {
    auto conn = run(pool_->acquire("metrics_probe", db_));
    run(conn.query_rows("SELECT 1, 'ab' UNION ALL SELECT 2, 'cde'", {}, 2));
    run(conn.exec_iter("DO 1", {}));
    run([](MySqlConnection& c) -> runtime::Future<int> {
      MySqlTransaction tx = co_await c.transaction();
      co_await tx.commit();
      co_return 0;
    }(conn));
  }
  const std::string text = metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string cluster = derive_cluster_name(*url::Url::parse(testing::server_url()));
  auto has = [&](const std::string& line) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  };
  // Label sets are written in name order.
  const std::string labels = "{cluster_name=\"" + cluster + "\",name=\"metrics_probe\"}";
  has("mysql_query_total" + labels + " 1");
  has("mysql_execute_total" + labels + " 1");
  has("mysql_query_result_total" + labels + " 2");
  has("mysql_query_result_bytes" + labels + " 5");
  has("mysql_transaction_total" + labels + " 1");
  has("mysql_begin_transaction_seconds Time to get a connection\n");
  has("mysql_begin_transaction_seconds_count{cluster_name=\"" + cluster +
      "\",status=\"success\"} 1");
  has("mysql_get_connection_seconds_count{cluster_name=\"" + cluster + "\",status=\"success\"}");
  has("mysql_pool_max_connections{cluster_name=\"" + cluster + "\"} ");
}

TEST_F(ConnectionTest, StatementsOnBothProtocols) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto pool = make_pool(prepared);
    auto conn = run(pool->acquire("test", db_));
    run(conn.execute_many("CREATE TABLE @db_name.p" + std::to_string(prepared) +
                          " (a BIGINT, b LONGBLOB, c BIGINT UNSIGNED); DO 1"));
    const std::string t = "@db_name.p" + std::to_string(prepared);
    EXPECT_EQ(run(conn.exec_iter("INSERT INTO " + t + " VALUES (?, ?, ?), (?, ?, ?)",
                                 {int64_t{-5}, bytes_value(std::string("\0\xff", 2)), uint64_t{7},
                                  Null{}, Null{}, Null{}})),
              2u);
    auto rows = run(conn.query_rows("SELECT a, b, c FROM " + t + " ORDER BY a DESC", {}, 2));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(i64_col(rows[0], 0), -5);
    EXPECT_EQ(bytes_col(rows[0], 1), std::string("\0\xff", 2));
    EXPECT_EQ(maybe_u64_col(rows[0], 2), 7u);
    EXPECT_FALSE(maybe_bytes_col(rows[1], 1));
    // No affected-row figure: 0. A syntax error is returned and the connection kept.
    EXPECT_EQ(run(conn.exec_iter("SELECT 1", {})), 0u);
    EXPECT_NE(error_of(conn.exec_iter("SELEKT 1", {})).find("ERROR 1064"), std::string::npos);
    EXPECT_EQ(run(conn.query_optional("SELECT 1", {})).has_value(), true);
    // An error met while draining a multi-statement batch is its error.
    EXPECT_NE(error_of(conn.execute_many("DO 1; SELEKT 2")).find("ERROR 1064"), std::string::npos);
    EXPECT_TRUE(run(conn.query_optional("SELECT 1", {})).has_value());
  }
}

}  // namespace connection_test
}  // namespace
}  // namespace quorva::mysql
