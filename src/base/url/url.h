#pragma once
// URLs by the WHATWG URL Standard: the basic parser (with or without a base URL), the component
// setters, and the application/x-www-form-urlencoded parser and serializer. Used where the server
// reads URLs from a JavaScript engine (stack-frame file names, module names) and by the script
// `URL` class.
//
// Internationalized domain names go through ICU's UTS #46 mapping (non-transitional, bidi and
// joiner checks, no hyphen or DNS length checks). Texts are UTF-8; queries are always UTF-8.
//
// Two URLs are equal when their serializations (`href`) are equal.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::url {

class Url {
 public:
  // The URL that `input` denotes, or none when it is not a valid absolute URL.
  static std::optional<Url> parse(std::string_view input);
  // `input` parsed against `base` (a relative reference resolves; an absolute URL ignores it).
  static std::optional<Url> parse(std::string_view input, const Url* base);
  // A relative reference joined onto `base` (RFC 3986 / WHATWG merging, then dot segments
  // removed): "//host/p" keeps only the scheme, "/p" also the authority, any other path is put in
  // place of the base path's last segment. Only for references that are no absolute URL and begin
  // with a path (not with "?" or "#"); none when `base` has an opaque path or the result does not
  // parse.
  static std::optional<Url> join(const Url& base, std::string_view relative);

  // The serialization: scheme ":" ["//" userinfo host [":" port]] path ["?" query] ["#" fragment].
  const std::string& href() const { return href_; }
  // Lower-cased, without the ":".
  std::string_view scheme() const { return part(0, scheme_end_); }
  bool is_special() const { return special_; }
  // Whether the URL has an authority (a host, possibly empty); "quorva:/a" has none.
  bool has_host() const { return host_begin_ != std::string::npos; }
  std::string_view username() const;
  std::string_view password() const;
  // The serialized host ("[...]" for IPv6); empty when there is none.
  std::string_view host() const;
  // None when absent or equal to the scheme's default port.
  std::optional<uint16_t> port() const { return port_; }
  // The serialized path ("pathname"): "/a/b" for hierarchical URLs, the opaque text otherwise.
  std::string_view path() const { return part(path_begin_, path_end_); }
  bool has_opaque_path() const { return opaque_path_; }
  // Without the "?" / "#"; none when the URL has no such component (an empty one is "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // The setters of the URL Standard: each parses its text with the matching state override and
  // leaves the URL as it was when the text is not allowed for it (a special scheme changed to a
  // non-special one, a host removed from a special URL, a port on a URL without a host, ...).
  // `set_href` is the exception: it returns false and changes nothing when the text is no URL.
  bool set_href(std::string_view text);
  void set_protocol(std::string_view text);
  void set_username(std::string_view text);
  void set_password(std::string_view text);
  void set_host(std::string_view text);
  void set_hostname(std::string_view text);
  void set_port(std::string_view text);
  void set_pathname(std::string_view text);
  void set_search(std::string_view text);
  void set_hash(std::string_view text);

  // The parsed components, as the setters and the parser keep them.
  struct Record {
    std::string scheme;
    std::string username, password;
    std::optional<std::string> host;  // serialized; "" is the empty host
    std::optional<uint16_t> port;
    bool opaque = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query, fragment;
  };

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }
  friend bool operator<(const Url& a, const Url& b) { return a.href_ < b.href_; }

 private:
  Url() = default;
  void serialize();
  std::string_view part(size_t begin, size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  std::string href_;
  size_t scheme_end_ = 0;
  // Offsets into href_; npos when the component is absent.
  size_t username_begin_ = std::string::npos, username_end_ = std::string::npos;
  size_t password_begin_ = std::string::npos, password_end_ = std::string::npos;
  size_t host_begin_ = std::string::npos, host_end_ = std::string::npos;
  size_t path_begin_ = 0, path_end_ = 0;
  size_t query_begin_ = std::string::npos, query_end_ = std::string::npos;
  size_t fragment_begin_ = std::string::npos;
  std::optional<uint16_t> port_;
  bool special_ = false;
  bool opaque_path_ = false;
  Record rec_;

  friend class Parser;
};

// One name or value written for an application/x-www-form-urlencoded query: ASCII letters, digits
// and "*-._" stay, every other byte is "%XY"; a space is "+" unless `space_as_plus` is false (for
// readers such as the Postgres client that decode "%20" but not "+").
std::string form_encode(std::string_view text, bool space_as_plus = true);

// One name or value of an application/x-www-form-urlencoded query: "+" is a space and "%XY" the
// byte XY; a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text);

// Every "%XY" (two hex digits) decoded to the byte XY; everything else, "+" and a "%" not
// followed by two hex digits included, stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded parser: pieces split at "&" (empty ones skipped), each
// split at its first "=", "+" as a space, percent-decoded, then decoded as UTF-8 with U+FFFD for
// ill-formed bytes. Duplicates stay, in input order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
// The serializer: form_encode of each name and value, "name=value" joined by "&".
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

// The domain-to-ASCII step of the host parser: UTS #46 mapping and Punycode; none on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace quorva::url

template <>
struct std::hash<quorva::url::Url> {
  size_t operator()(const quorva::url::Url& u) const noexcept {
    return std::hash<std::string>()(u.href());
  }
};
