#pragma once
// The cookies of one request: those the client sent (every `Cookie` header, HTTP/2 sends them
// as several) and those the handler sets or removes, which the cookie layer of the service turns
// into `Set-Cookie` response headers once the handler has answered (middleware.h).
//
// Reading sees the handler's own changes: a cookie the handler added is read back, a removed one
// is gone. Names and values are kept as sent (no percent-decoding); a surrounding pair of double
// quotes is taken off a value. Request pieces without "=" or with an empty name are skipped.
//
// Setting refuses (throws `errors::Error`) a name that is not an RFC 6265 token and a value or
// attribute holding a control character, ";", "," or a blank outside the value's rules, so that
// nothing a handler passes on can add attributes or headers of its own.
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::common::http {

enum class SameSite { Strict, Lax, None };

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> domain;
  std::optional<std::chrono::seconds> max_age;
  // Seconds since the Unix epoch, written in the IMF-fixdate form.
  std::optional<int64_t> expires;
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;

  // "name=value; Path=/; Max-Age=60; HttpOnly" (attributes in the order of the fields above).
  // Throws `errors::Error` on a name, value or attribute that may not be sent.
  std::string to_set_cookie() const;
};

// `Cookie` header values parsed into name/value pairs, in order (several headers joined).
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view value);

// The jar of one request. Shared between the cookie layer and the handler; safe to use from any
// task of the request.
class Cookies {
 public:
  Cookies() = default;
  // The cookies of the request's `Cookie` headers.
  explicit Cookies(const boost::beast::http::fields& headers);

  // The value of a cookie, seen through the handler's changes; none when absent or removed.
  std::optional<std::string> get(std::string_view name) const;
  // Every cookie as the handler sees it now (request order, then added ones).
  std::vector<std::pair<std::string, std::string>> list() const;
  // Sets a cookie in the response (replacing an earlier change of the same name and path).
  // Throws `errors::Error` when the cookie may not be sent.
  void add(Cookie cookie);
  // Removes a cookie: the response tells the client to drop it (empty value, Max-Age=0, an
  // expiry in the past), unless the client never had it.
  void remove(std::string_view name, std::optional<std::string> path = std::nullopt);

  // The `Set-Cookie` header values of the changes, in order.
  std::vector<std::string> set_cookie_headers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> original_;
  // Changes in order; a removal is a cookie with `removed` set.
  struct Change {
    Cookie cookie;
    bool removed = false;
  };
  std::vector<Change> changes_;
};

}  // namespace quorva::common::http
