// The pool, connections and statements against the real Postgres test cluster.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/error/testing.h"
#include "metrics/reporting.h"
#include "postgres/copy_writer.h"
#include "postgres/pool.h"
#include "postgres/tests/pg_test_util.h"

namespace quorva::postgres {
namespace {
namespace connection_test {

using runtime::Future;

// Built outside the co_await expression: g++ 12 mishandles braced lists inside one.
std::vector<Arg> one_arg(int64_t v) {
  std::vector<Arg> args;
  args.emplace_back(Param::ts(v));
  return args;
}
using testing::admin_exec;
using testing::conninfo;

class PgTest : public testing::DatabaseTest {
 protected:
  SchemaName schema_ = SchemaName::make("public");
  PgInstanceName instance_ = PgInstanceName::make("");
};

Future<void> take_connection(QuorvaPgPool& pool, const SchemaName& schema,
                             const PgInstanceName& instance) {
  auto c = co_await pool.get_connection("test", schema, instance);
}

Future<int64_t> backend_pid(PostgresConnection& c) {
  auto row = co_await c.query_opt("SELECT pg_backend_pid()::INT8", std::vector<Arg>());
  co_return row_i64(*row, 0);
}

TEST_F(PgTest, ParametersRoundTripInBinary) {
  auto body = [this]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto stmt = co_await c.prepare_cached(
        "SELECT $1::INT8, $2::BYTEA, $3::BOOLEAN, $4::TEXT, $5::BYTEA, "
        "array_length($6::BYTEA[], 1)::INT8, ($6::BYTEA[])[2] IS NULL");
    std::vector<Arg> args = {
        Param::ts(int64_t{-5}),
        Param::bytes({0, 1, 255}),
        Param::deleted(true),
        Param::text("hé"),
        Param::none(),
        std::vector<Param>{Param::bytes({1}), Param::none(), Param::bytes({})}};
    auto rows = co_await c.query_raw(stmt, std::move(args));
    auto row = co_await rows.next();
    EXPECT_FALSE((co_await rows.next()).has_value());
    EXPECT_EQ(row_i64(*row, 0), -5);
    EXPECT_EQ(row_bytes(*row, 1), std::string("\0\1\xff", 3));
    EXPECT_TRUE(row_bool(*row, 2));
    EXPECT_EQ(row_bytes(*row, 3), "hé");
    EXPECT_FALSE(row_opt_bytes(*row, 4).has_value());
    EXPECT_EQ(row_i64(*row, 5), 3);
    EXPECT_TRUE(row_bool(*row, 6));
    // A parameter of a type outside the accepted set is refused before anything is sent, and the
    // connection stays usable.
    auto int4 = co_await c.prepare_cached("SELECT $1::INT4");
    std::string err;
    try {
      co_await c.query_raw(int4, one_arg(1));
    } catch (const errors::Error& e) {
      err = e.display();
    }
    EXPECT_EQ(err, "error serializing parameter 0: cannot bind Ts(1) to a parameter of type 23");
    EXPECT_FALSE(c.poisoned());
    EXPECT_EQ(co_await backend_pid(c), co_await backend_pid(c));
  };
  run(body());
}

TEST_F(PgTest, StatementCacheAndSubstitution) {
  admin("CREATE SCHEMA \"my schema\"; CREATE TABLE \"my schema\".t (x INT8)");
  auto schema = SchemaName::make("my schema");
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema, instance_);
    auto a = co_await c.prepare_cached("SELECT count(*) FROM @db_name.t");
    auto b = co_await c.prepare_cached("SELECT count(*) FROM @db_name.t");
    EXPECT_EQ(a.get(), b.get());  // one prepare
    EXPECT_EQ(c.conn().statement_cache.size(), 1u);
    auto rows = co_await c.query_raw(a, std::vector<Arg>());
    auto row = co_await rows.next();
    EXPECT_EQ(row_i64(*row, 0), 0);
    EXPECT_FALSE((co_await rows.next()).has_value());
  };
  run(body());
}

