// The reader: one pass over the bytes, recursive descent for the tree (bounded by the depth limit),
// an explicit stack for skipping (unbounded depth). Strings without escapes are taken as one slice
// of the input; numbers go through an exact fast path or std::from_chars, so every double is the
// correctly rounded one.
#include <bit>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/json/json.h"

namespace quorva::json {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Flags, per byte of `w`, the bytes that end a run of plain string bytes: '"', '\\', control
// characters and non-ASCII bytes. Only the lowest flag is exact (borrows may set higher ones).
inline uint64_t string_specials(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | control | w;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// The length of the valid UTF-8 sequence starting at p (whose first byte is >= 0x80), or 0.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// What scan_number found.
struct NumberScan {
  bool negative = false;
  bool integer = true;      // no fraction, no exponent
  bool exact = true;        // all significant digits are in `mantissa`
  uint64_t mantissa = 0;    // integer and fraction digits, while exact
  int64_t exponent = 0;     // decimal exponent applying to `mantissa` (when exact)
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ReaderImpl {
  [[noreturn]] static void fail_at(const Reader& r, ErrorCategory category, std::string message,
                                   const char* at, bool on_byte) {
    size_t line = 1;
    const char* line_start = r.begin_;
    for (const char* q = r.begin_; q < at;) {
      const void* nl = std::memchr(q, '\n', static_cast<size_t>(at - q));
      if (!nl) break;
      ++line;
      q = static_cast<const char*>(nl) + 1;
      line_start = q;
    }
    size_t column = static_cast<size_t>(at - line_start) + (on_byte ? 1 : 0);
    throw errors::Error(JsonError(category, std::move(message), line, column));
  }

  // A syntax error about the byte at `at`, or the end of input when at == end.
  [[noreturn]] static void syntax(const Reader& r, const char* at, const char* message) {
    if (at >= r.end_) fail_at(r, ErrorCategory::kSyntax, message, r.end_, false);
    fail_at(r, ErrorCategory::kSyntax, message, at, true);
  }

  [[noreturn]] static void eof(const Reader& r, const char* message) {
    fail_at(r, ErrorCategory::kEof, message, r.end_, false);
  }

  static void skip_ws(Reader& r) {
    const char* p = r.p_;
    while (p < r.end_ && is_ws(*p)) ++p;
    r.p_ = p;
  }

  static void enter(Reader& r) {
    if (r.depth_ >= r.options_.max_depth) syntax(r, r.p_, "recursion limit exceeded");
    ++r.depth_;
  }

  // Reads the rest of "null", "true" or "false" after its first byte.
  static void ident(Reader& r, const char* rest, size_t n) {
    const char* p = r.p_ + 1;
    for (size_t i = 0; i < n; ++i, ++p) {
      if (p >= r.end_) eof(r, "EOF while parsing a value");
      if (*p != rest[i]) syntax(r, p, "expected ident");
    }
    r.p_ = p;
  }

  // ---- strings

  // Decodes one \u escape (p at the 'u'); appends the code point; returns the position after it.
  static uint32_t hex4(Reader& r, const char* p) {
    // p points at the first hex digit.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p + i >= r.end_) eof(r, "EOF while parsing a string");
      char c = p[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        syntax(r, p + i, "invalid escape");
      }
      v = (v << 4) | d;
    }
    return v;
  }

  // p points just after the backslash. Appends the decoded escape to out and returns the position
  // after the escape.
  static const char* escape(Reader& r, const char* p, std::string& out) {
    if (p >= r.end_) eof(r, "EOF while parsing a string");
    switch (*p) {
      case '"':
        out.push_back('"');
        return p + 1;
      case '\\':
        out.push_back('\\');
        return p + 1;
      case '/':
        out.push_back('/');
        return p + 1;
      case 'b':
        out.push_back('\b');
        return p + 1;
      case 'f':
        out.push_back('\f');
        return p + 1;
      case 'n':
        out.push_back('\n');
        return p + 1;
      case 'r':
        out.push_back('\r');
        return p + 1;
      case 't':
        out.push_back('\t');
        return p + 1;
      case 'u':
        break;
      default:
        syntax(r, p, "invalid escape");
    }
    uint32_t cp = hex4(r, p + 1);
    p += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) syntax(r, p - 1, "lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      if (p >= r.end_) eof(r, "EOF while parsing a string");
      if (*p != '\\') syntax(r, p, "unexpected end of hex escape");
      if (p + 1 >= r.end_) eof(r, "EOF while parsing a string");
      if (p[1] != 'u') syntax(r, p + 1, "unexpected end of hex escape");
      uint32_t low = hex4(r, p + 2);
      p += 6;
      if (low < 0xDC00 || low > 0xDFFF) syntax(r, p - 1, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return p;
  }

  // r.p_ is just after the opening quote. Returns the decoded text: a view of the input when the
  // string has no escape, else a view of `scratch` (which is cleared first).
  static std::string_view string(Reader& r, std::string& scratch) {
    const char* p = r.p_;
    const char* start = p;
    const char* end = r.end_;
    bool escaped = false;
    for (;;) {
      // Fast scan over plain bytes, eight at a time.
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t specials = string_specials(w) & kHighs;
        if (specials) {
          p += std::countr_zero(specials) / 8;
          goto special;
        }
        p += 8;
      }
      while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) goto special;
        ++p;
      }
      eof(r, "EOF while parsing a string");
    special:
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        r.p_ = p + 1;
        if (!escaped) return std::string_view(start, static_cast<size_t>(p - start));
        scratch.append(start, static_cast<size_t>(p - start));
        return scratch;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch.clear();
          escaped = true;
        }
        scratch.append(start, static_cast<size_t>(p - start));
        p = escape(r, p + 1, scratch);
        start = p;
        continue;
      }
      if (c < 0x20) {
        syntax(r, p, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                               reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        // A sequence cut short by the end of the text is an unfinished string.
        if (static_cast<size_t>(end - p) < 4 && truncated_utf8(p, end)) eof(r, "EOF while parsing a string");
        syntax(r, p, "invalid unicode code point");
      }
      p += n;
    }
  }

  // Whether [p, end) is a valid but incomplete UTF-8 sequence.
  static bool truncated_utf8(const char* p, const char* end) {
    std::string padded(p, end);
    while (padded.size() < 4) padded.push_back('\x80');
    auto* b = reinterpret_cast<const unsigned char*>(padded.data());
    size_t n = utf8_sequence(b, b + 4);
    return n > static_cast<size_t>(end - p);
  }

  // ---- numbers

  // Checks the syntax of a number at r.p_ and moves past it.
  static NumberScan scan_number(Reader& r) {
    NumberScan s;
    const char* p = r.p_;
    const char* end = r.end_;
    if (*p == '-') {
      s.negative = true;
      ++p;
      if (p >= end) eof(r, "EOF while parsing a value");
    }
    // Digits go into the mantissa while it cannot overflow (19 digits always fit); past that they
    // go in while it does not overflow, and later ones only move the exponent (and make the
    // mantissa inexact unless they are zeros).
    int taken = 0;
    bool full = false;
    auto take_slow = [&s, &full](char c, bool fraction) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (!full) {
        uint64_t m;
        if (!__builtin_mul_overflow(s.mantissa, 10, &m) && !__builtin_add_overflow(m, d, &m)) {
          s.mantissa = m;
          if (fraction) --s.exponent;
          return;
        }
        full = true;
      }
      if (d != 0) s.exact = false;
      if (!fraction) ++s.exponent;
    };
    if (*p == '0') {
      ++p;
      if (p < end && is_digit(*p)) syntax(r, p, "invalid number");
    } else if (is_digit(*p)) {
      while (p < end && is_digit(*p)) {
        if (taken < 19) {
          s.mantissa = s.mantissa * 10 + static_cast<uint64_t>(*p - '0');
          ++taken;
        } else {
          take_slow(*p, false);
        }
        ++p;
      }
    } else {
      syntax(r, p, "invalid number");
    }
    if (p < end && *p == '.') {
      s.integer = false;
      ++p;
      if (p >= end) eof(r, "EOF while parsing a value");
      if (!is_digit(*p)) syntax(r, p, "invalid number");
      while (p < end && is_digit(*p)) {
        if (taken < 19) {
          s.mantissa = s.mantissa * 10 + static_cast<uint64_t>(*p - '0');
          --s.exponent;
          // Leading zeros of a fraction ("0.000123") take no room in the mantissa.
          if (s.mantissa != 0) ++taken;
        } else {
          take_slow(*p, true);
        }
        ++p;
      }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      s.integer = false;
      ++p;
      bool exp_negative = false;
      if (p < end && (*p == '+' || *p == '-')) {
        exp_negative = *p == '-';
        ++p;
      }
      if (p >= end) eof(r, "EOF while parsing a value");
      if (!is_digit(*p)) syntax(r, p, "invalid number");
      int64_t e = 0;
      while (p < end && is_digit(*p)) {
        if (e < 100000000) e = e * 10 + (*p - '0');
        ++p;
      }
      s.exponent += exp_negative ? -e : e;
    }
    r.last_number_ = std::string_view(r.p_, static_cast<size_t>(p - r.p_));
    r.p_ = p;
    return s;
  }

  static Number number(Reader& r) {
    const char* start = r.p_;
    NumberScan s = scan_number(r);
    Number n;
    if (s.integer && s.exact && s.exponent == 0) {
      if (!s.negative) {
        n.kind_ = NumberKind::kUnsigned;
        n.u64_ = s.mantissa;
        n.double_ = static_cast<double>(s.mantissa);
        return n;
      }
      if (s.mantissa != 0 && s.mantissa <= (uint64_t{1} << 63)) {
        n.kind_ = NumberKind::kSigned;
        n.i64_ = static_cast<int64_t>(0 - s.mantissa);
        n.double_ = -static_cast<double>(s.mantissa);
        return n;
      }
    }
    n.kind_ = NumberKind::kFloat;
    n.integer_literal_ = s.integer;
    if (s.exact && s.mantissa <= (uint64_t{1} << 53) && s.exponent >= -22 && s.exponent <= 22) {
      // Both the mantissa and the power of ten are exact doubles: one rounding, the right one.
      double d = static_cast<double>(s.mantissa);
      d = s.exponent < 0 ? d / kPow10[-s.exponent] : d * kPow10[s.exponent];
      n.double_ = s.negative ? -d : d;
      return n;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, r.p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(start, r.p_)) syntax(r, r.p_ - 1, "number out of range");
      d = s.negative ? -0.0 : 0.0;
    }
    n.double_ = d;
    return n;
  }

  // For a literal that std::from_chars found out of range: whether it is too large (rather than
  // too small). Compares the position of the first significant digit with the exponent.
  static bool overflows(const char* p, const char* end) {
    if (*p == '-') ++p;
    int64_t magnitude = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p != '0') {
          seen_nonzero = true;
          if (!in_fraction) ++magnitude;
        } else if (in_fraction) {
          --magnitude;
        }
      } else if (!in_fraction) {
        ++magnitude;
      }
    }
    int64_t e = 0;
    if (p < end) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p < end; ++p) {
        if (e < 100000000) e = e * 10 + (*p - '0');
      }
      if (neg) e = -e;
    }
    return magnitude + e > 0;
  }

  // ---- values

  // Elements and members are gathered on per-thread stacks while their container is read, then
  // moved once into a container of the exact size. Each member carries a cheap hash of its name
  // so that duplicate checks rarely compare strings.
  struct Stacks {
    std::vector<Value> values;
    std::vector<Member> members;
    std::vector<uint64_t> hashes;
  };
  static Stacks& stacks() {
    thread_local Stacks s;
    return s;
  }

  static uint64_t key_hash(std::string_view k) {
    uint64_t a = 0, b = 0;
    if (k.size() >= 8) {
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + k.size() - 8, 8);
    } else if (k.size() >= 4) {
      // Fixed-size loads only: a variable-length copy costs a call and a store-forwarding stall.
      uint32_t x, y;
      std::memcpy(&x, k.data(), 4);
      std::memcpy(&y, k.data() + k.size() - 4, 4);
      a = x | (uint64_t{y} << 32);
    } else if (!k.empty()) {
      auto* u = reinterpret_cast<const unsigned char*>(k.data());
      a = u[0] | (uint64_t{u[k.size() / 2]} << 8) | (uint64_t{u[k.size() - 1]} << 16);
    }
    uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ std::rotl(b * 0xC2B2AE3D27D4EB4FULL, 29) ^ k.size();
    return h ^ (h >> 32);
  }

  // Reads a scalar into `out` (which must be null) and returns true, or returns false, having
  // read nothing, when the next value is an array or an object.
  static bool scalar_into(Reader& r, Stacks& st, Value& out) {
    skip_ws(r);
    if (r.p_ >= r.end_) eof(r, "EOF while parsing a value");
    switch (*r.p_) {
      case '"': {
        ++r.p_;
        std::string s;
        std::string_view v = string(r, s);
        if (v.data() != s.data()) {
          new (&out.string_) std::string(v);  // straight from the input: one allocation at most
        } else {
          new (&out.string_) std::string(std::move(s));
        }
        out.kind_ = Kind::kString;
        return true;
      }
      case '[':
      case '{':
        return false;
      case 'n':
      case 't':
      case 'f':
        out = value(r, st);
        return true;
      default:
        if (*r.p_ == '-' || is_digit(*r.p_)) {
          new (&out.number_) Number(number(r));
          out.kind_ = Kind::kNumber;
          return true;
        }
        syntax(r, r.p_, "expected value");
    }
  }

  static Value value(Reader& r, Stacks& st) {
    skip_ws(r);
    if (r.p_ >= r.end_) eof(r, "EOF while parsing a value");
    switch (*r.p_) {
      case 'n':
        ident(r, "ull", 3);
        return Value();
      case 't':
        ident(r, "rue", 3);
        return Value(true);
      case 'f':
        ident(r, "alse", 4);
        return Value(false);
      case '"': {
        ++r.p_;
        std::string s;
        std::string_view v = string(r, s);
        if (v.data() != s.data()) s.assign(v.data(), v.size());
        return Value(std::move(s));
      }
      case '[':
        return array(r, st);
      case '{':
        return object(r, st);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return Value(number(r));
      default:
        syntax(r, r.p_, "expected value");
    }
  }

  static Value array(Reader& r, Stacks& st) {
    enter(r);
    ++r.p_;
    std::vector<Value>& stack = st.values;
    const size_t base = stack.size();
    skip_ws(r);
    if (r.p_ >= r.end_) eof(r, "EOF while parsing a list");
    if (*r.p_ != ']') {
      for (;;) {
        stack.emplace_back();
        if (!scalar_into(r, st, stack.back())) {
          Value container = *r.p_ == '[' ? array(r, st) : object(r, st);
          stack.back() = std::move(container);
        }
        skip_ws(r);
        if (r.p_ >= r.end_) eof(r, "EOF while parsing a list");
        char c = *r.p_;
        if (c == ',') {
          ++r.p_;
          skip_ws(r);
          if (r.p_ >= r.end_) eof(r, "EOF while parsing a value");
          if (*r.p_ == ']') syntax(r, r.p_, "trailing comma");
          continue;
        }
        if (c == ']') break;
        syntax(r, r.p_, "expected `,` or `]`");
      }
    }
    ++r.p_;
    --r.depth_;
    Array items(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(base)),
                std::make_move_iterator(stack.end()));
    stack.resize(base);
    return Value(std::move(items));
  }

  // After "{" or ",": reads a member name and the ":" that follows it into `key`.
  static void member_name(Reader& r, std::string& key) {
    // r.p_ is at the opening quote.
    ++r.p_;
    std::string_view v = string(r, key);
    if (v.data() != key.data()) key.assign(v.data(), v.size());
    skip_ws(r);
    if (r.p_ >= r.end_) eof(r, "EOF while parsing an object");
    if (*r.p_ != ':') syntax(r, r.p_, "expected `:`");
    ++r.p_;
  }

  static Value object(Reader& r, Stacks& st) {
    enter(r);
    ++r.p_;
    const size_t base = st.members.size();
    // Past this many members an index keeps duplicate checks linear overall.
    constexpr size_t kIndexFrom = 64;
    std::unordered_map<std::string, size_t> index;
    skip_ws(r);
    if (r.p_ >= r.end_) eof(r, "EOF while parsing an object");
    if (*r.p_ != '}') {
      std::string key;
      for (;;) {
        if (*r.p_ != '"') syntax(r, r.p_, "key must be a string");
        member_name(r, key);
        const uint64_t h = key_hash(key);
        const size_t count = st.members.size() - base;
        size_t dup = SIZE_MAX;
        if (count < kIndexFrom) {
          for (size_t i = base; i < st.members.size(); ++i) {
            if (st.hashes[i] == h && st.members[i].key == key) {
              dup = i - base;
              break;
            }
          }
        } else {
          if (index.empty()) {
            for (size_t i = 0; i < count; ++i) index.emplace(st.members[base + i].key, i);
          }
          auto it = index.find(key);
          if (it != index.end()) dup = it->second;
        }
        if (dup != SIZE_MAX && r.options_.refuse_duplicate_keys) {
          r.fail_data("duplicate field `" + key + "`");
        }
        if (dup != SIZE_MAX) {
          st.members[base + dup].value = value(r, st);
        } else {
          size_t at = st.members.size();
          st.members.emplace_back();
          st.members.back().key = std::move(key);
          st.hashes.push_back(h);
          key = std::string();
          if (!index.empty()) index.emplace(st.members.back().key, at - base);
          if (!scalar_into(r, st, st.members.back().value)) {
            Value container = *r.p_ == '[' ? array(r, st) : object(r, st);
            st.members[at].value = std::move(container);
          }
        }
        skip_ws(r);
        if (r.p_ >= r.end_) eof(r, "EOF while parsing an object");
        char c = *r.p_;
        if (c == ',') {
          ++r.p_;
          skip_ws(r);
          if (r.p_ >= r.end_) eof(r, "EOF while parsing a value");
          if (*r.p_ == '}') syntax(r, r.p_, "trailing comma");
          continue;
        }
        if (c == '}') break;
        syntax(r, r.p_, "expected `,` or `}`");
      }
    }
    ++r.p_;
    --r.depth_;
    Object obj;
    auto& members = obj.members();
    members.assign(std::make_move_iterator(st.members.begin() + static_cast<ptrdiff_t>(base)),
                   std::make_move_iterator(st.members.end()));
    st.members.resize(base);
    st.hashes.resize(base);
    return Value(std::move(obj));
  }

  // Reads a whole value as a tree, leaving the per-thread stacks as they were even on failure.
  static Value tree(Reader& r) {
    Stacks& st = stacks();
    struct Restore {
      Stacks& st;
      size_t values, members;
      ~Restore() {
        st.values.resize(values);
        st.members.resize(members);
        st.hashes.resize(members);
      }
    } restore{st, st.values.size(), st.members.size()};
    return value(r, st);
  }

  // ---- skipping

  static void skip_string(Reader& r, std::string& scratch) {
    ++r.p_;
    string(r, scratch);
  }

  static std::string_view skip(Reader& r) {
    skip_ws(r);
    const char* start = r.p_;
    std::string scratch;
    std::string stack;  // '[' or '{' per open container
    for (;;) {
      // A value.
      skip_ws(r);
      if (r.p_ >= r.end_) eof(r, "EOF while parsing a value");
      switch (*r.p_) {
        case 'n':
          ident(r, "ull", 3);
          break;
        case 't':
          ident(r, "rue", 3);
          break;
        case 'f':
          ident(r, "alse", 4);
          break;
        case '"':
          skip_string(r, scratch);
          break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          scan_number(r);
          break;
        case '[':
          ++r.p_;
          skip_ws(r);
          if (r.p_ >= r.end_) eof(r, "EOF while parsing a list");
          if (*r.p_ == ']') {
            ++r.p_;
            break;
          }
          stack.push_back('[');
          continue;
        case '{':
          ++r.p_;
          skip_ws(r);
          if (r.p_ >= r.end_) eof(r, "EOF while parsing an object");
          if (*r.p_ == '}') {
            ++r.p_;
            break;
          }
          if (*r.p_ != '"') syntax(r, r.p_, "key must be a string");
          member_name(r, scratch);
          stack.push_back('{');
          continue;
        default:
          syntax(r, r.p_, "expected value");
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return std::string_view(start, static_cast<size_t>(r.p_ - start));
        skip_ws(r);
        bool in_array = stack.back() == '[';
        if (r.p_ >= r.end_) eof(r, in_array ? "EOF while parsing a list" : "EOF while parsing an object");
        char c = *r.p_;
        if (c == (in_array ? ']' : '}')) {
          ++r.p_;
          stack.pop_back();
          continue;
        }
        if (c != ',') syntax(r, r.p_, in_array ? "expected `,` or `]`" : "expected `,` or `}`");
        ++r.p_;
        skip_ws(r);
        if (r.p_ >= r.end_) eof(r, "EOF while parsing a value");
        if (*r.p_ == (in_array ? ']' : '}')) syntax(r, r.p_, "trailing comma");
        if (!in_array) {
          if (*r.p_ != '"') syntax(r, r.p_, "key must be a string");
          member_name(r, scratch);
        }
        break;
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------

Reader::Reader(std::string_view text, const ReadOptions& options)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

Kind Reader::peek() {
  ReaderImpl::skip_ws(*this);
  if (p_ >= end_) ReaderImpl::eof(*this, "EOF while parsing a value");
  switch (*p_) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      if (*p_ == '-' || is_digit(*p_)) return Kind::kNumber;
      ReaderImpl::syntax(*this, p_, "expected value");
  }
}

void Reader::read_null() {
  if (peek() != Kind::kNull) ReaderImpl::syntax(*this, p_, "expected ident");
  ReaderImpl::ident(*this, "ull", 3);
}

bool Reader::read_bool() {
  if (peek() != Kind::kBool) ReaderImpl::syntax(*this, p_, "expected ident");
  if (*p_ == 't') {
    ReaderImpl::ident(*this, "rue", 3);
    return true;
  }
  ReaderImpl::ident(*this, "alse", 4);
  return false;
}

Number Reader::read_number() {
  if (peek() != Kind::kNumber) ReaderImpl::syntax(*this, p_, "invalid number");
  return ReaderImpl::number(*this);
}

std::string Reader::read_string() {
  std::string s;
  std::string_view v = read_string(s);
  if (v.data() != s.data()) s.assign(v.data(), v.size());
  return s;
}

std::string_view Reader::read_string(std::string& scratch) {
  if (peek() != Kind::kString) ReaderImpl::syntax(*this, p_, "expected `\"`");
  ++p_;
  return ReaderImpl::string(*this, scratch);
}

Value Reader::read_value() {
  after_open_ = false;
  return ReaderImpl::tree(*this);
}

std::string_view Reader::skip_value() {
  after_open_ = false;
  return ReaderImpl::skip(*this);
}

void Reader::begin_object() {
  if (peek() != Kind::kObject) ReaderImpl::syntax(*this, p_, "expected value");
  ReaderImpl::enter(*this);
  ++p_;
  after_open_ = true;
}

bool Reader::next_member(std::string& key) {
  ReaderImpl::skip_ws(*this);
  if (p_ >= end_) ReaderImpl::eof(*this, "EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    --depth_;
    after_open_ = false;
    return false;
  }
  if (!after_open_) {
    if (*p_ != ',') ReaderImpl::syntax(*this, p_, "expected `,` or `}`");
    ++p_;
    ReaderImpl::skip_ws(*this);
    if (p_ >= end_) ReaderImpl::eof(*this, "EOF while parsing a value");
    if (*p_ == '}') ReaderImpl::syntax(*this, p_, "trailing comma");
  }
  after_open_ = false;
  if (*p_ != '"') ReaderImpl::syntax(*this, p_, "key must be a string");
  ReaderImpl::member_name(*this, key);
  return true;
}

void Reader::begin_array() {
  if (peek() != Kind::kArray) ReaderImpl::syntax(*this, p_, "expected value");
  ReaderImpl::enter(*this);
  ++p_;
  after_open_ = true;
}

bool Reader::next_element() {
  ReaderImpl::skip_ws(*this);
  if (p_ >= end_) ReaderImpl::eof(*this, "EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    after_open_ = false;
    return false;
  }
  if (!after_open_) {
    if (*p_ != ',') ReaderImpl::syntax(*this, p_, "expected `,` or `]`");
    ++p_;
    ReaderImpl::skip_ws(*this);
    if (p_ >= end_) ReaderImpl::eof(*this, "EOF while parsing a value");
    if (*p_ == ']') ReaderImpl::syntax(*this, p_, "trailing comma");
  }
  after_open_ = false;
  return true;
}

void Reader::finish() {
  ReaderImpl::skip_ws(*this);
  if (p_ < end_) ReaderImpl::syntax(*this, p_, "trailing characters");
}

void Reader::fail_data(std::string message) const {
  ReaderImpl::fail_at(*this, ErrorCategory::kData, std::move(message), p_, false);
}

void Reader::fail_syntax(std::string message) {
  ReaderImpl::skip_ws(*this);
  if (p_ >= end_) ReaderImpl::fail_at(*this, ErrorCategory::kSyntax, std::move(message), end_, false);
  ReaderImpl::fail_at(*this, ErrorCategory::kSyntax, std::move(message), p_, true);
}

Value parse(std::string_view text, const ReadOptions& options) {
  Reader r(text, options);
  Value v = r.read_value();
  r.finish();
  return v;
}

}  // namespace quorva::json
