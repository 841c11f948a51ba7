#include "base/url/url.h"

#include <boost/url/ipv6_address.hpp>

#include <array>
#include <cstdio>
#include <vector>

namespace quorva::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. None when it is not a
// number; the value saturates above 2^32 (enough to fail the range checks).
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// The IPv4 parser; none on failure.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 0xff),
                static_cast<unsigned>((address >> 8) & 0xff), static_cast<unsigned>(address & 0xff));
  return std::string(buf);
}

// "[...]" input (brackets included); none when the inside is not an IPv6 address. Serialized as
// the standard does: lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces compressed to "::", no dotted IPv4 tail.
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
  auto parsed = boost::urls::parse_ipv6_address(bracketed.substr(1, bracketed.size() - 2));
  if (!parsed) return std::nullopt;
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The host parser. `special` selects domain rules; otherwise the host is opaque.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input);
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    }
    std::string out;
    percent_encode_into(out, input, EncodeSet::c0_control);
    return out;
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    // Internationalized names need the IDNA mapping, which this layer does not carry.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
    c = to_lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  auto dot = [](std::string_view p) { return p == "." || p == "%2e" || p == "%2E"; };
  for (size_t split = 1; split < s.size(); ++split) {
    if (dot(s.substr(0, split)) && dot(s.substr(split))) return true;
  }
  return false;
}

}  // namespace

// Assembles the serialization and records the offsets of the components.
class UrlBuilder {
 public:
  // Parses everything after the scheme's ":".
  static std::optional<Url> build(std::string scheme, std::string_view rest) {
    Url url;
    url.special_ = is_special_scheme(scheme);
    url.href_ = std::move(scheme);
    url.scheme_end_ = url.href_.size();
    url.href_ += ':';
    const bool special = url.special_;
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

    std::string_view after_authority = rest;
    if (url.scheme() == "file") {
      url.href_ += "//";
      if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#')
          ++end;
        std::string host;
        if (end > 0) {
          auto parsed = parse_host(rest.substr(0, end), true);
          if (!parsed) return std::nullopt;
          if (*parsed != "localhost") host = std::move(*parsed);
        }
        url.host_begin_ = url.href_.size();
        url.href_ += host;
        url.host_end_ = url.href_.size();
        after_authority = rest.substr(end);
      } else {
        url.host_begin_ = url.host_end_ = url.href_.size();
        after_authority = rest;
      }
    } else if (special) {
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      auto tail = authority(url, rest, true);
      if (!tail) return std::nullopt;
      after_authority = *tail;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      auto tail = authority(url, rest.substr(2), false);
      if (!tail) return std::nullopt;
      after_authority = *tail;
    } else if (rest.empty() || rest.front() != '/') {
      // An opaque path: "node:internal/x", "mailto:a@b".
      url.opaque_path_ = true;
      size_t end = 0;
      while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
      url.path_begin_ = url.href_.size();
      percent_encode_into(url.href_, rest.substr(0, end), EncodeSet::c0_control);
      url.path_end_ = url.href_.size();
      query_and_fragment(url, rest.substr(end));
      return url;
    }

