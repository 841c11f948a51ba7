// Opening a MySQL store from a cluster URL for the three MySQL database kinds, against the
// MariaDB test server.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <cstdlib>

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "db_connection/db_connection.h"
#include "mysql/testing/test_server.h"
#include "sqlite/tests/fixture.h"

namespace quorva::db_connection {
namespace {
namespace connect_mysql_test {

namespace st = sqlite::testing;
using clusters::DbDriverTag;
using common::persistence::PersistenceVersion;

class ConnectMysql : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVA_REQUIRE_MYSQL();
    // The setting asks for TLS with verification: against the test server's CA.
    ::setenv("MYSQL_CA_FILE", mysql::testing::ca_file().c_str(), 1);
    const std::string url = mysql::testing::server_url();
    cluster_ = url.substr(0, url.rfind('/'));
    rt_ = runtime::ProdRuntime::make(mysql::testing::shared_executor());
  }
  void TearDown() override {
    for (const auto& db : dbs_) admin_.exec("DROP DATABASE IF EXISTS `" + db + "`");
    rt_.reset();
  }
  std::string database(std::string name) {
    admin_.exec("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "`");
    dbs_.push_back(name);
    return name;
  }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  common::persistence::PersistencePtr connect(DatabaseSetting s, runtime::ShutdownSignal signal) {
    return run(connect_persistence(std::move(s), rt_, std::move(signal)));
  }

  mysql::testing::Admin admin_;
  std::string cluster_;
  std::vector<std::string> dbs_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
};

TEST_F(ConnectMysql, SingleLayoutOpensTheInstancesDatabaseAndOpensItAgain) {
  const std::string pid = std::to_string(::getpid());
  const std::string db = database("dbconn_" + pid);
  DatabaseSetting setting{DbDriverTag::mysql(), cluster_, "dbconn-" + pid, true};
  auto [tx, rx] = runtime::oneshot<errors::Error>();
  log::CapturedLogs logs;
  auto first = connect(setting, runtime::ShutdownSignal(std::move(tx)));
  EXPECT_TRUE(logs.contains(log::Level::info, "Connected to MySQL database: " + db));
  EXPECT_TRUE(first->is_fresh());
  std::vector<common::persistence::DocumentLogEntry> docs{
      st::entry(st::ts(5), st::doc_id(1, 2), 7)};
  run(first->write(docs, {}, common::persistence::ConflictStrategy::Error));
  EXPECT_EQ(run(first->reader()->max_ts()), st::ts(5));
  EXPECT_EQ(admin_.scalar("SELECT COUNT(*) FROM `" + db + "`.documents"), "1");

  // A restarted server finds the data and takes the lease over.
  auto second = connect(setting, runtime::ShutdownSignal::empty());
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

TEST_F(ConnectMysql, MultitenantKinds) {
  const std::string db = database("dbconn_mt_" + std::to_string(::getpid()));
  DatabaseSetting one{DbDriverTag::mysql_multitenant(PersistenceVersion::V5), cluster_ + "/" + db,
                      "one", true};
  DatabaseSetting two = one;
  two.instance_name = "two";
  auto a = connect(one, runtime::ShutdownSignal::empty());
  auto b = connect(two, runtime::ShutdownSignal::empty());
  std::vector<common::persistence::DocumentLogEntry> docs{
      st::entry(st::ts(5), st::doc_id(1, 2), 7)};
  run(a->write(docs, {}, common::persistence::ConflictStrategy::Error));
  EXPECT_EQ(run(a->reader()->max_ts()), st::ts(5));
  EXPECT_FALSE(run(b->reader()->max_ts()).has_value());
  EXPECT_EQ(admin_.scalar("SELECT COUNT(*) FROM `" + db + "`.leases"), "2");

  DatabaseSetting v6 = one;
  v6.driver = DbDriverTag::mysql_multitenant(PersistenceVersion::V6);
  std::string error;
  try {
    connect(v6, runtime::ShutdownSignal::empty());
  } catch (const errors::Error& e) {
    error = e.chain();
  }
  EXPECT_EQ(error, "MySQL V6 persistence is not implemented");
}

}  // namespace connect_mysql_test
}  // namespace
}  // namespace quorva::db_connection
