#pragma once
// The production `FetchClient`: the process's HTTP client (built on the first fetch and shared
// by every later one) following no redirects, with the egress proxy's refusal of a destination
// (407) turned into the error "Request to {url} forbidden".
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/fetch/http_client.h"
#include "common/http/fetch_client.h"

namespace quorva::common::http {

class ProxiedFetchClient final : public FetchClient {
 public:
  // Nothing is built or contacted yet.
  ProxiedFetchClient(std::optional<std::string> proxy_url, std::string instance_name,
                     RedirectPolicy policy = RedirectPolicy::none())
      : proxy_url_(std::move(proxy_url)),
        instance_name_(std::move(instance_name)),
        policy_(policy) {}

  runtime::Future<HttpResponseStream> fetch(HttpRequestStream request) override;

 private:
  const ProxiedHttpClient& client();

  std::optional<std::string> proxy_url_;
  std::string instance_name_;
  RedirectPolicy policy_;
  std::once_flag built_;
  std::optional<ProxiedHttpClient> client_;
};

}  // namespace quorva::common::http
