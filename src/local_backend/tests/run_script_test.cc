// `scripts/run` end to end, over the test build's server binary: on a fresh data directory it
// makes the instance secret (mode 0600, never on the server's command line), prints both URLs, an
// admin key that the instance accepts and a curl line, and serves both ports until Ctrl-C (exit
// status 0); a second run keeps the secret, so the first key stays valid; the database then
// refuses a start with another storage kind and nothing is served. The script on Postgres, the
// password of its URL kept off the server's command line. And the binary on a Postgres database,
// when its command line names one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http/tests/test_server.h"
#include "keybroker/broker.h"
#include "keybroker/secret.h"
#include "postgres/tests/pg_test_util.h"

extern char** environ;

namespace quorva::local_backend {
namespace {
namespace run_script_test {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One process with its standard output and error in files of `dir`.
class Process {
 public:
  Process(const std::string& dir, const std::string& tag, std::vector<std::string> argv_text,
          const std::vector<std::string>& env)
      : out_(dir + "/" + tag + ".out"), err_(dir + "/" + tag + ".err") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Nothing from outside that would change what the server contacts or trusts.
      if (entry.starts_with("SENTRY_DSN=") || entry.starts_with("BEACON_BASE_URL=") ||
          entry.starts_with("INSTANCE_SECRET=")) {
        continue;
      }
      env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc =
        posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // Waits until standard error holds `text`; false when the process ends first or at the limit.
  bool wait_for_err(std::string_view text, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void interrupt() const { ::kill(pid_, SIGINT); }
  // The exit status, or -1 when it did not end normally within the limit.
  int wait(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return status_;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    pid_ = -1;
    return true;
  }

  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The value after `label` on its line of `text`.
std::optional<std::string> printed(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + label.size();
  while (from < text.size() && text[from] == ' ') ++from;
  return text.substr(from, text.find('\n', from) - from);
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("QUORVA_SOURCE_DIR");
    const char* binary = std::getenv("QUORVA_BACKEND_BINARY");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(binary, nullptr);
    script_ = std::string(source) + "/scripts/run";
    binary_ = binary;
    char tmpl[] = "/tmp/quorva-run-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Process> run(const std::string& tag) {
    return std::make_unique<Process>(
        dir_, tag, std::vector<std::string>{"/bin/bash", script_},
        std::vector<std::string>{
            "QUORVA_BACKEND_BINARY=" + binary_, "PORT=" + std::to_string(port_),
            "SITE_PROXY_PORT=" + std::to_string(site_port_), "DATA_DIR=" + dir_ + "/data"});
  }
  std::string secret() const { return slurp(dir_ + "/data/instance_secret"); }

  std::string script_, binary_, dir_;
  uint16_t port_ = free_loopback_port();
  uint16_t site_port_ = free_loopback_port();
};

TEST_F(RunScript, ServesWithItsKeyAndKeepsTheSecretAcrossRestarts) {
  std::optional<std::string> first_key;
  std::string first_secret;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::unique_ptr<Process> server = run("run-" + std::to_string(start));
    ASSERT_TRUE(server->wait_for_err("Starting dev site proxy at"))
        << server->out() << server->err();
    ASSERT_TRUE(server->wait_for_err("backend listening on 127.0.0.1:" + std::to_string(port_)))
        << server->err();

    const std::string out = server->out();
    const std::string main_url = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(printed(out, "API:"), main_url) << out;
    EXPECT_EQ(printed(out, "HTTP actions:"), "http://127.0.0.1:" + std::to_string(site_port_));
    EXPECT_EQ(printed(out, "Try:"), "curl " + main_url + "/instance_name") << out;
    std::optional<std::string> key = printed(out, "Admin key:");
    ASSERT_TRUE(key && !key->empty()) << out;

    // The secret: made once, 64 hexadecimal digits, readable by its owner only, and not on the
    // server's command line.
    const std::string text = secret();
    ASSERT_EQ(text.size(), 65u) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/data/instance_secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string cmdline = slurp("/proc/" + std::to_string(server->pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("--port"), std::string::npos) << "the server itself, after exec";
    EXPECT_EQ(cmdline.find(text.substr(0, 64)), std::string::npos);

    // Both printed keys check against the kept secret.
    keybroker::KeyBroker broker("quorva", keybroker::Secret::try_from(text.substr(0, 64)));
    EXPECT_NO_THROW((void)broker.check_admin_key(*key, std::chrono::system_clock::now()));
    if (start == 0) {
      first_key = key;
      first_secret = text;
    } else {
      EXPECT_EQ(text, first_secret);
      EXPECT_NO_THROW((void)broker.check_admin_key(*first_key, std::chrono::system_clock::now()));
    }

    const auto name = common::http::testing::fetch(main_url + "/instance_name");
    EXPECT_EQ(name.status, 200);
    EXPECT_EQ(name.body, "quorva");
    // The HTTP-actions port forwards to the main port's HTTP-action routes (none defined here).
    const auto action =
        common::http::testing::fetch("http://127.0.0.1:" + std::to_string(site_port_) + "/hook");
    EXPECT_EQ(action.status, 404);

    server->interrupt();
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_NE(server->err().find("Server successfully shut down."), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/db.sqlite3"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/data/storage/files"));

  // The database knows its storage now: an S3 start on it is refused before anything is served.
  Process s3(dir_, "s3",
             {binary_, "--interface", "127.0.0.1", "--port", std::to_string(port_),
              "--site-proxy-port", std::to_string(site_port_), "--instance-name", "quorva",
              "--s3-storage", dir_ + "/data/db.sqlite3"},
             {"INSTANCE_SECRET=" + first_secret.substr(0, 64)});
  EXPECT_EQ(s3.wait(), 1) << s3.err();
  EXPECT_NE(s3.err().find("but backend started up with S3."), std::string::npos) << s3.err();
  EXPECT_EQ(s3.err().find("listening on"), std::string::npos) << s3.err();
}

// DATA_DIR holds every document: after a first start only its owner can enter it or read the
// database files. A database file that others could already read keeps its mode (its owner may
// have chosen it) and the server says so.
TEST_F(RunScript, DataDirAndDatabaseFilesAreTheOwnersOnly) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string data = dir_ + "/data";
  const std::string db = data + "/db.sqlite3";
  {
    std::unique_ptr<Process> server = run("first");
    ASSERT_TRUE(server->wait_for_err("backend listening on")) << server->out() << server->err();
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(db), 0600u);
    EXPECT_EQ(mode(db + "-lock"), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("db.sqlite3")) {
        EXPECT_EQ(mode(entry.path()) & 0077, 0u) << name;
      }
    }
    EXPECT_EQ(server->err().find("can be read by other users"), std::string::npos);
    server->interrupt();
    ASSERT_EQ(server->wait(), 0) << server->err();
  }
  // A data directory made open and a database file made readable by everyone.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  std::unique_ptr<Process> server = run("second");
  ASSERT_TRUE(server->wait_for_err("backend listening on")) << server->out() << server->err();
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(db), 0644u);
  EXPECT_NE(server->err().find("SQLite database " + db + " can be read by other users"),
            std::string::npos)
      << server->err();
  server->interrupt();
  EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(RunScript, RefusesAMissingBinaryAndABadPort) {
  struct Case {
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"QUORVA_BACKEND_BINARY=" + dir_ + "/nothing-here"}, 1, "no server binary"},
      {{"QUORVA_BACKEND_BINARY=" + binary_, "PORT=80x"}, 2, "not a port number: '80x'"},
      {{"QUORVA_BACKEND_BINARY=" + binary_, "SITE_PROXY_PORT=70000"}, 2, "not a port number"},
      {{"QUORVA_BACKEND_BINARY=" + binary_, "INSTANCE_NAME=a b"}, 2, "not an instance name"},
      {{"QUORVA_BACKEND_BINARY=" + binary_, "POSTGRES_URL=http://u:p@127.0.0.1"}, 2,
       "POSTGRES_URL is not a URL of the form"},
      {{"QUORVA_BACKEND_BINARY=" + binary_, "POSTGRES_URL=postgres://127.0.0.1:5432"}, 2,
       "POSTGRES_URL is not a URL of the form"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("DATA_DIR=" + dir_ + "/data");
    Process p(dir_, "bad", {"/bin/bash", script_}, env);
    EXPECT_EQ(p.wait(), c.status) << p.err();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/instance_secret"));
  }
}

