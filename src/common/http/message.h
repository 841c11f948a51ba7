#pragma once
// The request and response as the handlers and middleware of an HTTP service see them.
//
// A `Request` is the parsed head plus a lazily read body: nothing of the body has been read when
// the handler starts, so a handler that refuses a request on its head costs no body reading.
// The body can be taken once (`take_body`); what a handler leaves unread is drained by the
// connection after the response, or the connection is closed.
//
// A `Response` is a status, headers and a body that is either held whole (`body`) or produced
// piece by piece (`stream`, sent chunked after `body`'s bytes). A response with `upgrade` set
// hands the connection over (see `UpgradedConnection`).
//
// Failures: handlers and middleware throw `errors::Error`; the service answers it in the error
// response form (http_response_error.h).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/cookies.h"
#include "common/http/h2_tunnel.h"
#include "common/runtime/runtime.h"

namespace quorva::common::http {

namespace beast_http = boost::beast::http;
using Verb = beast_http::verb;
using Status = beast_http::status;
using Field = beast_http::field;
using Fields = beast_http::fields;
using PeerAddress = boost::asio::ip::tcp::endpoint;

// The body limit of a route that sets none.
inline constexpr uint64_t kDefaultBodyLimit = 2097152;
// A route's body limit that switches the limit off.
inline constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

// A body read or produced piece by piece. One reader at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece (never empty), or none at the end. Throws `errors::Error` when the body
  // cannot be read (the connection broke, a malformed chunk).
  virtual runtime::Future<std::optional<std::string>> next() = 0;
};
using BodyStreamPtr = std::unique_ptr<BodyStream>;

// A body held in memory, yielded as one piece (tests, requests made inside the process).
BodyStreamPtr body_from_string(std::string body);

struct Request {
  Verb method = Verb::get;
  // The method as sent (for methods Beast does not know, where `method` is `unknown`).
  std::string method_name = "GET";
  // The request target as sent: origin form ("/path?query"), absolute or authority form.
  std::string target = "/";
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  Fields headers;
  // The connection's peer, recorded by the serving loop; none for requests made in-process.
  std::optional<PeerAddress> peer;

  // Set by the router before any layer runs: the pattern of the matched route as registered
  // ("/api/:client_version/sync"); none when no route matched (the fallback runs).
  std::optional<std::string> matched_route;
  // The matched pattern's parameters, percent-decoded, in the pattern's order.
  std::vector<std::pair<std::string, std::string>> path_params;
  // The limit the route attached; none when it attached none (`kDefaultBodyLimit` applies).
  std::optional<uint64_t> body_limit;

  // The body; null when the request has none or it was taken.
  BodyStreamPtr body;
  // The request's cookies: the jar the service's cookie layer made, whose changes it sends back
  // as `Set-Cookie` headers. Use `cookie_jar()`.
  std::shared_ptr<Cookies> cookies;

  // The path part of the target (without the query); "/" when empty. For an absolute target the
  // path after the authority.
  std::string_view path() const;
  // The text after the first "?", none without one.
  std::optional<std::string_view> query() const;
  // The first value of a header, none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The limit that applies to this request's body.
  uint64_t effective_body_limit() const { return body_limit.value_or(kDefaultBodyLimit); }
  // Takes the body (null when there is none or it was taken already).
  BodyStreamPtr take_body() { return std::move(body); }
  // The cookie jar; made from the `Cookie` headers when no layer made one (the changes of such
  // a jar reach no response).
  Cookies& cookie_jar() {
    if (!cookies) cookies = std::make_shared<Cookies>(headers);
    return *cookies;
  }
};

// The connection of an upgraded request, handed to `Response::upgrade` after the handler and the
// layers have finished. Over HTTP/1.1, `stream` is the connection: nothing has been written on it
// for the request, the upgrade's owner writes the handshake answer itself (so that its codec
// negotiates what it needs), and `buffer` holds any bytes already read past the request head.
// Over HTTP/2 (an extended CONNECT), `tunnel` is the stream, whose answer the connection has
// already sent.
struct UpgradedConnection {
  std::optional<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer buffer;
  std::optional<H2Tunnel> tunnel;
};
using UpgradeHandler = std::function<void(UpgradedConnection)>;

struct Response {
  Status status = Status::ok;
  Fields headers;
  std::string body;
  // When set, the body is sent chunked: first `body`'s bytes (if any), then every piece. With a
  // `Content-Length` header, the pieces go out unchunked and must add up to that length (the
  // connection closes when they do not).
  std::shared_ptr<BodyStream> stream;
  // When set, the connection is handed over after the response passed the layers (the layers
  // see `status`, 101 for a WebSocket); no byte of this response is written by the connection.
  UpgradeHandler upgrade;

  Response() = default;
  explicit Response(Status s) : status(s) {}
  Response(Status s, std::string content_type, std::string b) : status(s), body(std::move(b)) {
    headers.set(Field::content_type, content_type);
  }
  // 200 with `text/plain; charset=utf-8`.
  static Response text(std::string body);
  uint16_t status_code() const { return static_cast<uint16_t>(status); }
};

}  // namespace quorva::common::http
