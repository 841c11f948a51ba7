// The `quorva-backend` binary serving: a start on a fresh data directory answers on its port, a
// Ctrl-C with a request in flight serves that request, logs the shutdown steps in order and ends
// with status 0, and a restart on the same directory with the same secret serves again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

namespace quorva::local_backend {
namespace {

const std::string kSecret = "4361726e697461732c206c69746572616c6c79206d65616e696e6720226c6974";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One server process in `dir` (its working directory), its standard error in a file there.
class ServerProcess {
 public:
  ServerProcess(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env)
      : err_path_(dir + "/server-" + std::to_string(++starts_) + ".err") {
    const char* binary = std::getenv("QUORVA_BACKEND_BINARY");
    if (binary == nullptr) throw std::runtime_error("QUORVA_BACKEND_BINARY is not set");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // The test's own settings only: no error tracker, beacon or secret from outside.
      if (entry.starts_with("SENTRY_DSN=") || entry.starts_with("BEACON_BASE_URL=") ||
          entry.starts_with("INSTANCE_SECRET=")) {
        continue;
      }
      env_text.emplace_back(entry);
    }
    for (auto& e : env) env_text.push_back(std::move(e));
    std::vector<std::string> argv_text{binary};
    for (auto& a : args) argv_text.push_back(std::move(a));
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string err() const { return slurp(err_path_); }

  // The main port, once the server logs that it listens; none when the process ends first or
  // after a minute.
  std::optional<uint16_t> main_port() {
    const std::string marker = "backend listening on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = err();
      if (size_t at = text.find(marker); at != std::string::npos) {
        return static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
      }
      if (exited()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  void interrupt() const { ::kill(pid_, SIGINT); }

  // Waits for the exit; its status, or -1 when the process did not end normally in time (then
  // it is killed).
  int wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

  static inline int starts_ = 0;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A loopback connection that sends and reads raw HTTP/1.1.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Connection() { ::close(fd_); }
  void send(const std::string& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes the connection.
  std::string read_all() const {
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::string get(uint16_t port, const std::string& path) {
  Connection c(port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return c.read_all();
}

// The lines of the shutdown sequence, in the order the log has them.
std::vector<std::string> shutdown_lines(const std::string& log) {
  const std::vector<std::string> known = {
      "Received Ctrl-C signal!", "Shutdown initiated, draining existing requests...",
      "Shutting down application...", "Server successfully shut down.", "Done"};
  std::vector<std::pair<size_t, std::string>> found;
  for (const auto& line : known) {
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      found.emplace_back(at, line);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [at, line] : found) out.push_back(line);
  return out;
}

class BackendServing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorva-serving-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> args() const {
    return {"--interface",
            "127.0.0.1",
            "--port",
            "0",
            "--site-proxy-port",
            "0",
            "--instance-name",
            "app",
            "--local-storage",
            dir_ + "/storage",
            dir_ + "/db.sqlite3"};
  }

  std::string dir_;
};

TEST_F(BackendServing, CtrlCServesTheRequestInFlightThenStops) {
  ServerProcess server(dir_, args(), {"INSTANCE_SECRET=" + kSecret});
  std::optional<uint16_t> port = server.main_port();
  ASSERT_TRUE(port) << server.err();
  const std::string name = get(*port, "/instance_name");
  EXPECT_EQ(name.rfind("HTTP/1.1 200", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), "\r\napp") << name;

  // A request whose body has not all arrived when Ctrl-C comes.
  Connection slow(*port);
  slow.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 10\r\nConnection: close\r\n\r\nhello");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.interrupt();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shutdown_lines(server.err()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Draining: the open request holds the stop.
  EXPECT_EQ(shutdown_lines(server.err()),
            (std::vector<std::string>{"Received Ctrl-C signal!",
                                      "Shutdown initiated, draining existing requests..."}));
  slow.send("world");
  const std::string echoed = slow.read_all();
  EXPECT_EQ(echoed.rfind("HTTP/1.1 200", 0), 0u) << echoed;
  EXPECT_NE(echoed.find("helloworld"), std::string::npos) << echoed;

  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(shutdown_lines(server.err()),
            (std::vector<std::string>{
                "Received Ctrl-C signal!", "Shutdown initiated, draining existing requests...",
                "Shutting down application...", "Server successfully shut down.", "Done"}))
      << server.err();
}

TEST_F(BackendServing, RestartOnTheSameDataServesAgain) {
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ServerProcess server(dir_, args(), {"INSTANCE_SECRET=" + kSecret});
    std::optional<uint16_t> port = server.main_port();
    ASSERT_TRUE(port) << server.err();
    const std::string name = get(*port, "/instance_name");
    EXPECT_NE(name.find("\r\n\r\napp"), std::string::npos) << name;
    // The tables and the storage tag exist from the first start on: the second creates none.
    EXPECT_EQ(server.err().find("Created system table") == std::string::npos, start == 1)
        << server.err();
    server.interrupt();
    EXPECT_EQ(server.wait(), 0) << server.err();
  }
  // Another storage kind on the same database is refused and nothing is served.
  std::vector<std::string> s3 = args();
  s3.push_back("--s3-storage");
  std::erase(s3, "--local-storage");
  std::erase(s3, dir_ + "/storage");
  ServerProcess refused(dir_, s3, {"INSTANCE_SECRET=" + kSecret});
  EXPECT_EQ(refused.wait(), 1) << refused.err();
  EXPECT_NE(refused.err().find("but backend started up with S3."), std::string::npos)
      << refused.err();
  EXPECT_EQ(refused.err().find("listening on"), std::string::npos) << refused.err();
}

}  // namespace
}  // namespace quorva::local_backend
