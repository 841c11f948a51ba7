#pragma once
// The HTTP client through which identity providers are reached: libcurl (through the configured
// egress proxy, following a bounded number of redirects, http and https only) behind the one
// process-wide response cache, whose entries the providers' own caching headers govern. Each
// request carries a purpose and is counted by purpose and by whether the cache answered
// ("http_client_requests_total").
#include <memory>
#include <optional>
#include <string>

#include "authentication/provider_http_client.h"
#include "common/http/fetch/http_client.h"
#include "http_client/http_cache.h"
#include "metrics/reporting.h"

namespace quorva::http_client {

inline constinit metrics::Lazy<metrics::CounterVec> HTTP_CLIENT_REQUESTS_TOTAL{[] {
  return metrics::register_counter_vec(
      "http_client_requests_total", "Count of requests made using the internal cached HTTP client",
      {"purpose", "cache_hit"});
}};

void log_http_response(authentication::HttpClientPurpose purpose, bool cache_hit);

using common::http::RedirectPolicy;

// A plain (uncached) client over the process's one outbound HTTP client
// (common/http/fetch/http_client.h): the same egress proxy, `User-Agent` and TLS settings as
// `fetch()`. The whole response is read; each exchange is bounded by 30 seconds, so a stalled
// provider fails the token check instead of holding it. A method that is not an HTTP token, a
// URL that does not parse or is not http or https and transport failures are thrown as plain
// errors; a 407 comes back as a response.
class ProxiedHttpClient {
 public:
  ProxiedHttpClient(runtime::RuntimePtr rt, common::http::ProxiedHttpClient client)
      : rt_(std::move(rt)), client_(std::move(client)) {}

  runtime::Future<authentication::ProviderResponse> send(
      authentication::ProviderRequest request) const;

 private:
  runtime::RuntimePtr rt_;
  common::http::ProxiedHttpClient client_;
};

// The process-wide store, bounded by HTTP_CACHE_SIZE bytes, made on first use.
ResponseStore& response_cache();

class CachedHttpClient final : public authentication::ProviderHttpClient {
 public:
  // The runtime's wall clock decides freshness.
  CachedHttpClient(runtime::RuntimePtr rt, std::optional<std::string> proxy_url,
                   std::string instance_name, RedirectPolicy policy)
      : rt_(std::move(rt)),
        client_(std::make_shared<ProxiedHttpClient>(
            rt_, common::http::build_proxied_http_client(std::move(proxy_url),
                                                         std::move(instance_name), policy))) {}

  // Every response carries "x-cache": "HIT" when the stored response answered (fresh, or
  // revalidated unchanged), "MISS" otherwise. A 407 from a proxy fails with "Request to {url}
  // forbidden" and is not counted.
  runtime::Future<authentication::ProviderResponse> request(
      authentication::ProviderRequest request, authentication::HttpClientPurpose purpose) override;

 private:
  runtime::RuntimePtr rt_;
  std::shared_ptr<ProxiedHttpClient> client_;
};

}  // namespace quorva::http_client
