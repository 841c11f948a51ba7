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
#include "http_client/http_cache.h"
#include "metrics/reporting.h"

namespace quorva::http_client {

inline constinit metrics::Lazy<metrics::CounterVec> HTTP_CLIENT_REQUESTS_TOTAL{[] {
  return metrics::register_counter_vec(
      "http_client_requests_total", "Count of requests made using the internal cached HTTP client",
      {"purpose", "cache_hit"});
}};

void log_http_response(authentication::HttpClientPurpose purpose, bool cache_hit);

struct RedirectPolicy {
  long max_redirects = 10;
};

// A plain (uncached) client. Requests run on the process's blocking threads; a method other
// than GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS, a URL curl cannot use and transport
// failures are thrown as plain errors.
class ProxiedHttpClient {
 public:
  ProxiedHttpClient(std::optional<std::string> proxy_url, std::string instance_name,
                    RedirectPolicy policy)
      : proxy_url_(std::move(proxy_url)),
        user_agent_("quorva-backend/" + instance_name),
        policy_(policy) {}

  runtime::Future<authentication::ProviderResponse> send(
      authentication::ProviderRequest request) const;

 private:
  std::optional<std::string> proxy_url_;
  std::string user_agent_;
  RedirectPolicy policy_;
};

ProxiedHttpClient build_proxied_http_client(std::optional<std::string> proxy_url,
                                            std::string instance_name, RedirectPolicy policy);

// The process-wide store, bounded by HTTP_CACHE_SIZE bytes, made on first use.
ResponseStore& response_cache();

class CachedHttpClient final : public authentication::ProviderHttpClient {
 public:
  // The runtime's wall clock decides freshness.
  CachedHttpClient(runtime::RuntimePtr rt, std::optional<std::string> proxy_url,
                   std::string instance_name, RedirectPolicy policy)
      : rt_(std::move(rt)),
        client_(std::make_shared<ProxiedHttpClient>(
            build_proxied_http_client(std::move(proxy_url), std::move(instance_name), policy))) {}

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
