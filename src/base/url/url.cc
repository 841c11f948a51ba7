#include "base/url/url.h"

#include <unicode/uidna.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <cstdio>
#include <vector>

#include "base/text/utf8.h"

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
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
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
                static_cast<unsigned>((address >> 8) & 0xff),
                static_cast<unsigned>(address & 0xff));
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

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    return (s.substr(0, 1) == "." && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  }
  if (s.size() == 6) {
    auto a = s.substr(0, 3), b = s.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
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
  auto domain = domain_to_ascii(text::replace_invalid_utf8(percent_decode(input)));
  if (!domain) return std::nullopt;
  for (char c : *domain) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

enum class State {
  none,
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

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

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // Plain ASCII names skip ICU unless a label claims to be Punycode.
    std::string lower(domain);
    for (char& c : lower) c = to_lower(c);
    bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
    if (!punycode) {
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n));
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

// The basic URL parser of the standard, over the UTF-8 bytes of the input (every delimiter is
// ASCII and every non-ASCII byte is percent-encoded, so bytes and code points agree).
class Parser {
 public:
  enum class Result { ok, failure, unchanged };

  static Result run(std::string_view raw, const Url::Record* base, Url::Record& url,
                    State state_override) {
    const bool overriding = state_override != State::none;
    if (!overriding) {
      while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front())))
        raw.remove_prefix(1);
      while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back())))
        raw.remove_suffix(1);
    }
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
      if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    State state = overriding ? state_override : State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<ptrdiff_t>(input.size());
    auto special = [&] { return is_special_scheme(url.scheme); };
    auto remaining_starts = [&](ptrdiff_t p, char c) {
      return p + 1 < n && input[static_cast<size_t>(p + 1)] == c;
    };
    auto rest = [&](ptrdiff_t p) {
      return p >= n ? std::string_view() : std::string_view(input).substr(static_cast<size_t>(p));
    };
    auto has_credentials = [&] { return !url.username.empty() || !url.password.empty(); };

    for (ptrdiff_t p = 0; p <= n; ++p) {
      const int c = p < n ? static_cast<unsigned char>(input[static_cast<size_t>(p)]) : -1;
      const bool eof = c == -1;
      switch (state) {
        case State::scheme_start:
          if (!eof && is_alpha(static_cast<char>(c))) {
            buffer.push_back(to_lower(static_cast<char>(c)));
            state = State::scheme;
          } else if (!overriding) {
            state = State::no_scheme;
            --p;
          } else {
            return Result::failure;
          }
          break;
        case State::scheme:
          if (!eof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                       c == '+' || c == '-' || c == '.')) {
            buffer.push_back(to_lower(static_cast<char>(c)));
          } else if (c == ':') {
            if (overriding) {
              if (is_special_scheme(url.scheme) != is_special_scheme(buffer))
                return Result::unchanged;
              if ((has_credentials() || url.port) && buffer == "file") return Result::unchanged;
              if (url.scheme == "file" && url.host && url.host->empty()) return Result::unchanged;
            }
            url.scheme = buffer;
            if (overriding) {
              if (url.port && default_port(url.scheme) == url.port) url.port.reset();
              return Result::ok;
            }
            buffer.clear();
            if (url.scheme == "file") {
              state = State::file;
            } else if (special() && base && base->scheme == url.scheme) {
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (remaining_starts(p, '/')) {
              state = State::path_or_authority;
              ++p;
            } else {
              url.opaque = true;
              url.opaque_path.clear();
              state = State::opaque_path;
            }
          } else if (!overriding) {
            buffer.clear();
            state = State::no_scheme;
            p = -1;
          } else {
            return Result::failure;
          }
          break;
        case State::no_scheme:
          if (!base || (base->opaque && c != '#')) return Result::failure;
          if (base->opaque && c == '#') {
            url.scheme = base->scheme;
            url.opaque = true;
            url.opaque_path = base->opaque_path;
            url.query = base->query;
            url.fragment = "";
            state = State::fragment;
          } else if (base->scheme != "file") {
            state = State::relative;
            --p;
          } else {
            state = State::file;
            --p;
          }
          break;
        case State::special_relative_or_authority:
          if (c == '/' && remaining_starts(p, '/')) {
            state = State::special_authority_ignore_slashes;
            ++p;
          } else {
            state = State::relative;
            --p;
          }
          break;
        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::relative:
          url.scheme = base->scheme;
          if (c == '/') {
            state = State::relative_slash;
          } else if (special() && c == '\\') {
            state = State::relative_slash;
          } else {
            url.username = base->username;
            url.password = base->password;
            url.host = base->host;
            url.port = base->port;
            url.path = base->path;
            url.query = base->query;
            if (c == '?') {
              url.query = "";
              state = State::query;
            } else if (c == '#') {
              url.fragment = "";
              state = State::fragment;
            } else if (!eof) {
              url.query.reset();
              shorten_path(url);
              state = State::path;
              --p;
            }
          }
          break;
        case State::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            url.username = base->username;
            url.password = base->password;
            url.host = base->host;
            url.port = base->port;
            state = State::path;
            --p;
          }
          break;
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && remaining_starts(p, '/')) {
            ++p;
          } else {
            --p;
          }
          break;
        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;
        case State::authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode_into(password_token_seen ? url.password : url.username,
                                  std::string_view(&b, 1), EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return Result::failure;
            p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::host:
        case State::hostname:
          if (overriding && url.scheme == "file") {
            --p;
            state = State::file_host;
          } else if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return Result::failure;
            if (state_override == State::hostname) return Result::unchanged;
            auto host = parse_host(buffer, special());
            if (!host) return Result::failure;
            url.host = std::move(*host);
            buffer.clear();
            state = State::port;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            if (special() && buffer.empty()) return Result::failure;
            if (overriding && buffer.empty() && (has_credentials() || url.port))
              return Result::unchanged;
            auto host = parse_host(buffer, special());
            if (!host) return Result::failure;
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
            if (overriding) return Result::ok;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::port:
          if (!eof && is_digit(static_cast<char>(c))) {
            buffer.push_back(static_cast<char>(c));
          } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') ||
                     overriding) {
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<uint32_t>(d - '0');
                if (port > 65535) return Result::failure;
              }
              if (default_port(url.scheme) == port) {
                url.port.reset();
              } else {
                url.port = static_cast<uint16_t>(port);
              }
              buffer.clear();
              if (overriding) return Result::ok;
            }
            if (overriding) return Result::failure;
            state = State::path_start;
            --p;
          } else {
            return Result::failure;
          }
          break;
        case State::file:
          url.scheme = "file";
          url.host = "";
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base && base->scheme == "file") {
            url.host = base->host;
            url.path = base->path;
            url.query = base->query;
            if (c == '?') {
              url.query = "";
              state = State::query;
            } else if (c == '#') {
              url.fragment = "";
              state = State::fragment;
            } else if (!eof) {
              url.query.reset();
              if (!starts_with_windows_drive_letter(rest(p))) {
                shorten_path(url);
              } else {
                url.path.clear();
              }
              state = State::path;
              --p;
            }
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base && base->scheme == "file") {
              url.host = base->host;
              if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                  is_normalized_windows_drive_letter(base->path[0])) {
                url.path.push_back(base->path[0]);
              }
            }
            state = State::path;
            --p;
          }
          break;
        case State::file_host:
          if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (!overriding && is_windows_drive_letter(buffer)) {
              state = State::path;
            } else if (buffer.empty()) {
              url.host = "";
              if (overriding) return Result::ok;
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, special());
              if (!host) return Result::failure;
              if (*host == "localhost") host->clear();
              url.host = std::move(*host);
              if (overriding) return Result::ok;
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::path_start:
          if (special()) {
            state = State::path;
            if (c != '/' && c != '\\') --p;
          } else if (!overriding && c == '?') {
            url.query = "";
            state = State::query;
          } else if (!overriding && c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (!eof) {
            state = State::path;
            if (c != '/') --p;
          } else if (overriding && !url.host) {
            url.path.emplace_back();
          }
          break;
        case State::path:
          if (eof || c == '/' || (special() && c == '\\') ||
              (!overriding && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path(url);
              if (!slash) url.path.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url.path.push_back(std::move(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url.query = "";
              state = State::query;
            } else if (c == '#') {
              url.fragment = "";
              state = State::fragment;
            }
          } else {
            char b = static_cast<char>(c);
            percent_encode_into(buffer, std::string_view(&b, 1), EncodeSet::path);
          }
          break;
        case State::opaque_path:
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (!eof) {
            char b = static_cast<char>(c);
            percent_encode_into(url.opaque_path, std::string_view(&b, 1), EncodeSet::c0_control);
          }
          break;
        case State::query:
          if ((!overriding && c == '#') || eof) {
            percent_encode_into(*url.query, buffer,
                                special() ? EncodeSet::special_query : EncodeSet::query);
            buffer.clear();
            if (c == '#') {
              url.fragment = "";
              state = State::fragment;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::fragment:
          if (!eof) {
            char b = static_cast<char>(c);
            percent_encode_into(*url.fragment, std::string_view(&b, 1), EncodeSet::fragment);
          }
          break;
        case State::none:
          return Result::failure;
      }
    }
    return Result::ok;
  }

  static Result set(Url& target, std::string_view text, State state) {
    // As in the standard, the record is changed in place: what a state set before a later one
    // failed stays set (a host given with a port out of range still changes the host).
    Result r = run(text, nullptr, target.rec_, state);
    target.serialize();
    return r;
  }

 private:
  static void shorten_path(Url::Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0]))
      return;
    if (!url.path.empty()) url.path.pop_back();
  }
};

