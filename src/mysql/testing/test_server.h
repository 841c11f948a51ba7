#pragma once
// The MariaDB test server (started by the ctest fixture, scripts/test-mysql): its URL and CA
// file, administration over its socket, and a database of one's own on it for each test.
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "mysql/connection.h"
#include "mysql/v5/persistence.h"
#include "runtime/prod.h"

namespace quorva::mysql::testing {

// One executor for the whole test program, made on first use and stopped before the program's
// static objects go away. Programs that include this header but never use MySQL make none.
inline std::atomic<bool>& shared_executor_made() {
  static std::atomic<bool> made{false};
  return made;
}

inline std::shared_ptr<runtime::Executor> shared_executor() {
  static auto e = [] {
    shared_executor_made() = true;
    return runtime::init_executor();
  }();
  return e;
}

class ExecutorEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (shared_executor_made()) shared_executor()->shutdown();
  }
};

inline const auto* const kExecutorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExecutorEnvironment);

inline std::string state_file(const std::string& name) {
  const char* url_file = std::getenv("QUORVA_TEST_MYSQL_URL_FILE");
  if (!url_file) return {};
  return (std::filesystem::path(url_file).parent_path() / name).string();
}

inline std::string read_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// mysql://quorva:<password>@127.0.0.1:<port>/
inline std::string server_url() {
  const char* file = std::getenv("QUORVA_TEST_MYSQL_URL_FILE");
  return file ? read_line(file) : std::string();
}
inline std::string ca_file() { return state_file("ca.pem"); }

// An administrator's connection over the server's socket (root rights).
class Admin {
 public:
  Admin() {
    conn_ = mysql_init(nullptr);
    const std::string socket = read_line(state_file("admin_socket"));
    const std::string user = read_line(state_file("admin_user"));
    if (!mysql_real_connect(conn_, "localhost", user.c_str(), nullptr, nullptr, 0, socket.c_str(),
                            CLIENT_MULTI_STATEMENTS)) {
      ADD_FAILURE() << "admin connection: " << mysql_error(conn_);
    }
  }
  ~Admin() { mysql_close(conn_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Runs statements; fails the test on error.
  void exec(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_);
      return;
    }
    do {
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    } while (mysql_next_result(conn_) == 0);
  }
  // The first column of the first row, "<null>" for NULL, "<none>" without a row.
  std::string scalar(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_);
      return "<error>";
    }
    MYSQL_RES* r = mysql_store_result(conn_);
    if (!r) return "<none>";
    MYSQL_ROW row = mysql_fetch_row(r);
    std::string out = !row     ? "<none>"
                      : row[0] ? std::string(row[0], mysql_fetch_lengths(r)[0])
                               : "<null>";
    mysql_free_result(r);
    return out;
  }

 private:
  MYSQL* conn_;
};

#define QUORVA_REQUIRE_MYSQL()                                                \
  do {                                                                        \
    if (::quorva::mysql::testing::server_url().empty())                       \
      GTEST_FAIL() << "run through ctest: it starts the MariaDB test server"; \
  } while (0)

// A fresh database name on the test server.
inline std::string fresh_database(Admin& admin) {
  static std::atomic<int> counter{0};
  std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  admin.exec("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "`");
  return name;
}

// A test on a fresh database of its own, with a runtime and a pool (text protocol unless the
// test asks otherwise) on the test server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVA_REQUIRE_MYSQL();
    admin_ = std::make_unique<Admin>();
    db_ = fresh_database(*admin_);
    rt_ = runtime::ProdRuntime::make(shared_executor());
    pool_ = make_pool(false);
  }
  void TearDown() override {
    pool_.reset();
    rt_.reset();
    if (admin_ && !db_.empty()) admin_->exec("DROP DATABASE IF EXISTS `" + db_ + "`");
  }
  std::shared_ptr<QuorvaMySqlPool> make_pool(bool prepared, std::string url = {}) {
    if (url.empty()) url = server_url();
    return QuorvaMySqlPool::create(*url::Url::parse(url), prepared, true, rt_);
  }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  template <typename T>
  std::string error_of(runtime::Future<T> f) {
    try {
      run(std::move(f));
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "<no error>";
  }
  std::string scalar(const std::string& sql) { return admin_->scalar(sql); }
  void admin(const std::string& sql) { admin_->exec(sql); }
  // `db_`.table
  std::string table(std::string_view name) const { return "`" + db_ + "`." + std::string(name); }

  std::unique_ptr<Admin> admin_;
  std::string db_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<QuorvaMySqlPool> pool_;
};

}  // namespace quorva::mysql::testing
