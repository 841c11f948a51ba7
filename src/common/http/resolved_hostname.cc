#include "common/http/resolved_hostname.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/json/record.h"
#include "base/text/utf8.h"

namespace quorva::common::http {

namespace {

const RE2& quorva_domain_regex() {
  static const RE2* re = [] {
    auto* r = new RE2(std::string("(?P<instance>[a-zA-Z0-9-]+)(?:\\.[a-zA-Z0-9-]+)?\\.") +
                      std::string(kQuorvaDomainBase) + "\\.(?P<tld>cloud|site)$");
    QUORVA_CHECK(r->ok(), "invalid deployment domain pattern");
    return r;
  }();
  return *re;
}

// The host of "scheme://host:port/path", "host:port" or "[v6]:port"; none when there is none.
std::optional<std::string_view> uri_host(std::string_view uri) {
  if (const size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
  }
  uri = uri.substr(0, uri.find_first_of("/?#"));
  if (const size_t at = uri.rfind('@'); at != std::string_view::npos) uri.remove_prefix(at + 1);
  if (uri.starts_with('[')) {
    const size_t close = uri.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    uri = uri.substr(0, close + 1);
  } else if (const size_t colon = uri.rfind(':'); colon != std::string_view::npos) {
    uri = uri.substr(0, colon);
  }
  if (uri.empty()) return std::nullopt;
  return uri;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The `host` directive of the first element of a `Forwarded` value.
std::optional<std::string> forwarded_host(std::string_view value) {
  value = value.substr(0, value.find(','));
  while (!value.empty()) {
    const size_t semi = value.find(';');
    std::string_view pair = trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(pair.substr(0, eq));
    if (key.size() != 4 || !(key[0] == 'h' || key[0] == 'H') ||
        (key.substr(1) != "ost" && key.substr(1) != "OST")) {
      continue;
    }
    std::string_view host = trim(pair.substr(eq + 1));
    if (host.size() >= 2 && host.front() == '"' && host.back() == '"') {
      host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
  }
  return std::nullopt;
}

}  // namespace

RequestDestination request_destination_from_json(const json::Value& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1 &&
             value.as_object()[0].value.is_null()) {
    name = &value.as_object()[0].key;
  } else {
    json::fail_data(json::invalid_type(json::describe(value), "variant identifier"));
  }
  for (RequestDestination d : kAllRequestDestinations) {
    if (to_string(d) == *name) return d;
  }
  json::fail_data(
      json::unknown_variant(*name, json::expected_names({"quorvaCloud", "quorvaSite"})));
}

std::optional<ResolvedHostname> resolve_quorva_domain(std::string_view uri) {
  auto host = uri_host(uri);
  if (!host) throw errors::Error("URI does not have valid host");
  std::string instance, tld;
  if (!RE2::PartialMatch(*host, quorva_domain_regex(), &instance, &tld)) return std::nullopt;
  return ResolvedHostname{std::move(instance), tld == "site" ? RequestDestination::QuorvaSite
                                                             : RequestDestination::QuorvaCloud};
}

std::optional<std::string> request_host(const Request& request) {
  if (auto v = request.header("forwarded")) {
    if (auto h = forwarded_host(*v)) return h;
  }
  if (auto v = request.header("x-forwarded-host")) return std::string(*v);
  if (auto v = request.header("host")) return std::string(*v);
  if (request.target.find("://") != std::string::npos) {
    if (auto h = uri_host(request.target)) return std::string(*h);
  }
  return std::nullopt;
}

ResolvedHostname ExtractResolvedHostname::extract(const Request& request) {
  if (auto host = request_host(request)) {
    try {
      if (auto resolved = resolve_quorva_domain(*host)) return *resolved;
    } catch (const errors::Error&) {
      // Falls back below, silently.
    }
  }
  const char* site = std::getenv("QUORVA_SITE");
  return ResolvedHostname{site ? std::string(site) : std::string(),
                          RequestDestination::QuorvaCloud};
}

}  // namespace quorva::common::http
