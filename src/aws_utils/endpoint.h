#pragma once
// The custom endpoint of an AWS client (an S3-compatible store, a loopback service in tests):
// the parts its request URLs are made of.
#include <string>
#include <string_view>

namespace quorva::aws_utils {

struct Endpoint {
  std::string scheme;
  // As in a URL (IPv6 in brackets).
  std::string host;
  // Empty for the scheme's default.
  std::string port;
  // A path prefix without a trailing "/" (usually empty).
  std::string path;

  // host[:port], as the Host header gives it.
  std::string authority() const { return port.empty() ? host : host + ":" + port; }
};

// Parses an http or https URL with a host; `service` names the client in the errors ("invalid
// {service} endpoint URL {url:?}", "{service} endpoint URL {url:?} is not http or https",
// "{service} endpoint URL {url:?} has no host").
Endpoint parse_endpoint(const std::string& url, std::string_view service);

}  // namespace quorva::aws_utils
