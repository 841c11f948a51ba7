#pragma once
// Tests that run the database in more than one process: a store on any driver (a SQLite file, or
// a database of its own in the Postgres test cluster or on the MariaDB test server) named by a
// text that a child process
// receives in its environment, a whole `Database` opened on it with the production runtime, and
// the child itself: this test program started again with a test filter, reporting to its parent
// over a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "database/database.h"
#include "database/tests/database_test_util.h"
// MySQL stores only where the test links the MySQL driver (its tests and the database's).
#ifdef QUORVA_LINKS_MYSQL
#include "mysql/testing/test_server.h"
#include "mysql/v5/persistence.h"
#endif
#include "postgres/postgres_persistence.h"
#include "postgres/tests/pg_test_util.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"

extern char** environ;

namespace quorva::database::testing {

enum class Driver { Sqlite, Postgres, Mysql };

inline std::string driver_name(Driver d) {
  return d == Driver::Sqlite ? "sqlite" : d == Driver::Postgres ? "postgres" : "mysql";
}
inline void PrintTo(Driver d, std::ostream* os) { *os << driver_name(d); }

// Where a store lives: a SQLite file's path, the connection settings of a Postgres database
// (which hold the cluster's password: never printed), or the name of a database on the MariaDB
// test server.
struct StoreLocation {
  Driver driver = Driver::Sqlite;
  std::string target;

  std::string encode() const { return driver_name(driver) + ":" + target; }
  static StoreLocation decode(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) throw errors::Error("malformed store location");
    const std::string driver = text.substr(0, colon);
    for (Driver d : {Driver::Sqlite, Driver::Postgres, Driver::Mysql}) {
      if (driver == driver_name(d)) return StoreLocation{d, text.substr(colon + 1)};
    }
    throw errors::Error("unknown store driver");
  }
};

// A new, empty store: a file in `dir`, or a fresh database in the test cluster (failing the test
// when the program does not run under ctest, which starts the cluster).
inline StoreLocation new_store(Driver driver, const TempDir& dir) {
  if (driver == Driver::Sqlite) return StoreLocation{driver, dir.path() + "/db.sqlite3"};
  if (driver == Driver::Mysql) {
#ifdef QUORVA_LINKS_MYSQL
    if (mysql::testing::server_url().empty()) {
      throw errors::Error("run through ctest: it starts the MariaDB test server");
    }
    mysql::testing::Admin admin;
    return StoreLocation{driver, mysql::testing::fresh_database(admin)};
#else
    throw errors::Error("this test does not link the MySQL driver");
#endif
  }
  const std::string url = postgres::testing::cluster_url();
  if (url.empty()) throw errors::Error("run through ctest: it starts the Postgres cluster");
  return StoreLocation{driver, postgres::testing::conninfo(postgres::testing::fresh_database(url))};
}

// The production runtime on the program's one executor (stopped after the last test).
inline std::shared_ptr<runtime::ProdRuntime> prod_runtime() {
  return runtime::ProdRuntime::make(postgres::testing::shared_executor());
}

inline runtime::Future<common::persistence::PersistencePtr> open_persistence(
    StoreLocation location, runtime::RuntimePtr rt) {
  if (location.driver == Driver::Sqlite) {
    co_return co_await sqlite::SqlitePersistence::open(location.target, rt);
  }
  if (location.driver == Driver::Mysql) {
#ifdef QUORVA_LINKS_MYSQL
    auto pool = mysql::QuorvaMySqlPool::create(*url::Url::parse(mysql::testing::server_url()),
                                               /*use_prepared_statements=*/false,
                                               /*check_read_only=*/true, rt);
    // Named, not temporaries: g++ 12 destroys a temporary argument of a co_await twice.
    mysql::MySqlOptions options;
    options.instance_name = "app";
    auto opening = mysql::v5::Persistence::open(std::move(pool), location.target,
                                                std::move(options), runtime::ShutdownSignal::empty());
    co_return co_await std::move(opening);
#else
    throw errors::Error("this test does not link the MySQL driver");
#endif
  }
  postgres::PgConfig config = postgres::PgConfig::parse(location.target);
  config.set("target_session_attrs", "read-write");
  auto pool = postgres::QuorvaPgPool::make(rt, std::move(config));
  postgres::PostgresOptions options{std::nullopt, postgres::PgInstanceName::make("")};
  co_return co_await postgres::PostgresPersistence::with_pool(std::move(pool), std::move(options),
                                                              runtime::ShutdownSignal::empty());
}

// A database loaded from a store, and what it runs on.
struct OpenDatabase {
  std::shared_ptr<runtime::ProdRuntime> rt;
  std::optional<Database> db;
  // The store the database was loaded from (for the workers that read it directly).
  common::persistence::PersistencePtr persistence;

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt->block_on("test", std::move(f));
  }
  // Stops the committer and the subscription workers; the store is let go with the last handle.
  void close() {
    if (db.has_value()) run(db->shutdown());
    db.reset();
    persistence.reset();
  }
};

// Opens the store and loads the database. A SQLite file is claimed by one process at a time, and a
// database that was just shut down lets go of it on an executor thread a moment later: the claim is
// retried for a few seconds.
inline OpenDatabase open_database(const StoreLocation& location,
                                  DatabaseOptions options = DatabaseOptions{}) {
  OpenDatabase out{prod_runtime(), std::nullopt, nullptr};
  common::persistence::PersistencePtr store;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store == nullptr) {
    try {
      store = out.run(open_persistence(location, out.rt));
    } catch (const errors::Error&) {
      if (location.driver != Driver::Sqlite || std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  out.persistence = store;
  out.db.emplace(out.run(Database::load(std::move(store), out.rt, std::move(options))));
  return out;
}

// ---- the child process -------------------------------------------------------------------------

// The environment variable that holds the report pipe's descriptor in the child.
inline constexpr const char* kReportFdEnv = "QUORVA_TEST_REPORT_FD";

// This test program started again with `--gtest_filter=<filter>` and `env` added to its
// environment; what it writes to `report()` arrives at `read_line`. Its stdout and stderr are the
// parent's. The destructor kills a child still running.
class ChildProcess {
 public:
  ChildProcess(const std::string& filter, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw errors::Error("pipe failed");
    read_fd_ = fds[0];
    constexpr int kChildFd = 3;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& e : env) env_text.push_back(e);
    env_text.push_back(std::string(kReportFdEnv) + "=" + std::to_string(kChildFd));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter_arg = "--gtest_filter=" + filter;
    std::vector<char*> argv{exe.data(), filter_arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(read_fd_);
      throw errors::Error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next complete line, waiting until `deadline`; none at the deadline or once the child has
  // closed its end (a line cut off by its death is dropped).
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) throw errors::Error("poll failed");
      if (n <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(read_fd_, chunk, sizeof chunk);
      if (got < 0 && errno != EINTR) throw errors::Error("read failed");
      if (got == 0) eof_ = true;
      if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Waits for the child to end; its wait status.
  int wait() {
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = status;
    return status;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int status_ = 0;
  bool eof_ = false;
  std::string buffer_;
};

// In the child: writes one line to the parent (whole, whatever the pipe's state).
inline void report(const std::string& line) {
  static const int fd = [] {
    const char* text = std::getenv(kReportFdEnv);
    return text == nullptr ? -1 : std::atoi(text);
  }();
  if (fd < 0) throw errors::Error("not started as a child process");
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errors::Error("report pipe closed");
    done += static_cast<size_t>(n);
  }
}

}  // namespace quorva::database::testing
