// Time-outs, run with POSTGRES_TIMEOUT_SECONDS=1 and POSTGRES_MAX_CONNECTIONS=2.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/errors/database_errors.h"
#include "postgres/copy_writer.h"
#include "postgres/lease.h"
#include "postgres/pool.h"
#include "postgres/tests/pg_test_util.h"

namespace quorva::postgres {
namespace {

using runtime::Future;

constexpr const char* kTimeoutChain =
    "Your request couldn't be completed. Try again later.: Database Timeout (Postgres)";

// Built outside the co_await expression: g++ 12 mishandles braced lists inside one.
std::vector<Arg> one_arg(int64_t v) {
  std::vector<Arg> args;
  args.emplace_back(Param::ts(v));
  return args;
}

class PgTimeoutTest : public testing::DatabaseTest {
 protected:
  void prepare() override {
    admin("CREATE TABLE t (x INT8)");
    // A transaction of our own that holds a lock the pool's statements wait for.
    locker_ = PQconnectdb(testing::conninfo(config_).c_str());
    ASSERT_EQ(PQstatus(locker_), CONNECTION_OK);
  }
  void release() override {
    if (locker_) PQfinish(locker_);
  }
  void lock_table() {
    PQclear(PQexec(locker_, "BEGIN"));
    PGresult* r = PQexec(locker_, "LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
    PQclear(r);
  }
  void unlock_table() { PQclear(PQexec(locker_, "ROLLBACK")); }

  PGconn* locker_ = nullptr;
  SchemaName schema_ = SchemaName::make("public");
  PgInstanceName instance_ = PgInstanceName::make("");
};

TEST_F(PgTimeoutTest, StatementBlockedByALockTimesOutAndPoisons) {
  auto before = POISONED_CONNECTIONS->value().get();
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto stmt = co_await c.prepare_cached("SELECT count(*) FROM t");
    lock_table();
    bool timeout = false;
    std::string text;
    try {
      co_await c.query_raw(stmt, std::vector<Arg>());
    } catch (const errors::Error& e) {
      timeout = e.find<errors::DatabaseTimeoutError>() != nullptr;
      text = e.chain();
    }
    EXPECT_TRUE(timeout);
    EXPECT_EQ(text, kTimeoutChain);
    EXPECT_TRUE(c.poisoned());
  };
  run(body());
  unlock_table();
  EXPECT_EQ(pool_->idle_count(), 0u);
  EXPECT_EQ(POISONED_CONNECTIONS->value().get(), before + 1);
  // The pool keeps working afterwards.
  auto after = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto row = co_await c.query_opt("SELECT count(*) FROM t", std::vector<Arg>());
    EXPECT_EQ(row_i64(*row, 0), 0);
  };
  run(after());
}

TEST_F(PgTimeoutTest, GetConnectionTimesOutWhenAllPermitsAreTaken) {
  auto body = [&]() -> Future<void> {
    auto a = co_await pool_->get_connection("test", schema_, instance_);
    auto b = co_await pool_->get_connection("test", schema_, instance_);
    std::string text;
    try {
      co_await pool_->get_connection("test", schema_, instance_);
    } catch (const errors::Error& e) {
      text = e.chain();
    }
    EXPECT_EQ(text, kTimeoutChain);
  };
  run(body());
  // Both permits came back: two handles can be taken again.
  auto again = [&]() -> Future<void> {
    auto a = co_await pool_->get_connection("test", schema_, instance_);
    auto b = co_await pool_->get_connection("test", schema_, instance_);
  };
  run(again());
}

TEST_F(PgTimeoutTest, CommitThatTimesOutHasAnUnknownOutcome) {
  // A deferred constraint trigger makes COMMIT itself slow.
  testing::admin_exec(testing::conninfo(config_),
                      "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN PERFORM pg_sleep(3); RETURN NULL; END $$;"
                      "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON t "
                      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow()");
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto tx = co_await c.transaction();
    auto ins = co_await tx.prepare_cached("INSERT INTO t VALUES ($1)");
    co_await tx.execute_raw(ins, one_arg(1));
    std::string chain;
    bool timeout = false;
    try {
      co_await tx.commit();
    } catch (const errors::Error& e) {
      chain = e.chain();
      timeout = e.find<errors::DatabaseTimeoutError>() != nullptr;
    }
    EXPECT_TRUE(timeout);
    EXPECT_EQ(chain, "the outcome of the commit is unknown: " + std::string(kTimeoutChain));
    EXPECT_TRUE(c.poisoned());
  };
  run(body());
  EXPECT_EQ(pool_->idle_count(), 0u);
}

}  // namespace
}  // namespace quorva::postgres