TEST_F(PgTest, SqlErrorsLeaveTheConnectionReusable) {
  admin("CREATE TABLE t (id INT8 PRIMARY KEY)");
  int64_t pid = 0;
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    pid = co_await backend_pid(c);
    auto tx = co_await c.transaction();
    auto ins = co_await tx.prepare_cached("INSERT INTO t VALUES ($1)");
    EXPECT_EQ(co_await tx.execute_raw(ins, one_arg(1)), 1u);
    std::string sqlstate;
    try {
      co_await tx.execute_raw(ins, one_arg(1));
    } catch (const errors::Error& e) {
      if (auto* pg = e.find<PgError>()) sqlstate = pg->sqlstate();
    }
    EXPECT_EQ(sqlstate, "23505");
    EXPECT_FALSE(c.poisoned());
    // Dropped without commit: rolled back before the connection is used again.
  };
  run(body());
  EXPECT_EQ(pool_->idle_count(), 0u);  // it was left inside a transaction block
  auto check = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto row = co_await c.query_opt("SELECT count(*) FROM t", std::vector<Arg>());
    EXPECT_EQ(row_i64(*row, 0), 0);
    auto tx = co_await c.transaction();
    auto ins = co_await tx.prepare_cached("INSERT INTO t VALUES ($1)");
    co_await tx.execute_raw(ins, one_arg(2));
    co_await tx.commit();
  };
  run(check());
  EXPECT_EQ(pool_->idle_count(), 1u);
  auto again = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto row = co_await c.query_opt("SELECT count(*) FROM t", std::vector<Arg>());
    EXPECT_EQ(row_i64(*row, 0), 1);
  };
  run(again());
}

TEST_F(PgTest, ReuseIsLastInFirstOut) {
  auto body = [&]() -> Future<void> {
    int64_t first_pid = 0, second_pid = 0;
    {
      auto a = co_await pool_->get_connection("test", schema_, instance_);
      auto b = co_await pool_->get_connection("test", schema_, instance_);
      first_pid = co_await backend_pid(a);
      second_pid = co_await backend_pid(b);
      EXPECT_NE(first_pid, second_pid);
      {
        auto moved = std::move(a);  // released in this order: a, then b
      }
    }
    EXPECT_EQ(pool_->idle_count(), 2u);
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    EXPECT_EQ(co_await backend_pid(c), second_pid);
  };
  run(body());
}

TEST_F(PgTest, TerminatedBackendIsRetriedOnceOnANewConnection) {
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    int64_t pid = co_await backend_pid(c);
    admin("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    int attempts = 0;
    int64_t result =
        co_await c.with_retry<int64_t>([&](PostgresConnection& conn) -> Future<int64_t> {
          ++attempts;
          auto stmt = co_await conn.prepare_cached("SELECT pg_backend_pid()::INT8");
          auto rows = co_await conn.query_raw(stmt, std::vector<Arg>());
          auto row = co_await rows.next();
          EXPECT_FALSE((co_await rows.next()).has_value());
          co_return row_i64(*row, 0);
        });
    EXPECT_EQ(attempts, 2);
    EXPECT_NE(result, pid);
    EXPECT_FALSE(c.poisoned());

    // An SQL error is not retried.
    attempts = 0;
    std::string err = "<no error>";
    try {
      co_await c.with_retry<void>([&](PostgresConnection& conn) -> Future<void> {
        ++attempts;
        co_await conn.batch_execute("SELECT * FROM no_such_table");
      });
    } catch (const errors::Error& e) {
      err = e.display();
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_NE(err.find("no_such_table"), std::string::npos) << err;

    // A connection that breaks again on the retry gives up after the second attempt.
    attempts = 0;
    err = "<no error>";
    try {
      co_await c.with_retry<void>([&](PostgresConnection& conn) -> Future<void> {
        ++attempts;
        co_await conn.batch_execute("SELECT pg_terminate_backend(pg_backend_pid())");
      });
    } catch (const errors::Error& e) {
      err = e.display();
    }
    EXPECT_EQ(attempts, 2);
    EXPECT_NE(err, "<no error>");
    EXPECT_TRUE(c.poisoned());
  };
  auto before = POISONED_CONNECTIONS->value().get();
  run(body());
  EXPECT_EQ(POISONED_CONNECTIONS->value().get(), before + 1);
  EXPECT_EQ(pool_->idle_count(), 0u);
}

TEST_F(PgTest, ClosedIdleConnectionsAreSkippedAtCheckout) {
  auto body = [&]() -> Future<void> {
    int64_t pid = 0;
    {
      auto c = co_await pool_->get_connection("test", schema_, instance_);
      pid = co_await backend_pid(c);
    }
    EXPECT_EQ(pool_->idle_count(), 1u);
    admin("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    admin("SELECT pg_sleep(0.2)");
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    EXPECT_NE(co_await backend_pid(c), pid);
    EXPECT_FALSE(c.poisoned());
  };
  run(body());
}

TEST_F(PgTest, AbandonedRowStreams) {
  auto before = POISONED_CONNECTIONS->value().get();
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto stmt = co_await c.prepare_cached("SELECT g::INT8 FROM generate_series(1, 100000) g");
    {
      auto rows = co_await c.query_raw(stmt, std::vector<Arg>());
      EXPECT_EQ(row_i64(*co_await rows.next(), 0), 1);
    }
    // The rest of those rows are still on their way: the next statement on this handle must not
    // take them for its own.
    auto row = co_await c.query_opt("SELECT 42::INT8", std::vector<Arg>());
    EXPECT_EQ(row_i64(*row, 0), 42);
    EXPECT_FALSE(c.poisoned());
    // A handle released with a query in flight does not go back to the pool.
    auto rows = co_await c.query_raw(stmt, std::vector<Arg>());
    EXPECT_TRUE((co_await rows.next()).has_value());
  };
  run(body());
  EXPECT_EQ(pool_->idle_count(), 0u);
  EXPECT_EQ(POISONED_CONNECTIONS->value().get(), before + 1);
}

TEST_F(PgTest, MetricsCountQueriesAndRowsPerName) {
  metrics::MetricLabel name("name", "metrics_probe");
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("metrics_probe", schema_, instance_);
    auto stmt = co_await c.prepare_cached("SELECT 7::INT8, ''::BYTEA, NULL::BYTEA");
    auto rows = co_await c.query_raw(stmt, std::vector<Arg>());
    while (co_await rows.next()) {
    }
  };
  run(body());
  EXPECT_EQ(QUERY_TOTAL->with_label_values({"metrics_probe"})->value.get(), 1u);
  EXPECT_EQ(QUERY_RESULT_TOTAL->with_label_values({"metrics_probe"})->value.get(), 1u);
  EXPECT_EQ(QUERY_RESULT_BYTES->with_label_values({"metrics_probe"})->value.get(), 8u);
}

