#pragma once
// The Postgres test cluster (started by the ctest fixture, scripts/test-postgres): its URL, and a
// database of one's own in it for each test.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "postgres/client.h"
#include "postgres/pool.h"
#include "runtime/prod.h"

namespace quorva::postgres::testing {

// One executor for the whole test program, stopped (its workers joined) before the program's
// static objects go away: a task still finishing its cancellation at exit (a pool's idle worker)
// must not run while they are destroyed.
inline std::shared_ptr<runtime::Executor> shared_executor() {
  static auto e = runtime::init_executor();
  return e;
}

class ExecutorEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { shared_executor()->shutdown(); }
};

inline const auto* const kExecutorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExecutorEnvironment);

inline std::string cluster_url() {
  const char* file = std::getenv("QUORVA_TEST_POSTGRES_URL_FILE");
  if (!file) return {};
  std::ifstream f(file);
  std::string url;
  std::getline(f, url);
  return url;
}

// Runs one statement synchronously (test set-up only); fails the test on error.
inline void admin_exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

// A fresh database; the settings to reach it.
inline PgConfig fresh_database(const std::string& url) {
  static std::atomic<int> counter{0};
  std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  admin_exec(url, "DROP DATABASE IF EXISTS " + name);
  admin_exec(url, "CREATE DATABASE " + name);
  PgConfig config = PgConfig::parse(url);
  config.set("dbname", name);
  return config;
}

inline std::string conninfo(const PgConfig& config) {
  std::string out;
  for (const auto& [k, v] : config.options) {
    std::string esc;
    for (char c : v) {
      if (c == '\'' || c == '\\') esc.push_back('\\');
      esc.push_back(c);
    }
    out += k + "='" + esc + "' ";
  }
  return out;
}

#define QUORVA_REQUIRE_POSTGRES(url)                                                        \
  do {                                                                                      \
    if ((url).empty()) GTEST_FAIL() << "run through ctest: it starts the Postgres cluster"; \
  } while (0)

// A test on a fresh database of its own in the test cluster, with a runtime and a pool on it.
// `prepare` runs on the new database before the pool opens; `release` before the pool closes.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = cluster_url();
    QUORVA_REQUIRE_POSTGRES(url_);
    config_ = fresh_database(url_);
    prepare();
    if (HasFatalFailure()) return;
    rt_ = runtime::ProdRuntime::make(shared_executor());
    pool_ = QuorvaPgPool::make(rt_, config_);
  }
  void TearDown() override {
    release();
    pool_.reset();
    rt_.reset();
  }
  virtual void prepare() {}
  virtual void release() {}

  static std::shared_ptr<runtime::Executor> exec() { return shared_executor(); }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  // The error chain the operation fails with, or "<no error>".
  template <typename T>
  std::string error_of(runtime::Future<T> f) {
    try {
      run(std::move(f));
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "<no error>";
  }
  // Runs SQL on the test's database outside the pool.
  void admin(const std::string& sql) { admin_exec(conninfo(config_), sql); }
  // The one value a query outside the pool returns, or "<none>".
  std::string scalar(const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo(config_).c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string out =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "<none>";
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::string url_;
  PgConfig config_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<QuorvaPgPool> pool_;
};

}  // namespace quorva::postgres::testing
