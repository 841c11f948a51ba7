#include "http_client/cached_http_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/error/error.h"
#include "base/text/ascii.h"
#include "common/tracing/span.h"
#include "common/knobs/knobs.h"
#include "common/runtime/runtime.h"

namespace quorva::http_client {
namespace {

using authentication::ProviderRequest;
using authentication::ProviderResponse;

std::optional<std::string_view> validator(const ProviderResponse& r, std::string_view name) {
  return r.header(name);
}

void set_header(ProviderResponse& r, std::string_view name, std::string value) {
  std::erase_if(r.headers,
                [&](const auto& h) { return text::eq_ignore_ascii_case(h.first, name); });
  r.headers.emplace_back(std::string(name), std::move(value));
}

constexpr runtime::Duration kExchangeTimeout = std::chrono::seconds(30);

runtime::Future<ProviderResponse> exchange_whole(const common::http::ProxiedHttpClient& client,
                                                 common::http::HttpRequestStream request) {
  common::http::HttpResponseStream res = co_await client.send(std::move(request));
  ProviderResponse response;
  response.status = res.status;
  response.headers = std::move(res.headers);
  while (std::optional<std::string> chunk = co_await res.body->next()) response.body += *chunk;
  co_return response;
}

}  // namespace

void log_http_response(authentication::HttpClientPurpose purpose, bool cache_hit) {
  metrics::log_counter_with_labels(*HTTP_CLIENT_REQUESTS_TOTAL, 1,
                                   {{"purpose", authentication::to_string(purpose)},
                                    {"cache_hit", cache_hit ? "true" : "false"}});
}

runtime::Future<ProviderResponse> ProxiedHttpClient::send(ProviderRequest request) const {
  common::http::HttpRequestStream out;
  out.headers = std::move(request.headers);
  out.url = std::move(request.url);
  out.method = std::move(request.method);
  if (!request.body.empty()) {
    // The whole body is known: send its length rather than chunks.
    const bool has_length = std::any_of(out.headers.begin(), out.headers.end(), [](const auto& h) {
      return text::eq_ignore_ascii_case(h.first, "content-length");
    });
    if (!has_length) out.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    out.body = common::http::chunk_stream({std::move(request.body)});
  }
  runtime::Future<ProviderResponse> exchange = exchange_whole(client_, std::move(out));
  co_return co_await runtime::with_timeout(*rt_, "identity provider request", kExchangeTimeout,
                                           std::move(exchange));
}

ResponseStore& response_cache() {
  static ResponseStore store(*common::knobs::HTTP_CACHE_SIZE);
  return store;
}

runtime::Future<ProviderResponse> CachedHttpClient::request(
    ProviderRequest request, authentication::HttpClientPurpose purpose) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "http_client::cached_http_client_inner::{{closure}}");
  const std::string url = request.url;
  const bool cacheable_method = request.method == "GET";
  const std::string key = fmt::format("{}:{}", request.method, request.url);
  ResponseStore& cache = response_cache();
  std::shared_ptr<const StoredResponse> stored = cacheable_method ? cache.get(key) : nullptr;
  const auto now = rt_->system_time();
  ProviderResponse response;
  bool hit = false;
  if (stored && now - stored->stored_at < stored->lifetime) {
    response = stored->response;
    hit = true;
  } else {
    if (stored) {
      if (auto etag = validator(stored->response, "etag")) {
        request.headers.emplace_back("If-None-Match", std::string(*etag));
      }
      if (auto lm = validator(stored->response, "last-modified")) {
        request.headers.emplace_back("If-Modified-Since", std::string(*lm));
      }
    }
    response = co_await client_->send(std::move(request));
    if (response.status == 407) throw errors::Error(fmt::format("Request to {} forbidden", url));
    if (stored && response.status == 304) {
      // Unchanged: serve the stored body with the refreshed headers.
      ProviderResponse merged = stored->response;
      for (const auto& [k, v] : response.headers) set_header(merged, k, v);
      response = std::move(merged);
      hit = true;
    }
    const Clock::time_point stored_at = rt_->system_time();
    if (cacheable_method) {
      if (std::optional<std::chrono::seconds> lifetime = cacheable_lifetime(response, stored_at)) {
        cache.put(key, std::make_shared<const StoredResponse>(
                           StoredResponse{response, stored_at, *lifetime}));
      } else if (response.status != 304) {
        cache.remove(key);
      }
    }
  }
  set_header(response, "x-cache", hit ? "HIT" : "MISS");
  const std::optional<std::string_view> x_cache = response.header("x-cache");
  log_http_response(purpose, x_cache && *x_cache == "HIT");
  co_return response;
}

}  // namespace quorva::http_client
