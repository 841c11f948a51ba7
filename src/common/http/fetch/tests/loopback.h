#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client's tests: one thread per connection, one
// request per connection. The handler sees the whole request and writes the answer itself, so a
// test can stream a body, hold it back or cut the connection. Every request is kept.
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorva::common::http::testing {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;
using Request = bhttp::request<bhttp::string_body>;

struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (ASCII case ignored); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return true;
    }
    return false;
  }
};

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline void write_head(tcp::socket& s, unsigned status,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       bool chunked) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  boost::asio::write(s, boost::asio::buffer(head));
}

inline void write_chunk(tcp::socket& s, std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = std::string(size) + std::string(data) + "\r\n";
  boost::asio::write(s, boost::asio::buffer(out));
}

inline void write_response(tcp::socket& s, unsigned status,
                           std::vector<std::pair<std::string, std::string>> headers,
                           std::string_view body) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  write_head(s, status, headers, false);
  boost::asio::write(s, boost::asio::buffer(body.data(), body.size()));
}

class Server {
 public:
  using Handler = std::function<void(const Request&, tcp::socket&)>;

  explicit Server(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(connections_);
    }
    for (auto& c : conns) c.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, socket] { handle(*socket); });
    }
  }

  void handle(tcp::socket& socket) {
    beast::flat_buffer buffer;
    Request req;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, req, ec);
    if (ec) return;
    Seen s{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto& f : req) s.headers.emplace_back(f.name_string(), f.value());
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    }
    try {
      handler_(req, socket);
    } catch (const std::exception&) {
      // The client went away.
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<Seen> seen_;
};

}  // namespace quorva::common::http::testing
