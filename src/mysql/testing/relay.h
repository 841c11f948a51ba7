#pragma once
// A loopback relay between a MySQL client and server for tests: it forwards the text protocol and
// stands in for a proxy that refuses large replies. TLS, compression and the deprecated-EOF mode
// are cleared from the handshake, so every packet can be read. When the rows of one reply pass
// `max_reply_bytes`, the relay ends the reply with the proxy's error 1105 (HY000) "message larger
// than max (...)" in place of the next row and drops the rest of the server's rows.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorva::mysql::testing {

class Relay {
 public:
  // Listens on 127.0.0.1 at a free port and relays to `server_port` on 127.0.0.1.
  Relay(uint16_t server_port, size_t max_reply_bytes);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }
  // Replies refused so far.
  size_t refused() const { return refused_.load(); }
  void set_max_reply_bytes(size_t n) { max_reply_bytes_.store(n); }

 private:
  void accept_loop();
  void serve(int client);

  uint16_t server_port_;
  std::atomic<size_t> max_reply_bytes_;
  std::atomic<size_t> refused_{0};
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::vector<int> sockets_;
};

}  // namespace quorva::mysql::testing
