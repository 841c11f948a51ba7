#pragma once
// The one way the process builds its outbound HTTP client (fetch in actions, log sinks, identity
// providers): libcurl's multi interface on the process's one HTTP engine thread (shared with the
// AWS transport), with the egress proxy, the `User-Agent` and the TLS settings shared by every
// request.
//
// A proxy URL, when given, carries every request of every scheme (HTTPS through a CONNECT
// tunnel), and tells the proxy which deployment asks with `Proxy-Authorization: <instance
// name>`, also on the CONNECT; the environment's proxy variables are then ignored. Without one
// the environment's proxy settings apply. Every request carries `User-Agent: Quorva/1.0`; gzip
// and br bodies reach the caller decoded (the client offers them when the request names no
// `Accept-Encoding` itself); HTTP/2 is negotiated by ALPN ("h2", then "http/1.1"). There are no
// time-outs: a caller that wants one wraps the call.
#include <optional>
#include <string>

#include "common/http/fetch_client.h"
#include "common/runtime/runtime.h"

namespace quorva::common::http {

struct RedirectPolicy {
  long max_redirects = 10;
  static RedirectPolicy none() { return RedirectPolicy{0}; }
};

inline constexpr std::string_view kUserAgent = "Quorva/1.0";

class ProxiedHttpClient {
 public:
  // Throws when the instance name is not a valid header value (visible ASCII).
  ProxiedHttpClient(std::optional<std::string> proxy_url, std::string instance_name,
                    RedirectPolicy policy);

  // Sends the request and gives the response as soon as its head has arrived, whatever its
  // status; a proxy's refusal of a CONNECT comes back as a 407 response without a body. Throws
  // `FetchAborted` when the request's signal fires before the head, a plain error for a URL
  // that does not parse or has no host, a scheme other than http and https, a method or header
  // that is not valid HTTP, a failing request body, and transport failures.
  runtime::Future<HttpResponseStream> send(HttpRequestStream request) const;

  const std::optional<std::string>& proxy_url() const { return proxy_url_; }

 private:
  std::optional<std::string> proxy_url_;
  std::string instance_name_;
  RedirectPolicy policy_;
};

ProxiedHttpClient build_proxied_http_client(std::optional<std::string> proxy_url,
                                            std::string instance_name, RedirectPolicy policy);

}  // namespace quorva::common::http
