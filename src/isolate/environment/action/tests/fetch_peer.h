#pragma once
// The Node server of fetch_peer.js, one per test process, on loopback. It ends when its standard
// input closes: when the test process ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

extern char** environ;

namespace quorva::isolate::action::testing {

class FetchPeer {
 public:
  static FetchPeer& get() {
    static FetchPeer peer;
    return peer;
  }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  ~FetchPeer() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  FetchPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string node = QUORVA_NODE, script = QUORVA_FETCH_PEER;
    char* argv[] = {node.data(), script.data(), nullptr};
    posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorva::isolate::action::testing
