#pragma once
// `quorva-backend` run as a process for tests through the binary: a temp data dir (SQLite file
// and local storage), free loopback ports for both listeners, a generated instance secret passed
// through INSTANCE_SECRET, the beacon and the error tracker off. The server's standard output and
// error go to a log file that the test reads; the process is stopped by its pid with SIGINT (and
// SIGKILL only if it does not stop). Plus a small blocking HTTP/1.1 client on Beast, with
// read time-outs so that a test fails instead of hanging.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "keybroker/broker.h"
#include "keybroker/secret.h"

extern char** environ;

namespace quorva::local_backend::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A port that was free a moment ago (the system's choice for a socket bound to port 0).
inline uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline std::string random_hex(size_t bytes) {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned b = rd() & 0xff;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

struct BackendOptions {
  // Further command-line arguments.
  std::vector<std::string> args;
  // Further environment variables (knobs, RUST_LOG, ...).
  std::vector<std::pair<std::string, std::string>> env;
  // Storages in S3 (`--s3-storage`, settings from `env`) instead of the data dir.
  bool s3_storage = false;
  // How long start-up may take until both listeners listen (the sanitizer build is slow).
  std::chrono::seconds start_limit = 120s;
  // The database (the positional argument; with `args` naming its `--db`) in place of the data
  // dir's SQLite file, the storage directory in place of the data dir's, and the instance
  // secret in place of a fresh one: what a second server needs to serve the first one's data.
  std::optional<std::string> db_spec;
  std::optional<std::string> storage_dir;
  std::optional<std::string> secret;
};

inline constexpr std::string_view kInstanceName = "quorva";

class BackendServer {
 public:
  explicit BackendServer(BackendOptions options = {}) : options_(std::move(options)) {
    const char* binary = std::getenv("QUORVA_BACKEND_BINARY");
    if (binary == nullptr) throw std::runtime_error("QUORVA_BACKEND_BINARY is not set");
    binary_ = binary;
    char dir_template[] = "/tmp/quorva-server-test-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ + "/storage");
    secret_ = options_.secret ? *options_.secret : random_hex(32);
    // Another process may take a port between its pick and the server's bind: try anew then.
    for (int attempt = 0;; ++attempt) {
      port_ = free_loopback_port();
      site_port_ = free_loopback_port();
      log_path_ = dir_ + "/server-" + std::to_string(attempt) + ".log";
      spawn();
      if (wait_until_listening()) return;
      const std::string text = log();
      const bool port_taken = text.find("in use") != std::string::npos;
      stop_now();
      if (!port_taken || attempt == 2) {
        remove_dir();
        throw std::runtime_error("quorva-backend did not start; its log:\n" + text);
      }
    }
  }
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  ~BackendServer() {
    stop_now();
    remove_dir();
  }

  uint16_t port() const { return port_; }
  uint16_t site_port() const { return site_port_; }
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return dir_; }
  const std::string& secret() const { return secret_; }

  // Everything the server wrote to standard output and error so far.
  std::string log() const { return slurp(log_path_); }

  // Waits until the log holds `text` at or after byte `from`; its position, or none at the
  // limit (or when the process has ended without writing it).
  std::optional<size_t> wait_for_log(std::string_view text, std::chrono::milliseconds limit = 30s,
                                     size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string now = log();
      if (const size_t at = now.find(text, from); at != std::string::npos) return at;
      if (exited() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The log lines that hold `text`.
  std::vector<std::string> log_lines_with(std::string_view text) const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  void interrupt() const {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
  }

  // The exit status once the process has ended (-1 when a signal ended it); none at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  bool exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return true;
    }
    return false;
  }

  // An admin key of this instance (issued with its secret, as `keygen admin-key` does).
  std::string admin_key() const {
    keybroker::KeyBroker broker(std::string(kInstanceName), keybroker::Secret::try_from(secret_));
    return broker.issue_admin_key(common::identity::MemberId{0}, std::chrono::system_clock::now());
  }

 private:
  void spawn() {
    std::vector<std::string> args = {binary_, options_.db_spec.value_or(dir_ + "/db.sqlite3")};
    if (options_.s3_storage) {
      args.emplace_back("--s3-storage");
    } else {
      args.insert(args.end(), {"--local-storage", options_.storage_dir.value_or(dir_ + "/storage")});
    }
    args.insert(args.end(), {"--interface", "127.0.0.1", "--port", std::to_string(port_),
                             "--site-proxy-port", std::to_string(site_port_), "--instance-name",
                             std::string(kInstanceName), "--disable-beacon"});
    args.insert(args.end(), options_.args.begin(), options_.args.end());

    // The test's own environment, less what would reach outside services or change the
    // server's identity and what the test sets itself, plus the secret and the test's settings.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (name == "SENTRY_DSN" || name == "BEACON_BASE_URL" || name == "INSTANCE_SECRET" ||
          name == "RUST_LOG") {
        continue;
      }
      bool replaced = false;
      for (const auto& [own, value] : options_.env) replaced |= own == name;
      if (!replaced) env.emplace_back(entry);
    }
    env.push_back("INSTANCE_SECRET=" + secret_);
    env.push_back("NO_COLOR=1");
    for (const auto& [name, value] : options_.env) env.push_back(name + "=" + value);

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // The child starts with SIGINT at its default action, whatever the test process did to it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    status_.reset();
    const int rc = posix_spawn(&pid_, binary_.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
  }

  bool wait_until_listening() {
    const std::string main_line = "backend listening on 127.0.0.1:" + std::to_string(port_);
    const std::string site_line =
        "backend_http_proxy listening on 127.0.0.1:" + std::to_string(site_port_);
    return wait_for_log(main_line, options_.start_limit) &&
           wait_for_log(site_line, options_.start_limit);
  }

  // SIGINT, then SIGKILL after a minute; only ever our own child.
  void stop_now() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGINT);
    if (!wait_exit(60s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }

  void remove_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  BackendOptions options_;
  std::string binary_;
  std::string dir_;
  std::string secret_;
  std::string log_path_;
  uint16_t port_ = 0;
  uint16_t site_port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- A blocking HTTP/1.1 client on one connection.

struct Reply {
  int status = 0;
  bhttp::fields headers;
  std::string body;
  // The response ended before its end (the server cut it or closed the connection).
  bool cut = false;

  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class Connection {
 public:
  explicit Connection(uint16_t port, std::chrono::seconds read_limit = 30s) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_limit(read_limit);
  }

  // Reads give up (as an error) after `limit` without a byte.
  void set_read_limit(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }

  // Reads one response. `head_only` for the answer to HEAD (no body follows).
  Reply read(bool head_only = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_only);
    boost::beast::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    Reply reply;
    if (!parser.is_header_done()) {
      throw std::runtime_error("no response head: " + ec.message());
    }
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    reply.headers = message.base();
    reply.body = message.body();
    reply.cut = static_cast<bool>(ec);
    return reply;
  }

  // Whether the server closes the connection within `limit` (reads past it report no close).
  bool closed_by_server(std::chrono::seconds limit) {
    set_read_limit(limit);
    char byte;
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The text of one request: head lines in `headers` ("Name: value"), then the body with its
// Content-Length (when `body` is given).
inline std::string request_text(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers = {},
                                std::optional<std::string_view> body = std::nullopt) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

// One request on a fresh connection.
inline Reply fetch(uint16_t port, std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers = {},
                   std::optional<std::string_view> body = std::nullopt) {
  Connection c(port);
  c.send(request_text(method, target, headers, body));
  return c.read(method == "HEAD");
}

}  // namespace quorva::local_backend::testing