TEST_F(RunScript, ServesOnPostgresWithThePasswordOffTheCommandLine) {
  const std::string url = postgres::testing::cluster_url();
  QUORVA_REQUIRE_POSTGRES(url);
  const std::string instance = "runpg-" + std::to_string(::getpid());
  const std::string db = "runpg_" + std::to_string(::getpid());
  postgres::testing::admin_exec(url, "DROP DATABASE IF EXISTS " + db);
  postgres::testing::admin_exec(url, "CREATE DATABASE " + db);
  // postgres://user:password@host:port/database: the script takes the server's URL, no database.
  const std::string cluster = url.substr(0, url.rfind('/'));
  const size_t user_end = cluster.find(':', cluster.find("://") + 3);
  const std::string password = cluster.substr(user_end + 1, cluster.find('@') - user_end - 1);
  ASSERT_GE(password.size(), 8u) << "the test cluster logs in by password";

  Process server(dir_, "run-pg", {"/bin/bash", script_},
                 {"QUORVA_BACKEND_BINARY=" + binary_, "PORT=" + std::to_string(port_),
                  "SITE_PROXY_PORT=" + std::to_string(site_port_), "DATA_DIR=" + dir_ + "/data",
                  "INSTANCE_NAME=" + instance, "POSTGRES_URL=" + cluster});
  ASSERT_TRUE(server.wait_for_err("backend listening on")) << server.out() << server.err();
  EXPECT_NE(server.err().find("Connected to Postgres database: " + instance), std::string::npos);
  EXPECT_EQ(printed(server.out(), "Database:"), "Postgres, database " + db) << server.out();
  const std::string cmdline = slurp("/proc/" + std::to_string(server.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("postgres-v5"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(password), std::string::npos) << "the password on the command line";
  EXPECT_EQ(server.out().find(password), std::string::npos);
  EXPECT_EQ(server.err().find(password), std::string::npos);
  const auto name = common::http::testing::fetch("http://127.0.0.1:" + std::to_string(port_) +
                                                 "/instance_name");
  EXPECT_EQ(name.body, instance);
  server.interrupt();
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/db.sqlite3"));
}

TEST(BackendOnPostgres, ServesFromTheInstancesDatabaseAndStops) {
  const std::string url = postgres::testing::cluster_url();
  QUORVA_REQUIRE_POSTGRES(url);
  // The server opens the database named after its instance in the cluster the URL names.
  const std::string cluster = url.substr(0, url.rfind('/'));
  const std::string instance = "pgapp-" + std::to_string(::getpid());
  const std::string db = "pgapp_" + std::to_string(::getpid());
  postgres::testing::admin_exec(url, "DROP DATABASE IF EXISTS " + db);
  postgres::testing::admin_exec(url, "CREATE DATABASE " + db);
  char tmpl[] = "/tmp/quorva-pg-run-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const uint16_t port = free_loopback_port();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Process server(
        dir, "pg-" + std::to_string(start),
        {std::getenv("QUORVA_BACKEND_BINARY"), "--db", "postgres-v5", "--do-not-require-ssl",
         "--interface", "127.0.0.1", "--port", std::to_string(port), "--site-proxy-port",
         std::to_string(free_loopback_port()), "--instance-name", instance, "--local-storage",
         dir + "/storage", cluster},
        {"INSTANCE_SECRET=4361726e697461732c206c69746572616c6c79206d65616e696e6720226c6974"});
    ASSERT_TRUE(server.wait_for_err("backend listening on")) << server.err();
    EXPECT_NE(server.err().find("Connected to Postgres database: " + instance), std::string::npos);
    // The second start finds the tables of the first.
    EXPECT_EQ(server.err().find("Created system table") == std::string::npos, start == 1);
    const auto name =
        common::http::testing::fetch("http://127.0.0.1:" + std::to_string(port) + "/instance_name");
    EXPECT_EQ(name.body, instance);
    server.interrupt();
    EXPECT_EQ(server.wait(), 0) << server.err();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace run_script_test
}  // namespace
}  // namespace quorva::local_backend
