#include "aws_utils/endpoint.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::aws_utils {

Endpoint parse_endpoint(const std::string& url, std::string_view service) {
  CURLU* u = curl_url();
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_url{u};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw errors::Error(fmt::format("invalid {} endpoint URL {:?}", service, url));
  }
  auto part = [&](CURLUPart p) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u, p, &s, 0) == CURLUE_OK && s != nullptr) out = s;
    curl_free(s);
    return out;
  };
  Endpoint e;
  e.scheme = part(CURLUPART_SCHEME);
  e.host = part(CURLUPART_HOST);
  e.port = part(CURLUPART_PORT);
  e.path = part(CURLUPART_PATH);
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  if (e.scheme != "http" && e.scheme != "https") {
    throw errors::Error(fmt::format("{} endpoint URL {:?} is not http or https", service, url));
  }
  if (e.host.empty()) {
    throw errors::Error(fmt::format("{} endpoint URL {:?} has no host", service, url));
  }
  if ((e.scheme == "http" && e.port == "80") || (e.scheme == "https" && e.port == "443")) {
    e.port.clear();
  }
  return e;
}

}  // namespace quorva::aws_utils
