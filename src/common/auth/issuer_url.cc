#include "common/auth/issuer_url.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/auth/top_level_domains.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::auth {
namespace {

const RE2& PROTOCOL_REGEX() {
  static const RE2 kRegex(R"(^\w+://)");
  return kRegex;
}

[[noreturn]] void fail(std::string_view text, std::string_view reason) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "InvalidProviderDomainUrl",
      fmt::format("Invalid provider domain URL \"{}\": {}", text, reason)));
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The URL parser says only that a text is no URL; this names the likely reason from the
// authority, where the texts read here go wrong.
std::string parse_failure_reason(std::string_view url_text) {
  size_t start = url_text.find("://");
  if (start == std::string_view::npos) return "relative URL without a base";
  std::string_view rest = url_text.substr(start + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "invalid IPv6 address";
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "empty host";
  if (!port.empty() &&
      (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return "invalid port number";
  }
  if (host.front() == '[') return "invalid IPv6 address";
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return "invalid international domain name";
  }
  std::string_view last_label =
      host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (all_digits(last_label) || last_label.starts_with("0x") || last_label.starts_with("0X")) {
    return "invalid IPv4 address";
  }
  return "invalid domain character";
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes every IPv4 host as four decimal numbers, so a domain never looks like this.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    if (!all_digits(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool looks_like_domain(std::string_view host) {
  if (host == "localhost") return true;
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view tld = host.substr(dot + 1);
  return !tld.empty() && is_registered_top_level_domain(tld);
}

}  // namespace

bool has_protocol(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), PROTOCOL_REGEX());
}

IssuerUrl deserialize_issuer_url(std::string_view text) {
  if (text.starts_with('"')) fail(text, "starts with a double quote (\")");
  bool scheme_given = has_protocol(text);
  std::string url_text = scheme_given ? std::string(text) : "https://" + std::string(text);
  std::optional<url::Url> parsed = url::Url::parse(url_text);
  if (!parsed) fail(text, parse_failure_reason(url_text));
  std::string_view scheme = parsed->scheme();
  if (scheme != "https" && scheme != "http") fail(text, "scheme should be http or https");
  if (scheme == "http" && !is_loopback_host(parsed->host())) {
    fail(text, "http is only allowed for localhost, 127.0.0.1 and [::1]; use https");
  }
  if (!scheme_given && !looks_like_domain(parsed->host())) {
    fail(text, "Does not look like a URL (must have a scheme or end with a top-level domain)");
  }
  return IssuerUrl(std::move(url_text), std::move(*parsed));
}

}  // namespace quorva::common::auth