    // Hierarchical path.
    size_t end = 0;
    while (end < after_authority.size() && after_authority[end] != '?' && after_authority[end] != '#')
      ++end;
    std::string_view raw_path = after_authority.substr(0, end);
    std::vector<std::string> segments;
    if (!raw_path.empty() || special) {
      // A leading separator starts the path; without one (special URLs only) the first segment
      // starts at once.
      if (!raw_path.empty() && is_slash(raw_path.front())) raw_path.remove_prefix(1);
      size_t start = 0;
      for (;;) {
        size_t stop = start;
        while (stop < raw_path.size() && !is_slash(raw_path[stop])) ++stop;
        const bool last = stop >= raw_path.size();
        std::string segment;
        percent_encode_into(segment, raw_path.substr(start, stop - start), EncodeSet::path);
        if (is_double_dot(segment)) {
          if (!segments.empty()) segments.pop_back();
          if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
          if (last) segments.emplace_back();
        } else {
          segments.push_back(std::move(segment));
        }
        if (last) break;
        start = stop + 1;
      }
    }
    // A path that would read as an authority ("//x") after a scheme without a host is kept apart
    // by "/.".
    if (!url.has_host() && segments.size() > 1 && segments.front().empty()) url.href_ += "/.";
    url.path_begin_ = url.href_.size();
    for (const auto& segment : segments) {
      url.href_ += '/';
      url.href_ += segment;
    }
    url.path_end_ = url.href_.size();
    query_and_fragment(url, after_authority.substr(end));
    return url;
  }

 private:
  // Parses "userinfo@host:port" up to the path; returns what follows it.
  static std::optional<std::string_view> authority(Url& url, std::string_view rest, bool special) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\'))
      ++end;
    std::string_view auth = rest.substr(0, end);
    url.href_ += "//";
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      size_t colon = userinfo.find(':');
      std::string username, password;
      percent_encode_into(username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) {
        percent_encode_into(password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      }
      if (!username.empty() || !password.empty()) {
        url.username_begin_ = url.href_.size();
        url.href_ += username;
        url.username_end_ = url.href_.size();
        if (!password.empty()) {
          url.href_ += ':';
          url.password_begin_ = url.href_.size();
          url.href_ += password;
          url.password_end_ = url.href_.size();
        }
        url.href_ += '@';
      }
      auth = auth.substr(at + 1);
      // User info without a host is not a URL.
      if (auth.empty()) return std::nullopt;
    }
    // The port follows the last ":" outside IPv6 brackets.
    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return std::nullopt;
    std::string host;
    if (!host_text.empty()) {
      auto parsed = parse_host(host_text, special);
      if (!parsed) return std::nullopt;
      host = std::move(*parsed);
    }
    url.host_begin_ = url.href_.size();
    url.href_ += host;
    url.host_end_ = url.href_.size();
    if (colon != std::string_view::npos) {
      std::string_view port_text = auth.substr(colon + 1);
      if (!port_text.empty()) {
        uint32_t port = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<uint32_t>(c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (default_port(url.scheme()) != port) {
          url.port_ = static_cast<uint16_t>(port);
          url.href_ += ':';
          url.href_ += std::to_string(port);
        }
      }
    }
    return rest.substr(end);
  }

  static void query_and_fragment(Url& url, std::string_view rest) {
    size_t hash = rest.find('#');
    std::string_view query = rest.substr(0, hash);
    if (!query.empty() && query.front() == '?') {
      url.href_ += '?';
      url.query_begin_ = url.href_.size();
      percent_encode_into(url.href_, query.substr(1),
                          url.special_ ? EncodeSet::special_query : EncodeSet::query);
      url.query_end_ = url.href_.size();
    }
    if (hash != std::string_view::npos) {
      url.href_ += '#';
      url.fragment_begin_ = url.href_.size();
      percent_encode_into(url.href_, rest.substr(hash + 1), EncodeSet::fragment);
    }
  }
};

std::optional<Url> Url::parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view text = cleaned;

  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  size_t i = 1;
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
          text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, i)) scheme.push_back(to_lower(c));
  return UrlBuilder::build(std::move(scheme), text.substr(i + 1));
}

std::string_view Url::username() const {
  return username_begin_ == std::string::npos ? std::string_view()
                                              : part(username_begin_, username_end_);
}
std::string_view Url::password() const {
  return password_begin_ == std::string::npos ? std::string_view()
                                              : part(password_begin_, password_end_);
}
std::string_view Url::host() const {
  return host_begin_ == std::string::npos ? std::string_view() : part(host_begin_, host_end_);
}
std::optional<std::string_view> Url::query() const {
  if (query_begin_ == std::string::npos) return std::nullopt;
  return part(query_begin_, query_end_);
}
std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == std::string::npos) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_);
}

namespace {
int form_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string form_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && form_hex_digit(text[i + 1]) >= 0 &&
               form_hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(form_hex_digit(text[i + 1]) * 16 + form_hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorva::url

namespace quorva::url {

std::optional<Url> Url::join(const Url& base, std::string_view relative) {
  if (base.has_opaque_path()) return std::nullopt;
  std::string_view href = base.href();
  std::string text;
  if (relative.starts_with("//")) {
    // A scheme-relative reference: a new authority.
    text = std::string(base.scheme()) + ":" + std::string(relative);
  } else if (relative.starts_with("/")) {
    text = std::string(href.substr(0, base.path_begin_)) + std::string(relative);
  } else {
    std::string_view path = base.path();
    size_t last_slash = path.rfind('/');
    std::string_view dir = last_slash == std::string_view::npos ? std::string_view("/")
                                                                : path.substr(0, last_slash + 1);
    text = std::string(href.substr(0, base.path_begin_)) + std::string(dir) + std::string(relative);
  }
  return parse(text);
}

}  // namespace quorva::url
