#pragma once
// One HTTP listener of the server: a router wrapped in the fixed layer stack, the meta routes
// `/version` and `/metrics`, one concurrency limit shared by all its routes, and the serving loop
// that accepts connections until the shutdown future completes and then drains them.
//
// Layer stack, outermost first (each request, on its route or the fallback):
//   1. a fresh error-reporting hub per request, and the request's handling measured under the
//      task monitor "http_handler";
//   2. the access log (middleware.h);
//   3. the request-duration metric, request-id tag and upstream trace (middleware.h);
//   4. the client-version checks (client_version.h);
//   5. the concurrency limit: one permit per request until its response head exists; a request
//      that finds none waits at most the request time-out, counted from its arrival, and is then
//      answered 503 "Overloaded";
//   6. the cookie layer: the request's cookie jar, its changes sent as `Set-Cookie` headers
//      (middleware.h);
//   7. the request time-out: a handler that has not produced its response head in time is
//      answered 408 with an empty body.
// `/version` and `/metrics` run without any of them.
//
// Serving: one task "http_serve_conn" per connection (HTTP/1.1, keep-alive). A connection gets a
// time-out for reading each request head (so idle sockets do not stay forever). On shutdown the
// listener closes at once; idle connections close; a connection in the middle of a request
// serves it to the end (its response is sent with `Connection: close`); `serve` returns once
// every connection task has ended. Upgraded connections are no longer counted.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "common/http/route_mapper.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"

namespace quorva::common::http {

// The time a connection may take to send a complete request head (also the idle time allowed
// between keep-alive requests).
inline constexpr std::chrono::seconds kHeaderReadTimeout{60};

// Produces the listening socket: bound, not yet listening.
class MakeSocket {
 public:
  virtual ~MakeSocket() = default;
  virtual boost::asio::ip::tcp::acceptor make_socket(boost::asio::any_io_executor ex) const = 0;
};

// IPv4 TCP with SO_REUSEADDR and TCP_NODELAY, bound to the address. Throws the operating
// system's error unchanged.
boost::asio::ip::tcp::acceptor server_socket(boost::asio::any_io_executor ex,
                                             const boost::asio::ip::tcp::endpoint& address);

class SocketAddress final : public MakeSocket {
 public:
  explicit SocketAddress(boost::asio::ip::tcp::endpoint address) : address_(std::move(address)) {}
  boost::asio::ip::tcp::acceptor make_socket(boost::asio::any_io_executor ex) const override {
    return server_socket(std::move(ex), address_);
  }

 private:
  boost::asio::ip::tcp::endpoint address_;
};

class QuorvaHttpService {
 public:
  // `service_name` names the service in log lines and metric names ("backend").
  QuorvaHttpService(runtime::RuntimePtr rt, Router router, std::string_view service_name,
                    std::string version, uint64_t max_concurrency,
                    runtime::Duration request_timeout, RouteMapperPtr route_mapper);
  ~QuorvaHttpService();
  QuorvaHttpService(QuorvaHttpService&&) noexcept;

  // The router of `GET /version` (the version text) and `GET /metrics` (the process registry
  // as Prometheus text; 404 "MetricsDisabled" with DISABLE_METRICS_ENDPOINT; the first scrape
  // starts the idle-series sweep on `rt`).
  static Router meta_routes(std::string version, runtime::RuntimePtr rt);

  // Serves until `shutdown` completes, then drains. `on_listening`, when given, is called with
  // the bound address once the socket listens (tests learn a port chosen by the system).
  // Consumes the service. A bind failure is thrown unchanged; a listen or serving failure with
  // the context "Could not start {} on {}".
  runtime::Future<void> serve(
      const MakeSocket& address, runtime::Future<void> shutdown,
      std::function<void(boost::asio::ip::tcp::endpoint)> on_listening = nullptr) &&;

  // Replaces `kHeaderReadTimeout` for this service (tests).
  void set_header_read_timeout(runtime::Duration timeout);

  // The fully layered router (without the meta routes): what `serve` answers requests with.
  const Router& layered_router() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorva::common::http