std::optional<Url> Url::parse(std::string_view input) { return parse(input, nullptr); }

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  if (Parser::run(input, base ? &base->rec_ : nullptr, url.rec_, State::none) != Parser::Result::ok)
    return std::nullopt;
  url.serialize();
  return url;
}

std::optional<Url> Url::join(const Url& base, std::string_view relative) {
  if (base.has_opaque_path()) return std::nullopt;
  return parse(relative, &base);
}

void Url::serialize() {
  const Record& r = rec_;
  href_.clear();
  href_ += r.scheme;
  scheme_end_ = href_.size();
  href_ += ':';
  special_ = is_special_scheme(r.scheme);
  opaque_path_ = r.opaque;
  username_begin_ = username_end_ = password_begin_ = password_end_ = std::string::npos;
  host_begin_ = host_end_ = query_begin_ = query_end_ = fragment_begin_ = std::string::npos;
  port_ = r.port;
  if (r.host) {
    href_ += "//";
    if (!r.username.empty() || !r.password.empty()) {
      username_begin_ = href_.size();
      href_ += r.username;
      username_end_ = href_.size();
      if (!r.password.empty()) {
        href_ += ':';
        password_begin_ = href_.size();
        href_ += r.password;
        password_end_ = href_.size();
      }
      href_ += '@';
    }
    host_begin_ = href_.size();
    href_ += *r.host;
    host_end_ = href_.size();
    if (r.port) {
      href_ += ':';
      href_ += std::to_string(*r.port);
    }
  }
  if (r.opaque) {
    path_begin_ = href_.size();
    href_ += r.opaque_path;
  } else {
    // A path that would read as an authority ("//x") after a URL without a host is kept apart
    // by "/.".
    if (!r.host && r.path.size() > 1 && r.path[0].empty()) href_ += "/.";
    path_begin_ = href_.size();
    for (const auto& segment : r.path) {
      href_ += '/';
      href_ += segment;
    }
  }
  path_end_ = href_.size();
  if (r.query) {
    href_ += '?';
    query_begin_ = href_.size();
    href_ += *r.query;
    query_end_ = href_.size();
  }
  if (r.fragment) {
    href_ += '#';
    fragment_begin_ = href_.size();
    href_ += *r.fragment;
  }
}

