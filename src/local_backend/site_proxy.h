#pragma once
// The HTTP-actions port: every request it accepts goes on, unchanged except for its target, to
// the HTTP-action routes of the main port, and the main port's answer comes back unchanged.
//
// The proxy is an HTTP service of its own ("backend_http_proxy", version text "unknown", at most 4
// requests in flight, the main port's request time-out), so `/version` and `/metrics` of this
// port are answered here and never forwarded. GET (with HEAD), POST, DELETE, PATCH, PUT and
// OPTIONS are forwarded on every path; any other method is answered 405 here.
//
// Forwarding (`proxy_method`): the new target is the forward prefix followed by the request's
// target exactly as received ("/hooks/x?y=1" -> "/http/hooks/x?y=1", "/" -> "/http/"): no escape
// is decoded and no "." or ".." segment removed. Method, headers (Host included) and body are
// sent as received, the body streamed in the framing the client used (Content-Length or
// chunked). The answer keeps its status, headers and body; its body is streamed back. Each
// request opens its own connection to the main port. A target that does not form a URI, or a
// main port that cannot be reached or breaks off before answering, gives the internal-error
// answer; the proxy keeps serving.
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "common/http/message.h"
#include "common/runtime/runtime.h"
#include "local_backend/config.h"
#include "local_backend/shutdown_broadcast.h"

namespace quorva::local_backend {

inline constexpr std::string_view kSiteProxyServiceName = "backend_http_proxy";
inline constexpr uint64_t kSiteProxyMaxConcurrency = 4;

// Forwards one request to `forward_prefix` ("http://127.0.0.1:3210/http"). Throws nothing the
// caller must handle: every failure is answered in the error response form.
runtime::Future<common::http::Response> proxy_method(std::string forward_prefix,
                                                     common::http::Request& request);

// The site-proxy listener on `address`, forwarding to `forward_prefix`, until the broadcast; then
// it drains its open requests. Logs "Starting dev site proxy at {}..." when started. The
// returned function starts serving when called (once); its future completes after the drain, or
// throws a bind, listen or serving failure with the context "Could not start backend_http_proxy
// on {address}". `on_listening` learns the bound address.
std::function<runtime::Future<void>()> dev_site_proxy(
    runtime::RuntimePtr rt, boost::asio::ip::tcp::endpoint address, std::string forward_prefix,
    ShutdownBroadcast broadcast,
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening = nullptr);

// `dev_site_proxy` on (`config.interface`, `config.site_proxy_port`) forwarding to
// `config.site_forward_prefix()`: the form the serving session puts beside `main_listener`.
std::function<runtime::Future<void>()> site_proxy_listener(
    runtime::RuntimePtr rt, const LocalConfig& config, ShutdownBroadcast broadcast,
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening = nullptr);

}  // namespace quorva::local_backend
