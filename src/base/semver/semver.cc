#include "base/semver/semver.h"

#include <algorithm>

namespace quorva::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

[[noreturn]] void fail(std::string_view text, const std::string& why) {
  throw ParseError("invalid semantic version \"" + std::string(text) + "\": " + why);
}

uint64_t parse_number(std::string_view whole, std::string_view part, const char* what) {
  if (part.empty()) fail(whole, std::string("empty ") + what + " version number");
  if (!all_digits(part))
    fail(whole, std::string("unexpected character in ") + what + " version number");
  if (part.size() > 1 && part[0] == '0')
    fail(whole, std::string("leading zero in ") + what + " version number");
  uint64_t v = 0;
  for (char c : part) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) fail(whole, std::string(what) + " version number too large");
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

int cmp_numeric_text(const std::string& a, const std::string& b) {
  // Numeric identifiers have no leading zeros, so length decides first.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp_text(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool Identifier::numeric() const { return all_digits(text); }

Version Version::parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto nums = split_dots(core);
  if (core.empty()) fail(text, "empty string, expected a semver version");
  if (nums.size() != 3) fail(text, "expected MAJOR.MINOR.PATCH");
  v.major = parse_number(text, nums[0], "major");
  v.minor = parse_number(text, nums[1], "minor");
  v.patch = parse_number(text, nums[2], "patch");
  if (has_pre) {
    for (auto id : split_dots(pre)) {
      if (id.empty()) fail(text, "empty identifier segment in pre-release identifier");
      if (!std::all_of(id.begin(), id.end(), is_ident_char))
        fail(text, "unexpected character in pre-release identifier");
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        fail(text, "invalid leading zero in pre-release identifier");
      v.pre.push_back(Identifier{std::string(id)});
    }
  }
  if (has_build) {
    for (auto id : split_dots(build)) {
      if (id.empty()) fail(text, "empty identifier segment in build metadata");
      if (!std::all_of(id.begin(), id.end(), is_ident_char))
        fail(text, "unexpected character in build metadata");
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::string Version::pre_string() const {
  std::string out;
  for (size_t i = 0; i < pre.size(); i++) {
    if (i) out += '.';
    out += pre[i].text;
  }
  return out;
}

std::string Version::build_string() const { return join(build); }

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre_string();
  if (!build.empty()) out += "+" + build_string();
  return out;
}

std::string Version::debug() const {
  std::string out = "Version { major: " + std::to_string(major) +
                    ", minor: " + std::to_string(minor) + ", patch: " + std::to_string(patch);
  // Identifiers hold only [0-9A-Za-z-], so quoting needs no escapes.
  if (!pre.empty()) out += ", pre: \"" + pre_string() + "\"";
  if (!build.empty()) out += ", build: \"" + build_string() + "\"";
  return out + " }";
}

int cmp_precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release has lower precedence than the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; i++) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = x.numeric(), yn = y.numeric();
    int c;
    if (xn && yn) {
      c = cmp_numeric_text(x.text, y.text);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      c = cmp_text(x.text, y.text);
    }
    if (c != 0) return c;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  int c = cmp_precedence(a, b);
  if (c == 0) {
    size_t n = std::min(a.build.size(), b.build.size());
    for (size_t i = 0; i < n && c == 0; i++) {
      const auto& x = a.build[i];
      const auto& y = b.build[i];
      bool xn = all_digits(x), yn = all_digits(y);
      if (xn && yn) {
        // Build identifiers may carry leading zeros: compare by value, then by text.
        auto strip = [](const std::string& s) {
          size_t i = s.find_first_not_of('0');
          return i == std::string::npos ? std::string("0") : s.substr(i);
        };
        c = cmp_numeric_text(strip(x), strip(y));
        if (c == 0) c = cmp_text(x, y);
      } else if (xn != yn) {
        c = xn ? -1 : 1;
      } else {
        c = cmp_text(x, y);
      }
    }
    if (c == 0 && a.build.size() != b.build.size()) c = a.build.size() < b.build.size() ? -1 : 1;
  }
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace quorva::semver
