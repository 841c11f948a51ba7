// The server binary on MySQL (`--db mysql-v5`, the MariaDB test server, TLS verified against its
// CA): an app pushed and a mutation run on one server are still there when a second server
// starts on the same database, storage and secret.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "local_backend/tests/backend_server.h"
#include "mysql/testing/test_server.h"

namespace quorva::local_backend {
namespace {
namespace server_mysql_test {

using testing::BackendOptions;
using testing::BackendServer;

json::Value fixture(const std::string& name) {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  const std::string path = std::string(root != nullptr ? root : ".") +
                           "/src/local_backend/tests/fixtures/push_app/" + name;
  const std::string text = testing::slurp(path);
  if (text.empty()) throw std::runtime_error("no fixture at " + path);
  return json::parse(text);
}

// POSTs a JSON body; the reply's status and body.
testing::Reply post(const BackendServer& server, const std::string& path, const std::string& body) {
  return testing::fetch(server.port(), "POST", path, {"Content-Type: application/json"}, body);
}

// The value of a successful function call, or the whole reply.
std::string call(const BackendServer& server, const std::string& kind, const std::string& path,
                 const std::string& args) {
  const testing::Reply r =
      post(server, "/api/" + kind, R"({"path":")" + path + R"(","args":)" + args + "}");
  if (r.status != 200) return r.body;
  const json::Value v = json::parse(r.body);
  const json::Value* status = v.find("status");
  if (status == nullptr || !status->is_string() || status->as_string() != "success") return r.body;
  return json::to_string(*v.find("value"));
}

TEST(ServerOnMysql, AMutationSurvivesARestart) {
  QUORVA_REQUIRE_MYSQL();
  // One deployment per database, named after the instance name; the server makes the tables,
  // not the database.
  mysql::testing::Admin admin;
  const std::string db(testing::kInstanceName);
  admin.exec("DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
  const std::string storage = std::filesystem::temp_directory_path() /
                              ("quorva-mysql-storage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(storage);

  BackendOptions options;
  options.db_spec = mysql::testing::server_url();
  options.args = {"--db", "mysql-v5"};
  options.env = {{"MYSQL_CA_FILE", mysql::testing::ca_file()}};
  options.storage_dir = storage;
  options.secret = testing::random_hex(32);
  {
    BackendServer first(options);
    json::Value push = fixture("push_config.json");
    push.as_object().set("adminKey", first.admin_key());
    const testing::Reply pushed = post(first, "/api/push_config", json::to_string(push));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(call(first, "mutation", "notes:add", R"({"author":"a","body":"kept"})").front(), '"');
    EXPECT_EQ(call(first, "query", "notes:all", "{}"), R"(["a: kept"])");
    first.interrupt();
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << first.log();
  }
  // The rows are in MySQL, not beside the server.
  EXPECT_NE(admin.scalar("SELECT COUNT(*) FROM `" + db + "`.documents"), "0");
  {
    BackendServer second(options);
    EXPECT_EQ(call(second, "query", "notes:all", "{}"), R"(["a: kept"])") << second.log();
    EXPECT_EQ(call(second, "mutation", "notes:add", R"({"author":"b","body":"later"})").front(),
              '"');
    EXPECT_EQ(call(second, "query", "notes:all", "{}"), R"(["a: kept","b: later"])");
  }
  admin.exec("DROP DATABASE IF EXISTS `" + db + "`");
  std::filesystem::remove_all(storage);
}

}  // namespace server_mysql_test
}  // namespace
}  // namespace quorva::local_backend
