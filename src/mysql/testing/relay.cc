#include "mysql/testing/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace quorva::mysql::testing {

namespace {

constexpr uint32_t kClientCompress = 0x00000020;
constexpr uint32_t kClientSsl = 0x00000800;
constexpr uint32_t kClientDeprecateEof = 0x01000000;
constexpr uint32_t kCleared = kClientCompress | kClientSsl | kClientDeprecateEof;

struct Packet {
  uint8_t seq = 0;
  std::string payload;
};

bool read_full(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_full(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

std::optional<Packet> read_packet(int fd) {
  unsigned char head[4];
  if (!read_full(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
  Packet p;
  p.seq = head[3];
  p.payload.resize(len);
  if (len > 0 && !read_full(fd, p.payload.data(), len)) return std::nullopt;
  return p;
}

bool write_packet(int fd, const Packet& p) {
  const size_t len = p.payload.size();
  char head[4] = {static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
                  static_cast<char>((len >> 16) & 0xff), static_cast<char>(p.seq)};
  return write_full(fd, head, 4) && write_full(fd, p.payload.data(), len);
}

bool is_eof(const Packet& p) {
  return !p.payload.empty() && static_cast<uint8_t>(p.payload[0]) == 0xfe && p.payload.size() < 9;
}
bool is_err(const Packet& p) {
  return !p.payload.empty() && static_cast<uint8_t>(p.payload[0]) == 0xff;
}
bool is_ok(const Packet& p) { return !p.payload.empty() && p.payload[0] == 0x00; }

// Clears the capability bits of a server greeting.
void clear_greeting(std::string& g) {
  size_t at = 1;          // protocol version
  at = g.find('\0', at);  // server version
  if (at == std::string::npos) return;
  at += 1 + 4 + 8 + 1;  // NUL, thread id, scramble part 1, filler
  if (g.size() < at + 2) return;
  uint16_t lower = static_cast<uint8_t>(g[at]) | (static_cast<uint8_t>(g[at + 1]) << 8);
  lower &= static_cast<uint16_t>(~kCleared & 0xffff);
  g[at] = static_cast<char>(lower & 0xff);
  g[at + 1] = static_cast<char>(lower >> 8);
  at += 2 + 1 + 2;  // lower caps, charset, status
  if (g.size() < at + 2) return;
  uint16_t upper = static_cast<uint8_t>(g[at]) | (static_cast<uint8_t>(g[at + 1]) << 8);
  upper &= static_cast<uint16_t>(~(kCleared >> 16));
  g[at] = static_cast<char>(upper & 0xff);
  g[at + 1] = static_cast<char>(upper >> 8);
}

// Clears the same bits in a client's handshake response.
void clear_response(std::string& r) {
  if (r.size() < 4) return;
  uint32_t caps = 0;
  for (int i = 0; i < 4; ++i) caps |= static_cast<uint32_t>(static_cast<uint8_t>(r[i])) << (8 * i);
  caps &= ~kCleared;
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>((caps >> (8 * i)) & 0xff);
}

Packet too_large_error(uint8_t seq, size_t bytes, size_t max) {
  std::string msg =
      "message larger than max (" + std::to_string(bytes) + " vs. " + std::to_string(max) + ")";
  Packet p;
  p.seq = seq;
  p.payload = std::string("\xff", 1);
  p.payload += static_cast<char>(1105 & 0xff);
  p.payload += static_cast<char>(1105 >> 8);
  p.payload += "#HY000";
  p.payload += msg;
  return p;
}

int connect_server(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Relay::Relay(uint16_t server_port, size_t max_reply_bytes)
    : server_port_(server_port), max_reply_bytes_(max_reply_bytes) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : sessions_) t.join();
}

void Relay::accept_loop() {
  while (!stopping_.load()) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.push_back(client);
    sessions_.emplace_back([this, client] { serve(client); });
  }
}

void Relay::serve(int client) {
  int server = connect_server(server_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.push_back(server);
  }
  // Handshake: greeting, response, then the authentication exchange until OK or ERR.
  auto greeting = read_packet(server);
  if (!greeting) goto done;
  clear_greeting(greeting->payload);
  if (!write_packet(client, *greeting)) goto done;
  {
    auto response = read_packet(client);
    if (!response) goto done;
    clear_response(response->payload);
    if (!write_packet(server, *response)) goto done;
  }
  while (true) {
    auto p = read_packet(server);
    if (!p || !write_packet(client, *p)) goto done;
    if (is_ok(*p) || is_err(*p)) break;
    auto more = read_packet(client);  // an authentication switch or more data
    if (!more || !write_packet(server, *more)) goto done;
  }
  // Commands: each from the client, then the server's whole reply.
  while (true) {
    auto cmd = read_packet(client);
    if (!cmd || !write_packet(server, *cmd)) break;
    if (cmd->payload.empty()) continue;
    const uint8_t command = static_cast<uint8_t>(cmd->payload[0]);
    if (command == 0x01) break;  // COM_QUIT
    bool more_results = true;
    while (more_results) {
      more_results = false;
      auto first = read_packet(server);
      if (!first || !write_packet(client, *first)) goto done;
      if (is_ok(*first)) {
        // SERVER_MORE_RESULTS_EXISTS in the status after two length-encoded integers.
        size_t at = 1;
        for (int k = 0; k < 2 && at < first->payload.size(); ++k) {
          const uint8_t b = static_cast<uint8_t>(first->payload[at]);
          at += b < 0xfb ? 1 : b == 0xfc ? 3 : b == 0xfd ? 4 : 9;
        }
        if (at + 1 < first->payload.size() && (static_cast<uint8_t>(first->payload[at]) & 0x08)) {
          more_results = true;
        }
        continue;
      }
      if (is_err(*first) || command != 0x03) continue;
      // A result set: column definitions up to an EOF, then rows up to an EOF or ERR.
      while (true) {
        auto def = read_packet(server);
        if (!def || !write_packet(client, *def)) goto done;
        if (is_eof(*def)) break;
      }
      size_t bytes = 0;
      bool refused = false;
      while (true) {
        auto row = read_packet(server);
        if (!row) goto done;
        const bool end = is_eof(*row) || is_err(*row);
        if (refused) {
          if (end) break;
          continue;
        }
        if (!end) bytes += row->payload.size();
        const size_t max = max_reply_bytes_.load();
        if (!end && bytes > max) {
          refused = true;
          refused_.fetch_add(1);
          if (!write_packet(client, too_large_error(row->seq, bytes, max))) goto done;
          continue;
        }
        if (!write_packet(client, *row)) goto done;
        if (end) {
          if (is_eof(*row) && row->payload.size() >= 5 &&
              (static_cast<uint8_t>(row->payload[3]) & 0x08)) {
            more_results = true;
          }
          break;
        }
      }
    }
  }
done:
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    if (*it == client || *it == server) {
      ::close(*it);
      it = sockets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorva::mysql::testing
