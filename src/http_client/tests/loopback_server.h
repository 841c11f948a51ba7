#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each path answers with a fixed status, headers
// and body, counts its requests and keeps the last request's headers. A route with an ETag
// answers 304 to a matching If-None-Match.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorva::http_client::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct Route {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string etag;  // empty: none
};

class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with one last connection.
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string last_header(const std::string& path, const std::string& name) {
    std::lock_guard lock(mu_);
    return last_headers_[path][name];
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      // A proxy sees an absolute URL; the path is what follows the authority.
      std::string target(req.target());
      if (const size_t scheme = target.find("://"); scheme != std::string::npos) {
        const size_t slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
      }
      http::response<http::string_body> res;
      {
        std::lock_guard lock(mu_);
        ++hits_[target];
        auto& seen = last_headers_[target];
        seen.clear();
        for (const auto& f : req) seen[std::string(f.name_string())] = std::string(f.value());
        auto it = routes_.find(target);
        if (it == routes_.end()) {
          res.result(404);
          res.body() = "not found";
        } else if (!it->second.etag.empty() && req[http::field::if_none_match] == it->second.etag) {
          res.result(304);
          res.set(http::field::etag, it->second.etag);
          for (const auto& [k, v] : it->second.headers) {
            if (k != "Content-Type") res.set(k, v);
          }
        } else {
          res.result(it->second.status);
          for (const auto& [k, v] : it->second.headers) res.set(k, v);
          if (!it->second.etag.empty()) res.set(http::field::etag, it->second.etag);
          res.body() = it->second.body;
        }
      }
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> last_headers_;
};

}  // namespace quorva::http_client::testing
