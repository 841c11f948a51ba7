// Opening a Postgres store from a cluster URL, against the real Postgres test cluster.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "db_connection/db_connection.h"
#include "postgres/tests/pg_test_util.h"
#include "sqlite/tests/fixture.h"

namespace quorva::db_connection {
namespace {
namespace connect_postgres_test {

TEST(ConnectPostgres, OpensTheInstancesDatabaseAndOpensItAgain) {
  const std::string url = postgres::testing::cluster_url();
  QUORVA_REQUIRE_POSTGRES(url);
  // The cluster URL names the maintenance database; the setting must not.
  const std::string cluster = url.substr(0, url.rfind('/'));
  const std::string instance = "dbconn-" + std::to_string(::getpid());
  const std::string db = "dbconn_" + std::to_string(::getpid());
  postgres::testing::admin_exec(url, "DROP DATABASE IF EXISTS " + db);
  postgres::testing::admin_exec(url, "CREATE DATABASE " + db);

  auto rt = runtime::ProdRuntime::make(postgres::testing::shared_executor());
  auto run = [&](auto f) { return rt->block_on("test", std::move(f)); };
  DatabaseSetting setting{clusters::DbDriverTag::postgres(), cluster, instance, false};
  auto [tx, rx] = runtime::oneshot<errors::Error>();

  log::CapturedLogs logs;
  auto first = run(connect_persistence(setting, rt, runtime::ShutdownSignal(std::move(tx))));
  EXPECT_TRUE(logs.contains(log::Level::info, "Connected to Postgres database: " + instance));
  EXPECT_TRUE(first->is_fresh());

  namespace st = sqlite::testing;
  std::vector<common::persistence::DocumentLogEntry> docs{
      st::entry(st::ts(5), st::doc_id(1, 2), 7)};
  run(first->write(docs, {}, common::persistence::ConflictStrategy::Error));
  EXPECT_EQ(run(first->reader()->max_ts()), st::ts(5));

  // A second opening (a restarted server) finds the data and takes the lease over.
  auto second = run(connect_persistence(setting, rt, runtime::ShutdownSignal::empty()));
  EXPECT_FALSE(second->is_fresh());
  std::string error;
  try {
    run(first->write(docs, {}, common::persistence::ConflictStrategy::Overwrite));
  } catch (const errors::Error& e) {
    error = e.chain();
  }
  EXPECT_EQ(error, errors::lease_lost_error().chain());
  EXPECT_TRUE(rx.try_recv().has_value());
  run(second->write(docs, {}, common::persistence::ConflictStrategy::Overwrite));
}

}  // namespace connect_postgres_test
}  // namespace
}  // namespace quorva::db_connection
