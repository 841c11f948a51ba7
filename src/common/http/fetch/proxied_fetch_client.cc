#include "common/http/fetch/proxied_fetch_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

namespace quorva::common::http {

const ProxiedHttpClient& ProxiedFetchClient::client() {
  // Concurrent first requests wait for the one build.
  std::call_once(built_, [this] {
    client_.emplace(build_proxied_http_client(proxy_url_, instance_name_, policy_));
  });
  return *client_;
}

runtime::Future<HttpResponseStream> ProxiedFetchClient::fetch(HttpRequestStream request) {
  const ProxiedHttpClient& http = client();
  const std::string url = request.url;
  HttpResponseStream response = co_await http.send(std::move(request));
  if (response.status == 407) {
    // Dropping the response abandons the exchange.
    throw errors::Error(fmt::format("Request to {} forbidden", url));
  }
  co_return response;
}

}  // namespace quorva::common::http
