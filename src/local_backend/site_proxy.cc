#include "local_backend/site_proxy.h"

#include "local_backend/main_server.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/http/http_response_error.h"
#include "common/http/route_mapper.h"
#include "common/http/router.h"
#include "common/http/service.h"
#include "common/knobs/knobs.h"

namespace quorva::local_backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using common::http::Field;
using common::http::Request;
using common::http::Response;
using common::http::Verb;

namespace {

constexpr size_t kBodyPiece = 16384;

// One connection to the main port, owned by the request that opened it and then by the body of
// its answer.
struct Upstream {
  explicit Upstream(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<beast_http::response_parser<beast_http::buffer_body>> parser;
};

// The main port's response body, read piece by piece as the client takes it.
class UpstreamBody final : public common::http::BodyStream {
 public:
  explicit UpstreamBody(std::shared_ptr<Upstream> up) : up_(std::move(up)) {}
  ~UpstreamBody() override {
    boost::system::error_code ignored;
    up_->stream.socket().close(ignored);
  }

  runtime::Future<std::optional<std::string>> next() override {
    auto& parser = *up_->parser;
    std::string piece(kBodyPiece, '\0');
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = piece.data();
      body.size = piece.size();
      auto [ec, n] = co_await beast_http::async_read(up_->stream, up_->buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec)
        throw errors::Error(fmt::format("Reading the forwarded response failed: {}", ec.message()));
      const size_t got = piece.size() - parser.get().body().size;
      if (got > 0) {
        piece.resize(got);
        co_return piece;
      }
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Upstream> up_;
};

// Whether the body of a request with these headers is sent in chunks: the last transfer coding
// is "chunked".
bool chunked_body(const common::http::Fields& headers) {
  auto it = headers.find(Field::transfer_encoding);
  if (it == headers.end()) return false;
  std::string_view last;
  for (auto token : beast_http::token_list(it->value())) last = token;
  return beast::iequals(last, "chunked");
}

// The request head as it goes to the main port: the method as received, the new target and
// every header in the order received.
std::string request_head(const Request& request, std::string_view target) {
  std::string out;
  out.reserve(256);
  out.append(request.method_name).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& f : request.headers) {
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

[[noreturn]] void forward_failed(std::string_view step, const boost::system::error_code& ec) {
  // The request was dropped (its client went away, or its time ran out): nothing to answer.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw errors::Error(
      fmt::format("Forwarding to the main port failed ({}): {}", step, ec.message()));
}

// The main port's answer head, read while the request body is still being sent: the main port
// may refuse a body before it has all of it (one declared over the HTTP actions' limit on its
// head, one that passes the limit as soon as it does), and the client, which may be waiting for
// that answer before it sends more, must get it then.
struct AnswerHead {
  // Set once a final head (not 1xx) was read, or reading it failed (`failure`).
  std::shared_ptr<runtime::AsyncEvent> read = runtime::AsyncEvent::make();
  // Set with `read` when the head refuses the request (4xx, 5xx): the body is sent no further.
  std::shared_ptr<runtime::AsyncEvent> refused = runtime::AsyncEvent::make();
  boost::system::error_code failure;
};

runtime::Future<void> read_answer_head(std::shared_ptr<Upstream> up, bool head_request,
                                       std::shared_ptr<AnswerHead> answer) {
  // Interim answers (100 Continue to the forwarded Expect) are passed over.
  for (;;) {
    up->parser.emplace();
    up->parser->body_limit(boost::none);
    up->parser->header_limit(64 * 1024);
    if (head_request) up->parser->skip(true);
    auto [ec, n] = co_await beast_http::async_read_header(up->stream, up->buffer, *up->parser,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      answer->failure = ec;
      break;
    }
    const unsigned status = up->parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) {
      if (status >= 400) answer->refused->set();
      break;
    }
  }
  answer->read->set();
}

// The next piece of the request body, or none once it has ended or the main port has refused the
// request (the read is then dropped: nothing more of the body is wanted).
runtime::Future<std::optional<std::string>> next_piece(common::http::BodyStream& body,
                                                       const AnswerHead& answer) {
  if (answer.refused->is_set()) co_return std::nullopt;
  std::optional<std::string> piece;
  auto read = [&]() -> runtime::Future<void> { piece = co_await body.next(); };
  const size_t first = co_await runtime::first_of(read(), answer.refused->wait());
  if (first == 1) co_return std::nullopt;
  co_return piece;
}

// Sends the body as it arrives, until it ends or the main port refuses the request. False when
// the main port stopped taking it (it may have answered already, so the caller reads the answer
// all the same).
runtime::Future<bool> send_body(Upstream& up, common::http::BodyStream& body, bool chunked,
                                const AnswerHead& answer) {
  for (;;) {
    std::optional<std::string> piece = co_await next_piece(body, answer);
    if (answer.refused->is_set()) co_return false;
    if (!piece) break;
    if (chunked) {
      auto [ec, n] =
          co_await asio::async_write(up.stream, beast_http::make_chunk(asio::buffer(*piece)),
                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    } else {
      auto [ec, n] = co_await asio::async_write(up.stream, asio::buffer(*piece),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(up.stream, beast_http::make_chunk_last(),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

// Headers that describe the connection to the main port rather than the answer.
bool hop_by_hop(Field name) {
  return name == Field::connection || name == Field::keep_alive ||
         name == Field::transfer_encoding || name == Field::proxy_connection;
}

runtime::Future<Response> forward(std::string forward_prefix, Request& request) {
  const std::string target_text = forward_prefix + request.target;
  auto parsed = boost::urls::parse_uri(target_text);
  if (!parsed) {
    // The target itself stays out of the message: its query may hold a credential.
    throw errors::Error(fmt::format("The forwarded request's target is not a valid URI: {}",
                                    parsed.error().message()));
  }
  const boost::urls::url_view uri = *parsed;
  const std::string host(uri.encoded_host());
  const std::string port = uri.has_port() ? std::string(uri.port()) : "80";
  // Everything after the authority, exactly as it was written.
  const std::string target(uri.encoded_target());

  auto ex = co_await asio::this_coro::executor;
  auto up = std::make_shared<Upstream>(ex);
  {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(
        host, port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (rec) forward_failed("resolve", rec);
    auto [cec, ep] =
        co_await up->stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) forward_failed("connect", cec);
  }
  up->stream.socket().set_option(tcp::no_delay(true));

  const std::string head = request_head(request, target);
  auto [hec, hn] = co_await asio::async_write(up->stream, asio::buffer(head),
                                              asio::as_tuple(asio::use_awaitable));
  if (hec) forward_failed("write", hec);
  // Until the answer is read, the main port's connection is closed on any way out (the head's
  // reader then ends too).
  struct CloseUnlessAnswered {
    Upstream* up;
    bool answered = false;
    ~CloseUnlessAnswered() {
      boost::system::error_code ignored;
      if (!answered) up->stream.socket().close(ignored);
    }
  } guard{up.get()};
  auto answer_head = std::make_shared<AnswerHead>();
  asio::co_spawn(ex, read_answer_head(up, request.method == Verb::head, answer_head),
                 asio::detached);
  if (common::http::BodyStreamPtr body = request.take_body()) {
    const bool chunked = chunked_body(request.headers);
    co_await send_body(*up, *body, chunked, *answer_head);
  }
  co_await answer_head->read->wait();
  if (answer_head->failure) forward_failed("read", answer_head->failure);
  guard.answered = true;

  auto& answer = up->parser->get();
  Response res(static_cast<common::http::Status>(answer.result_int()));
  const bool streamed = !up->parser->is_done();
  for (const auto& f : answer) {
    if (hop_by_hop(f.name())) continue;
    res.headers.insert(f.name_string(), f.value());
  }
  if (streamed) res.stream = std::make_shared<UpstreamBody>(std::move(up));
  co_return res;
}

// Binds like the main port's socket, a failure carrying the service's context.
class ProxySocket final : public common::http::MakeSocket {
 public:
  explicit ProxySocket(tcp::endpoint address) : address_(std::move(address)) {}
  tcp::acceptor make_socket(asio::any_io_executor ex) const override {
    try {
      return common::http::server_socket(std::move(ex), address_);
    } catch (const std::exception& e) {
      throw errors::Error(e.what()).context(
          fmt::format("Could not start {} on {}", kSiteProxyServiceName, endpoint_text(address_)));
    }
  }
  static std::string endpoint_text(const tcp::endpoint& e) {
    return fmt::format("{}:{}", e.address().to_string(), e.port());
  }

 private:
  tcp::endpoint address_;
};

runtime::Future<void> serve_proxy(std::shared_ptr<common::http::QuorvaHttpService> service,
                                  tcp::endpoint address, ShutdownBroadcast broadcast,
                                  std::function<void(tcp::endpoint)> on_listening) {
  log::info(kLogTarget, "Starting dev site proxy at {}...", ProxySocket::endpoint_text(address));
  const ProxySocket socket(address);
  runtime::Future<void> shutdown = broadcast.recv();
  co_await std::move(*service).serve(socket, std::move(shutdown), std::move(on_listening));
}

}  // namespace

runtime::Future<Response> proxy_method(std::string forward_prefix, Request& request) {
  std::optional<errors::Error> failure;
  try {
    co_return co_await forward(std::move(forward_prefix), request);
  } catch (const errors::Error& e) {
    failure.emplace(e);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure.emplace(errors::Error(e.what()));
  } catch (const std::exception& e) {
    failure.emplace(errors::Error(e.what()));
  }
  co_return common::http::error_response(std::move(*failure));
}

std::function<runtime::Future<void>()> dev_site_proxy(
    runtime::RuntimePtr rt, tcp::endpoint address, std::string forward_prefix,
    ShutdownBroadcast broadcast, std::function<void(tcp::endpoint)> on_listening) {
  common::http::Handler handler = [forward_prefix](Request& request) {
    return proxy_method(forward_prefix, request);
  };
  // Every path, routed directly rather than through a fallback: a request on the fallback has
  // no route label, and the service logs such a request's whole target (query included, which may
  // hold a credential) at info level.
  common::http::Router router;
  for (const char* pattern : {"/", "/*rest"}) {
    router.methods({Verb::get, Verb::post, Verb::delete_, Verb::patch, Verb::put, Verb::options},
                   pattern, handler,
                   // The main port applies the HTTP actions' own limit.
                   common::http::RouteOptions{common::http::kNoBodyLimit});
  }
  auto service = std::make_shared<common::http::QuorvaHttpService>(
      rt, std::move(router), kSiteProxyServiceName, "unknown", kSiteProxyMaxConcurrency,
      *common::knobs::HTTP_SERVER_TIMEOUT_DURATION,
      std::make_shared<common::http::NoopRouteMapper>());
  return [service, address, broadcast, on_listening] {
    return serve_proxy(service, address, broadcast, on_listening);
  };
}

std::function<runtime::Future<void>()> site_proxy_listener(
    runtime::RuntimePtr rt, const LocalConfig& config, ShutdownBroadcast broadcast,
    std::function<void(tcp::endpoint)> on_listening) {
  // The interface was checked when the command line was read.
  const tcp::endpoint address(asio::ip::make_address_v4(config.interface), config.site_proxy_port);
  return dev_site_proxy(std::move(rt), address, config.site_forward_prefix(), std::move(broadcast),
                        std::move(on_listening));
}

}  // namespace quorva::local_backend
