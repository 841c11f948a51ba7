#include "http_client/cached_http_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/error/error.h"
#include "common/tracing/span.h"
#include "common/knobs/knobs.h"
#include "common/runtime/propagate_tracing_blocking.h"

namespace quorva::http_client {
namespace {

using authentication::ProviderRequest;
using authentication::ProviderResponse;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
  ProviderResponse response;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Collected*>(user)->response.body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    c->response.headers.clear();  // a new response (after a redirect or a 100)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    c->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct Sent {
  ProviderResponse response;
  long connect_code = 0;
};

Sent perform(const ProviderRequest& request, const std::optional<std::string>& proxy,
             const std::string& user_agent, long max_redirects) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), request.method) == std::end(kMethods)) {
    throw errors::Error(fmt::format("invalid HTTP method {}", request.method));
  }
  init_curl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw errors::Error("could not create an HTTP request");
  Collected collected;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  // An explicit proxy, or none at all: the environment's proxy variables are not consulted.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (connect_code == 407) return Sent{{}, connect_code};
  if (rc != CURLE_OK)
    throw errors::Error(fmt::format("error sending request: {}", curl_easy_strerror(rc)));
  collected.response.status = static_cast<uint16_t>(status);
  return Sent{std::move(collected.response), connect_code};
}

std::optional<std::string_view> validator(const ProviderResponse& r, std::string_view name) {
  return r.header(name);
}

void set_header(ProviderResponse& r, std::string_view name, std::string value) {
  std::erase_if(r.headers,
                [&](const auto& h) { return authentication::eq_ignore_ascii_case(h.first, name); });
  r.headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

void log_http_response(authentication::HttpClientPurpose purpose, bool cache_hit) {
  metrics::log_counter_with_labels(*HTTP_CLIENT_REQUESTS_TOTAL, 1,
                                   {{"purpose", authentication::to_string(purpose)},
                                    {"cache_hit", cache_hit ? "true" : "false"}});
}

runtime::Future<ProviderResponse> ProxiedHttpClient::send(ProviderRequest request) const {
  // Not a coroutine itself: the blocking call's own frame owns the request.
  return runtime::propagate_tracing_blocking([request = std::move(request), proxy = proxy_url_,
                                              agent = user_agent_,
                                              redirects = policy_.max_redirects] {
    Sent sent = perform(request, proxy, agent, redirects);
    if (sent.connect_code == 407) sent.response.status = 407;
    return std::move(sent.response);
  });
}

ProxiedHttpClient build_proxied_http_client(std::optional<std::string> proxy_url,
                                            std::string instance_name, RedirectPolicy policy) {
  return ProxiedHttpClient(std::move(proxy_url), std::move(instance_name), policy);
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