TEST_F(PgTest, ConnectFailureIsTheDriverError) {
  PgConfig bad = config_;
  bad.set("password", "wrong");
  auto pool = QuorvaPgPool::make(rt_, bad);
  std::string err;
  try {
    run(take_connection(*pool, schema_, instance_));
  } catch (const errors::Error& e) {
    err = e.display();
  }
  EXPECT_NE(err.find("password authentication failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong"), std::string::npos) << err;
}

}  // namespace connection_test
}  // namespace
}  // namespace quorva::postgres

namespace quorva::postgres {
namespace {
namespace connection_test {

std::vector<PipelinedStatement> numbered(const Statement& stmt, int n) {
  std::vector<PipelinedStatement> out;
  for (int i = 1; i <= n; ++i) out.push_back(PipelinedStatement{stmt, one_arg(i), {}});
  return out;
}

TEST_F(PgTest, PipelinedStatementsAnswerInOrder) {
  admin("CREATE TABLE t (id INT8 PRIMARY KEY)");
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    // The first statement is the slowest: answers still come back in the order sent.
    auto echo = co_await c.prepare_cached(
        "SELECT $1::INT8 FROM (SELECT pg_sleep(CASE WHEN $1::INT8 = 1 THEN "
        "0.2 ELSE 0 END)) s");
    for (size_t depth : {size_t{1}, size_t{2}, size_t{16}}) {
      auto pipeline = c.pipeline(numbered(echo, 5), depth);
      for (int i = 1; i <= 5; ++i) {
        auto answer = co_await pipeline.next();
        EXPECT_EQ(row_i64(answer->rows.at(0), 0), i) << "depth " << depth;
      }
      EXPECT_FALSE((co_await pipeline.next()).has_value());
    }
    // A failing statement fails alone; a text statement without parameters goes as it is.
    auto ins = co_await c.prepare_cached("INSERT INTO t VALUES ($1)");
    std::vector<PipelinedStatement> statements;
    statements.push_back(PipelinedStatement{ins, one_arg(1), {}});
    statements.push_back(PipelinedStatement{ins, one_arg(1), {}});
    statements.push_back(PipelinedStatement{nullptr, {}, "SELECT count(*)::INT8 FROM t"});
    auto pipeline = c.pipeline(std::move(statements), 16);
    EXPECT_EQ((co_await pipeline.next())->affected, 1u);
    std::string sqlstate;
    try {
      co_await pipeline.next();
    } catch (const errors::Error& e) {
      if (auto* pg = e.find<PgError>()) sqlstate = pg->sqlstate();
    }
    EXPECT_EQ(sqlstate, "23505");
    // The rest of the failed statement's burst is skipped; the next burst runs.
    std::string skipped;
    try {
      co_await pipeline.next();
    } catch (const errors::Error& e) {
      skipped = e.display();
    }
    EXPECT_EQ(skipped, "statement skipped: an earlier statement failed");
    EXPECT_FALSE((co_await pipeline.next()).has_value());
    EXPECT_FALSE(c.poisoned());
    // Outside a transaction block a burst is also one implicit transaction: its first insert
    // was undone with it. With one statement per burst, each stands alone.
    std::vector<PipelinedStatement> three;
    three.push_back(PipelinedStatement{ins, one_arg(1), {}});
    three.push_back(PipelinedStatement{ins, one_arg(1), {}});
    three.push_back(PipelinedStatement{nullptr, {}, "SELECT count(*)::INT8 FROM t"});
    auto windowed = c.pipeline(std::move(three), 1);
    EXPECT_EQ((co_await windowed.next())->affected, 1u);
    bool failed = false;
    try {
      co_await windowed.next();
    } catch (const errors::Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(row_i64((co_await windowed.next())->rows.at(0), 0), 1);
    EXPECT_FALSE((co_await windowed.next()).has_value());

    // Abandoned after one answer: the next statement on the handle gets its own answer.
    {
      auto abandoned = c.pipeline(numbered(echo, 4), 16);
      EXPECT_EQ(row_i64((co_await abandoned.next())->rows.at(0), 0), 1);
    }
    auto row = co_await c.query_opt("SELECT 42::INT8", std::vector<Arg>());
    EXPECT_EQ(row_i64(*row, 0), 42);
  };
  run(body());
  EXPECT_EQ(pool_->idle_count(), 1u);
}

// A statement read row by row and then a pipeline on the same handle: the pipeline's answers
// are whole, whatever mode the handle's last statement was read in.
TEST_F(PgTest, PipelineAfterRowByRowStatementAnswersItsRows) {
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto echo = co_await c.prepare_cached("SELECT $1::INT8 FROM generate_series(1, 3)");
    for (int round = 0; round < 3; ++round) {
      auto rows = co_await c.query_raw(echo, one_arg(7));
      int read = 0;
      while (auto row = co_await rows.next()) {
        EXPECT_EQ(row_i64(*row, 0), 7);
        ++read;
      }
      EXPECT_EQ(read, 3);
      auto pipeline = c.pipeline(numbered(echo, 2), 16);
      for (int i = 1; i <= 2; ++i) {
        auto answer = co_await pipeline.next();
        EXPECT_EQ(answer->rows.size(), 3u) << "statement " << i;
        if (answer->rows.size() == 3) {
          EXPECT_EQ(row_i64(answer->rows.at(2), 0), i);
        }
      }
      EXPECT_FALSE((co_await pipeline.next()).has_value());
    }
  };
  run(body());
  EXPECT_EQ(pool_->idle_count(), 1u);
}

TEST_F(PgTest, CopyInStoresRowsOnlyWhenFinished) {
  admin("CREATE TABLE t (id INT8, b BYTEA)");
  auto count = [&]() -> Future<int64_t> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto row = co_await c.query_opt("SELECT count(*)::INT8 FROM t", std::vector<Arg>());
    co_return row_i64(*row, 0);
  };
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto copy = co_await c.prepare_cached("COPY @db_name.t (id, b) FROM STDIN BINARY");
    {
      auto sink = co_await c.copy_in(copy);
      BinaryCopyWriter w({oid::kInt8, oid::kBytea});
      for (int64_t i = 0; i < 3; ++i) {
        std::vector<Param> row = {Param::ts(i), i == 1 ? Param::none() : Param::bytes({1, 2})};
        w.write_row(row);
      }
      w.finish();
      co_await sink.send(w.take());
      EXPECT_EQ(co_await sink.finish(), 3u);
    }
    {
      // Dropped before its end: the handle's next statement fails the copy first.
      auto sink = co_await c.copy_in(copy);
      BinaryCopyWriter w({oid::kInt8, oid::kBytea});
      std::vector<Param> row = {Param::ts(9), Param::bytes({})};
      w.write_row(row);
      co_await sink.send(w.take());
    }
    auto row = co_await c.query_opt("SELECT count(*)::INT8 FROM t", std::vector<Arg>());
    EXPECT_EQ(row_i64(*row, 0), 3);
    // Data the server refuses ends the copy with the server's error; the handle stays usable.
    std::string err;
    try {
      auto sink = co_await c.copy_in(copy);
      co_await sink.send("not the binary COPY header");
      co_await sink.finish();
    } catch (const errors::Error& e) {
      err = e.display();
    }
    EXPECT_NE(err.find("COPY file signature not recognized"), std::string::npos) << err;
    EXPECT_FALSE(c.poisoned());
  };
  run(body());
  EXPECT_EQ(run(count()), 3);
  EXPECT_EQ(pool_->idle_count(), 1u);
}

}  // namespace connection_test
}  // namespace
}  // namespace quorva::postgres