bool Url::set_href(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return false;
  *this = std::move(*parsed);
  return true;
}

void Url::set_protocol(std::string_view text) {
  Parser::set(*this, std::string(text) + ":", State::scheme_start);
}

void Url::set_username(std::string_view text) {
  if (!rec_.host || rec_.host->empty() || rec_.scheme == "file") return;
  rec_.username.clear();
  percent_encode_into(rec_.username, text, EncodeSet::userinfo);
  serialize();
}

void Url::set_password(std::string_view text) {
  if (!rec_.host || rec_.host->empty() || rec_.scheme == "file") return;
  rec_.password.clear();
  percent_encode_into(rec_.password, text, EncodeSet::userinfo);
  serialize();
}

void Url::set_host(std::string_view text) {
  if (rec_.opaque) return;
  Parser::set(*this, text, State::host);
}

void Url::set_hostname(std::string_view text) {
  if (rec_.opaque) return;
  Parser::set(*this, text, State::hostname);
}

void Url::set_port(std::string_view text) {
  if (!rec_.host || rec_.host->empty() || rec_.scheme == "file") return;
  if (text.empty()) {
    rec_.port.reset();
    serialize();
    return;
  }
  Parser::set(*this, text, State::port);
}

void Url::set_pathname(std::string_view text) {
  if (rec_.opaque) return;
  Record saved = rec_;
  rec_.path.clear();
  if (Parser::run(text, nullptr, rec_, State::path_start) != Parser::Result::ok) {
    rec_ = std::move(saved);
    return;
  }
  serialize();
}

namespace {

// The search and hash setters: an empty text removes the component; any other text, without its
// leading `lead`, is parsed from `state` into the emptied component, and a failed parse restores
// the whole record. True when the record changed.
bool replace_tail(Url::Record& rec, std::optional<std::string> Url::Record::*component, char lead,
                  State state, std::string_view text) {
  if (text.empty()) {
    (rec.*component).reset();
    return true;
  }
  if (text.front() == lead) text.remove_prefix(1);
  Url::Record saved = rec;
  rec.*component = "";
  if (Parser::run(text, nullptr, rec, state) != Parser::Result::ok) {
    rec = std::move(saved);
    return false;
  }
  return true;
}

}  // namespace

void Url::set_search(std::string_view text) {
  if (replace_tail(rec_, &Record::query, '?', State::query, text)) serialize();
}

void Url::set_hash(std::string_view text) {
  if (replace_tail(rec_, &Record::fragment, '#', State::fragment, text)) serialize();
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
      out.push_back(
          static_cast<char>(form_hex_digit(text[i + 1]) * 16 + form_hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorva::url

namespace quorva::url {

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(text::replace_invalid_utf8(form_decode(name)),
                       text::replace_invalid_utf8(form_decode(value)));
  }
  return pairs;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace quorva::url