namespace quorva::postgres {
namespace {

// The data side of a COPY has its own time-outs: a copy whose rows wait on another transaction
// does not hang its caller.
TEST_F(PgTimeoutTest, CopyWaitingOnTheServerTimesOut) {
  testing::admin_exec(testing::conninfo(config_), "CREATE TABLE u (x INT8 PRIMARY KEY)");
  PQclear(PQexec(locker_, "BEGIN"));
  PGresult* r = PQexec(locker_, "INSERT INTO u VALUES (1)");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
  PQclear(r);
  auto body = [&]() -> Future<void> {
    auto c = co_await pool_->get_connection("test", schema_, instance_);
    auto stmt = co_await c.prepare_cached("COPY @db_name.u (x) FROM STDIN BINARY");
    auto sink = co_await c.copy_in(stmt);
    BinaryCopyWriter w({oid::kInt8});
    std::vector<Param> row = {Param::ts(1)};
    w.write_row(row);
    w.finish();
    std::string data = w.take();
    std::string text;
    try {
      co_await sink.send(data);
      co_await sink.finish();  // the server waits for the other insert of key 1
    } catch (const errors::Error& e) {
      text = e.chain();
    }
    EXPECT_EQ(text, kTimeoutChain);
    EXPECT_TRUE(c.poisoned());
  };
  run(body());
  PQclear(PQexec(locker_, "ROLLBACK"));
}

// A writing transaction whose lease check waits on a lock times out, poisons its connection and
// commits nothing.
TEST_F(PgTimeoutTest, LeaseTransactionWaitingOnALockTimesOut) {
  testing::admin_exec(testing::conninfo(config_),
                      "CREATE TABLE leases (id BIGINT NOT NULL PRIMARY KEY, ts BIGINT NOT NULL); "
                      "INSERT INTO leases VALUES (1, 0); CREATE TABLE persistence_globals (key "
                      "TEXT NOT NULL, json_value BYTEA NOT NULL, CONSTRAINT "
                      "persistence_globals_pkey PRIMARY KEY (key))");
  auto [tx, rx] = runtime::oneshot<errors::Error>();
  auto lease =
      run(Lease::acquire(pool_, schema_, instance_, false, runtime::ShutdownSignal(std::move(tx))));
  PostgresWriter writer(lease, false);
  PQclear(PQexec(locker_, "BEGIN"));
  PGresult* r = PQexec(locker_, "LOCK TABLE leases IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
  PQclear(r);
  auto before = POISONED_CONNECTIONS->value().get();
  std::string text;
  try {
    run(writer.write_persistence_global(
        common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp, json::parse("7")));
  } catch (const errors::Error& e) {
    text = e.chain();
  }
  PQclear(PQexec(locker_, "ROLLBACK"));
  EXPECT_EQ(text, kTimeoutChain);
  EXPECT_EQ(POISONED_CONNECTIONS->value().get(), before + 1);
  EXPECT_FALSE(rx.try_recv().has_value());  // a time-out is not a lost lease
  // The next write goes through on a new connection.
  run(writer.write_persistence_global(
      common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp, json::parse("8")));
}

}  // namespace
}  // namespace quorva::postgres
