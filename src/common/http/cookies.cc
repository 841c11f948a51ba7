#include "common/http/cookies.h"

#include <fmt/format.h>

#include <ctime>

#include "errors/error_chain.h"

namespace quorva::common::http {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 6265 cookie-octet: visible ASCII but DQUOTE, ",", ";" and "\".
bool is_cookie_octet(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool valid_value(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  for (char c : value) {
    if (!is_cookie_octet(c)) return false;
  }
  return true;
}

// Path and Domain: any visible ASCII or blank but ";" and ",".
bool valid_attribute(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == ';' || c == ',') return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string imf_fixdate(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  const size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(out, n);
}

[[noreturn]] void refuse(std::string message) { throw ::quorva::errors::Error(std::move(message)); }

}  // namespace

std::string Cookie::to_set_cookie() const {
  if (!valid_name(name)) refuse(fmt::format("invalid cookie name {:?}", name));
  if (!valid_value(value)) refuse(fmt::format("invalid value of cookie {}", name));
  std::string out = name + "=" + value;
  if (path) {
    if (!valid_attribute(*path)) refuse(fmt::format("invalid Path of cookie {}", name));
    out += "; Path=" + *path;
  }
  if (domain) {
    if (!valid_attribute(*domain)) refuse(fmt::format("invalid Domain of cookie {}", name));
    out += "; Domain=" + *domain;
  }
  if (max_age) out += fmt::format("; Max-Age={}", max_age->count());
  if (expires) out += "; Expires=" + imf_fixdate(*expires);
  if (secure) out += "; Secure";
  if (http_only) out += "; HttpOnly";
  if (same_site) {
    switch (*same_site) {
      case SameSite::Strict:
        out += "; SameSite=Strict";
        break;
      case SameSite::Lax:
        out += "; SameSite=Lax";
        break;
      case SameSite::None:
        out += "; SameSite=None";
        break;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!value.empty()) {
    const size_t semi = value.find(';');
    std::string_view piece = trim_blanks(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_blanks(piece.substr(0, eq));
    std::string_view v = trim_blanks(piece.substr(eq + 1));
    if (name.empty()) continue;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out.emplace_back(std::string(name), std::string(v));
  }
  return out;
}

Cookies::Cookies(const boost::beast::http::fields& headers) {
  for (auto [it, end] = headers.equal_range(boost::beast::http::field::cookie); it != end; ++it) {
    auto pairs = parse_cookie_header(std::string_view(it->value().data(), it->value().size()));
    for (auto& p : pairs) original_.push_back(std::move(p));
  }
}

std::optional<std::string> Cookies::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    if (it->cookie.name == name) {
      if (it->removed) return std::nullopt;
      return it->cookie.value;
    }
  }
  for (const auto& [n, v] : original_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Cookies::list() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, v] : original_) names.push_back(n);
    for (const auto& c : changes_) names.push_back(c.cookie.name);
  }
  for (const auto& n : names) {
    bool seen = false;
    for (const auto& [m, v] : out) seen = seen || m == n;
    if (seen) continue;
    if (auto v = get(n)) out.emplace_back(n, std::move(*v));
  }
  return out;
}

void Cookies::add(Cookie cookie) {
  (void)cookie.to_set_cookie();  // refuses what may not be sent, now rather than after the handler
  std::lock_guard lock(mu_);
  std::erase_if(changes_, [&](const Change& c) {
    return c.cookie.name == cookie.name && c.cookie.path == cookie.path;
  });
  changes_.push_back(Change{std::move(cookie), false});
}

void Cookies::remove(std::string_view name, std::optional<std::string> path) {
  Cookie removal;
  removal.name = std::string(name);
  removal.path = std::move(path);
  removal.max_age = std::chrono::seconds(0);
  removal.expires = 0;
  (void)removal.to_set_cookie();
  std::lock_guard lock(mu_);
  std::erase_if(changes_, [&](const Change& c) {
    return c.cookie.name == removal.name && c.cookie.path == removal.path;
  });
  bool sent = false;
  for (const auto& [n, v] : original_) sent = sent || n == name;
  // A cookie the client never sent needs no removal; the handler's own addition is undone above.
  if (sent) changes_.push_back(Change{std::move(removal), true});
}

std::vector<std::string> Cookies::set_cookie_headers() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(changes_.size());
  for (const auto& c : changes_) out.push_back(c.cookie.to_set_cookie());
  return out;
}

}  // namespace quorva::common::http
