// MYSQL_TIMEOUT_SECONDS=1 and MYSQL_MAX_CONNECTIONS=2 (set by ctest for this process): a statement
// behind an administrator's row lock times out and its connection is discarded; a third taker
// waits for a place and times out.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "mysql/testing/test_server.h"

namespace quorva::mysql {
namespace {

class TimeoutTest : public testing::ServerTest {};

TEST_F(TimeoutTest, AStatementBehindARowLockTimesOut) {
  log::CapturedLogs logs;
  admin("CREATE TABLE " + table("locked") + " (id INT PRIMARY KEY, v INT); INSERT INTO " +
        table("locked") + " VALUES (1, 0)");
  testing::Admin holder;
  holder.exec("START TRANSACTION; SELECT * FROM " + table("locked") + " WHERE id = 1 FOR UPDATE");
  auto conn = run(pool_->acquire("test", db_));
  auto before = run(conn.query_optional("SELECT CONNECTION_ID()", {}));
  std::string err = error_of(conn.exec_iter("UPDATE @db_name.locked SET v = 1 WHERE id = 1", {}));
  EXPECT_EQ(err, "Your request couldn't be completed. Try again later.: Database Timeout (MySQL)");
  EXPECT_TRUE(logs.contains(log::Level::warn, "Discarding connection after MySQL error: "));
  auto after = run(conn.query_optional("SELECT CONNECTION_ID()", {}));
  EXPECT_NE(i64_col(*after, 0), i64_col(*before, 0));
  holder.exec("ROLLBACK");

  // Two connections out: a third taker waits for a place, then times out.
  auto second = run(pool_->acquire("test", db_));
  EXPECT_EQ(error_of(pool_->acquire("test", db_)),
            "Your request couldn't be completed. Try again later.: Database Timeout (MySQL)");
}

}  // namespace
}  // namespace quorva::mysql
