#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/json.h"

namespace quorva::json {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Flags the bytes of `w` that need an escape: '"', '\\' and control characters. Only the lowest
// flag is exact.
inline uint64_t needs_escape(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | control) & kHighs;
}

// Shortest round-trip digits of a finite, non-zero |d| and the position of the decimal point:
// |d| = 0.DIGITS x 10^point.
struct Digits {
  char digits[24];
  int count = 0;
  int point = 0;
};

Digits shortest_digits(double d) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(d), std::chars_format::scientific);
  // Form: D[.DDD]e[+-]XX
  Digits out;
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  out.point = exp + 1;
  return out;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t m = needs_escape(w);
      if (m) {
        p += std::countr_zero(m) / 8;
        goto special;
      }
      p += 8;
    }
    while (p < end) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) goto special;
      ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    out.push_back('"');
    return;
  special:
    out.append(run, static_cast<size_t>(p - run));
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
}

void write_double(std::string& out, double d) {
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.append("0.0", 3);
    return;
  }
  Digits g = shortest_digits(d);
  const int n = g.count;
  const int k = g.point;
  if (n <= k && k <= 16) {
    // 1234e7 -> 12340000000.0
    out.append(g.digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k - n), '0');
    out.append(".0", 2);
  } else if (0 < k && k <= 16) {
    // 1234e-2 -> 12.34
    out.append(g.digits, static_cast<size_t>(k));
    out.push_back('.');
    out.append(g.digits + k, static_cast<size_t>(n - k));
  } else if (-5 < k && k <= 0) {
    // 1234e-6 -> 0.001234
    out.append("0.", 2);
    out.append(static_cast<size_t>(-k), '0');
    out.append(g.digits, static_cast<size_t>(n));
  } else {
    // 1e30, 1.234e33, 1.5e-7
    out.push_back(g.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(g.digits + 1, static_cast<size_t>(n - 1));
    }
    out.push_back('e');
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof(buf), k - 1);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
  }
}

void write_double_plain(std::string& out, double d) {
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.append("0.0", 3);
    return;
  }
  Digits g = shortest_digits(d);
  const int n = g.count;
  const int k = g.point;
  if (k <= 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-k), '0');
    out.append(g.digits, static_cast<size_t>(n));
  } else if (k >= n) {
    out.append(g.digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k - n), '0');
    out.append(".0", 2);
  } else {
    out.append(g.digits, static_cast<size_t>(k));
    out.push_back('.');
    out.append(g.digits + k, static_cast<size_t>(n - k));
  }
}

Writer& Writer::null() {
  separate();
  out_.append("null", 4);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  return *this;
}

Writer& Writer::int64(int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  return *this;
}

Writer& Writer::uint64(uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  return *this;
}

Writer& Writer::number(double d) {
  if (!std::isfinite(d)) return null();
  separate();
  write_double(out_, d);
  return *this;
}

Writer& Writer::number(const Number& n) {
  switch (n.kind()) {
    case NumberKind::kUnsigned:
      return uint64(*n.as_u64());
    case NumberKind::kSigned:
      return int64(*n.as_i64());
    case NumberKind::kFloat:
      return number(n.as_double());
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  write_string(out_, s);
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  write_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return null();
    case Kind::kBool:
      return boolean(v.as_bool());
    case Kind::kNumber:
      return number(v.as_number());
    case Kind::kString:
      return string(v.as_string());
    case Kind::kArray:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      return end_array();
    case Kind::kObject:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string to_string(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

namespace {

void write_pretty(std::string& out, const Value& v, size_t indent) {
  switch (v.kind()) {
    case Kind::kArray: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out.append(indent + 2, ' ');
        write_pretty(out, a[i], indent + 2);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out.append(indent, ' ');
      out += "]";
      return;
    }
    case Kind::kObject: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < o.size(); ++i) {
        out.append(indent + 2, ' ');
        write_string(out, o[i].key);
        out += ": ";
        write_pretty(out, o[i].value, indent + 2);
        out += i + 1 < o.size() ? ",\n" : "\n";
      }
      out.append(indent, ' ');
      out += "}";
      return;
    }
    default:
      out += to_string(v);
  }
}

}  // namespace

std::string to_pretty_string(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace quorva::json
