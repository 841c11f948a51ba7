// The reader. A tree is read in two passes (see "the tree" below): a checking pass that records
// the values on a per-thread tape, then the building of the tree, each container allocated once.
// Skipping uses an explicit stack (unbounded depth). The hot paths carry the read position in a
// local pointer rather than in the Reader, so that it stays in a register across calls. Strings
// are scanned eight bytes at a time and taken as one slice of the input when they hold no escape;
// numbers are scanned eight digits at a time and converted exactly: by double arithmetic when both
// parts are exact doubles, by 128-bit integer arithmetic for up to 19 digits with a small
// exponent, else by std::from_chars. Every double is the correctly rounded one.
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/json/json.h"
#include "base/text/utf8.h"

namespace quorva::json {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Flags, per byte of `w`, the bytes that end a run of plain string bytes: '"', '\\', control
// characters and non-ASCII bytes. Only the lowest flag is exact (borrows may set higher ones).
inline uint64_t string_specials(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | control | w) & kHighs;
}

// Flags the bytes of `w` that are not ASCII digits. Only the lowest flag is exact.
inline uint64_t non_digits(uint64_t w) {
  uint64_t below = (w - kOnes * '0') & ~w;      // < '0'
  uint64_t above = w + kOnes * (0x80 - ':');    // > '9' (bytes >= 0x80 are flagged by w itself)
  return (below | above | w) & kHighs;
}

// The value of the first n (1..8) bytes of `w`, all ASCII digits, the first one most significant.
inline uint64_t digits_value(uint64_t w, int n) {
  // Shifting the digits to the top of the word puts zeros in front of them.
  uint64_t v = (w - kOnes * '0') << (8 * (8 - n));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;        // pairs of digits
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;      // groups of four
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;         // eight
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kPow10Int[] = {1,      10,      100,      1000,      10000,
                                  100000, 1000000, 10000000, 100000000};

// Powers of five that fit 64 bits, for the exact conversion of mid-range decimals.
constexpr int kMaxPow5 = 27;
constexpr auto kPow5 = [] {
  std::array<uint64_t, kMaxPow5 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow5; ++i) t[i] = t[i - 1] * 5;
  return t;
}();

// (hi:lo) / d, given hi < d (so that the quotient fits 64 bits).
inline uint64_t divide_128_by_64(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& remainder) {
#if defined(__x86_64__)
  uint64_t q;
  asm("divq %4" : "=a"(q), "=d"(remainder) : "a"(lo), "d"(hi), "rm"(d));
  return q;
#else
  unsigned __int128 n = (static_cast<unsigned __int128>(hi) << 64) | lo;
  remainder = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

// The double nearest to v * 2^e2 (ties to even), where `v` has at least 54 significant bits
// and `sticky` says whether nonzero bits below `v` were cut off. The result must be a normal
// double, which the callers' ranges guarantee.
inline double round_to_double(unsigned __int128 v, int e2, bool sticky) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  const int bits = hi ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(static_cast<uint64_t>(v));
  const int shift = bits - 53;
  uint64_t mantissa = static_cast<uint64_t>(v >> shift);
  const unsigned __int128 rest = v & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (rest > half || (rest == half && (sticky || (mantissa & 1)))) ++mantissa;
  int exponent = e2 + shift;
  if (mantissa == (uint64_t{1} << 53)) {
    mantissa >>= 1;
    ++exponent;
  }
  // mantissa * 2^exponent with 2^52 <= mantissa < 2^53.
  const uint64_t biased = static_cast<uint64_t>(exponent + 1075);
  return std::bit_cast<double>((biased << 52) | (mantissa - (uint64_t{1} << 52)));
}

// The correctly rounded double of m * 10^e for m >= 1 and |e| <= kMaxPow5, by exact integer
// arithmetic: a product for e >= 0, one 128-by-64-bit division (with its remainder) for e < 0.
inline double decimal_to_double(uint64_t m, int e) {
  if (e >= 0) {
    // m * 5^e * 2^e, the product exact in 128 bits.
    unsigned __int128 v = static_cast<unsigned __int128>(m) * kPow5[e];
    const uint64_t hi = static_cast<uint64_t>(v >> 64);
    const int bits = hi ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(static_cast<uint64_t>(v));
    int e2 = e;
    if (bits < 54) {
      // Exact: widen so that rounding has its guard bit.
      v <<= 54 - bits;
      e2 -= 54 - bits;
    }
    return round_to_double(v, e2, false);
  }
  // m / 5^-e / 2^-e: scale m up so that the quotient has 63 or 64 bits, then divide.
  const uint64_t d = kPow5[-e];
  const int bd = 64 - std::countl_zero(d);
  const int bm = 64 - std::countl_zero(m);
  const int s = 63 + bd - bm;  // m << s < 2^(bd + 63) <= d * 2^64: the quotient fits 64 bits
  const unsigned __int128 n = static_cast<unsigned __int128>(m) << s;
  uint64_t remainder;
  const uint64_t q = divide_128_by_64(static_cast<uint64_t>(n >> 64), static_cast<uint64_t>(n), d, remainder);
  return round_to_double(q, -s + e, remainder != 0);
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The first byte at or after p that is not whitespace (or end).
inline const char* skip_ws(const char* p, const char* end) {
  if (p < end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// What scan_number found.
struct NumberScan {
  bool negative = false;
  bool integer = true;      // no fraction, no exponent
  bool exact = true;        // all significant digits are in `mantissa`
  uint64_t mantissa = 0;    // integer and fraction digits, while exact
  int64_t exponent = 0;     // decimal exponent applying to `mantissa` (when exact)
};

// Appends the run of digits at q to `m` (m * 10^k + digits) and adds its length to `count`.
// Beyond 19 digits in all `m` overflows: the caller checks `count`.
inline const char* digit_run(const char* q, const char* end, uint64_t& m, int& count) {
  while (end - q >= 8) {
    uint64_t w = load8(q);
    uint64_t flags = non_digits(w);
    if (flags == 0) {
      m = m * 100000000 + digits_value(w, 8);
      count += 8;
      q += 8;
      continue;
    }
    int n = std::countr_zero(flags) / 8;
    if (n > 0) {
      m = m * kPow10Int[n] + digits_value(w, n);
      count += n;
      q += n;
    }
    return q;
  }
  while (q < end && is_digit(*q)) {
    m = m * 10 + static_cast<uint64_t>(*q - '0');
    ++count;
    ++q;
  }
  return q;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ReaderImpl {
  [[noreturn]] __attribute__((noinline, cold)) static void fail_at(const Reader& r, ErrorCategory category,
                                                                  std::string message, const char* at,
                                                                  bool on_byte) {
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
  [[noreturn]] __attribute__((noinline, cold)) static void syntax(const Reader& r, const char* at,
                                                                 const char* message) {
    if (at >= r.end_) fail_at(r, ErrorCategory::kSyntax, message, r.end_, false);
    fail_at(r, ErrorCategory::kSyntax, message, at, true);
  }

  [[noreturn]] __attribute__((noinline, cold)) static void eof(const Reader& r, const char* message) {
    fail_at(r, ErrorCategory::kEof, message, r.end_, false);
  }

  static void skip_ws(Reader& r) { r.p_ = json::skip_ws(r.p_, r.end_); }

  static void enter(Reader& r, const char* p) {
    if (r.depth_ >= r.options_.max_depth) syntax(r, p, "recursion limit exceeded");
    ++r.depth_;
  }

  // Reads "null", "true" or "false" (`word`, n bytes) at p, whose first byte matched; returns the
  // position after it.
  static const char* ident(const Reader& r, const char* p, const char* word, size_t n) {
    if (static_cast<size_t>(r.end_ - p) >= n && std::memcmp(p, word, n) == 0) return p + n;
    ++p;
    for (size_t i = 1; i < n; ++i, ++p) {
      if (p >= r.end_) eof(r, "EOF while parsing a value");
      if (*p != word[i]) syntax(r, p, "expected ident");
    }
    return p;
  }

  // ---- strings

  // The code point of the four hex digits at p.
  static uint32_t hex4(const Reader& r, const char* p) {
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
  static const char* escape(const Reader& r, const char* p, std::string& out) {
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
    text::append_utf8(out, cp);
    return p;
  }

  // p is just after the opening quote. Sets `out` to the decoded text, a view of the input when
  // the string has no escape, else a view of `scratch` (which is first cleared, or with `append`
  // kept and added to), and returns the position after the closing quote.
  static const char* string(const Reader& r, const char* p, std::string& scratch, std::string_view& out,
                            bool append = false) {
    const char* start = p;
    const char* const end = r.end_;
    bool escaped = false;
    size_t mark = 0;
    for (;;) {
      // Fast scan over plain bytes, eight at a time.
      while (end - p >= 8) {
        uint64_t specials = string_specials(load8(p));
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
        if (!escaped) {
          out = std::string_view(start, static_cast<size_t>(p - start));
        } else {
          scratch.append(start, static_cast<size_t>(p - start));
          out = std::string_view(scratch.data() + mark, scratch.size() - mark);
        }
        return p + 1;
      }
      if (c == '\\') {
        if (!escaped) {
          if (!append) scratch.clear();
          mark = scratch.size();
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
      size_t n = text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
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
    size_t n = text::utf8_sequence_length(b, b + 4);
    return n > static_cast<size_t>(end - p);
  }

  // ---- numbers

  // Checks the syntax of the number at p and returns the position after it. The common shapes
  // (well formed, at most 19 digits) take the fast path; the rest, errors included, the full one.
  __attribute__((always_inline)) static const char* scan_number(const Reader& r, const char* p, NumberScan& s) {
    const char* const end = r.end_;
    const char* q = p;
    bool negative = false;
    if (*q == '-') {
      negative = true;
      ++q;
    }
    if (q >= end || !is_digit(*q) || (*q == '0' && q + 1 < end && is_digit(q[1]))) {
      return scan_number_full(r, p, s);
    }
    uint64_t m = 0;
    int count = 0;
    q = digit_run(q, end, m, count);
    int64_t exponent = 0;
    bool integer = true;
    if (q < end && *q == '.') {
      ++q;
      if (q >= end || !is_digit(*q)) return scan_number_full(r, p, s);
      const char* fraction = q;
      q = digit_run(q, end, m, count);
      exponent = -(q - fraction);
      integer = false;
    }
    if (count > 19) return scan_number_full(r, p, s);
    if (q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      bool exp_negative = false;
      if (q < end && (*q == '+' || *q == '-')) {
        exp_negative = *q == '-';
        ++q;
      }
      if (q >= end || !is_digit(*q)) return scan_number_full(r, p, s);
      int64_t e = 0;
      while (q < end && is_digit(*q)) {
        if (e < 100000000) e = e * 10 + (*q - '0');
        ++q;
      }
      exponent += exp_negative ? -e : e;
      integer = false;
    }
    s.negative = negative;
    s.integer = integer;
    s.exact = true;
    s.mantissa = m;
    s.exponent = exponent;
    return q;
  }

  // The digit-by-digit scan: reports every syntax error, and keeps the first 19 (or 20, while
  // they fit) significant digits exactly.
  static const char* scan_number_full(const Reader& r, const char* p, NumberScan& s) {
    s = NumberScan();
    const char* const end = r.end_;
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
    return p;
  }

  // Reads the number at p into `n` and returns the position after it.
  __attribute__((always_inline)) static const char* number(const Reader& r, const char* p, Number& n) {
    NumberScan s;
    const char* end = scan_number(r, p, s);
    if (s.integer && s.exact && s.exponent == 0) {
      if (!s.negative) {
        n.kind_ = NumberKind::kUnsigned;
        n.u64_ = s.mantissa;
        n.double_ = static_cast<double>(s.mantissa);
        return end;
      }
      if (s.mantissa != 0 && s.mantissa <= (uint64_t{1} << 63)) {
        n.kind_ = NumberKind::kSigned;
        n.i64_ = static_cast<int64_t>(0 - s.mantissa);
        n.double_ = -static_cast<double>(s.mantissa);
        return end;
      }
    }
    n.kind_ = NumberKind::kFloat;
    n.integer_literal_ = s.integer;
    if (s.exact && s.mantissa <= (uint64_t{1} << 53) && s.exponent >= -22 && s.exponent <= 22) {
      // Both the mantissa and the power of ten are exact doubles: one rounding, the right one.
      double d = static_cast<double>(s.mantissa);
      d = s.exponent < 0 ? d / kPow10[-s.exponent] : d * kPow10[s.exponent];
      n.double_ = s.negative ? -d : d;
      return end;
    }
    if (s.exact && s.mantissa != 0 && s.exponent >= -kMaxPow5 && s.exponent <= kMaxPow5) {
      double d = decimal_to_double(s.mantissa, static_cast<int>(s.exponent));
      n.double_ = s.negative ? -d : d;
      return end;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(p, end, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(p, end)) syntax(r, end - 1, "number out of range");
      d = s.negative ? -0.0 : 0.0;
    }
    n.double_ = d;
    return end;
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

  // ---- the tree

  // A tree is read in two passes. The first checks the text and writes one entry per value and per
  // member name to a reused per-thread tape: strings as views of the input (or of a
  // buffer of decoded strings), numbers converted, containers with their final sizes. The second
  // builds the tree from the tape: each container allocated once at its exact size and each value
  // constructed in its place, never moved.
  enum Tag : uint8_t {
    kTagScalar,   // null, a bool or a number: `scalar` holds the value's bytes, `kind` its kind
    kTagString,   // a: pointer into the input, b: length
    kTagDecoded,  // a: offset into TapeState::decoded, b: length
    kTagArray,    // a: element count
    kTagObject,   // a: distinct members, b: members on the tape
  };

  struct Entry {
    union {
      // The bytes of a scalar Value's storage (a bool shares the number's storage).
      unsigned char scalar[sizeof(Number)];
      struct {
        uint64_t a;
        uint64_t b;
        // Member names only: 1 + the index of the earlier member of the same name whose value
        // this member's value replaces (duplicates allowed), else 0.
        uint64_t replaces;
      };
    };
    Tag tag;
    Kind kind;
  };
  static_assert(sizeof(Number) == 3 * sizeof(uint64_t));

  // An object being read.
  struct Open {
    size_t keys_base;     // its member names start there in TapeState::keys
    uint64_t seen_bits;   // one bit per member name hash
    uint64_t count;       // distinct members
    size_t index;         // past kIndexFrom members: 1 + its index in TapeState::indexes, else 0
  };
  static constexpr size_t kIndexFrom = 64;
  // name -> member index, so that duplicate checks in large objects stay linear overall.
  using NameIndex = std::unordered_map<std::string, size_t>;

  struct KeyRef {
    uint64_t hash;
    size_t entry;
    uint64_t member;
  };

  struct TapeState {
    std::vector<Entry> entries;  // used as a buffer: its size is its usable capacity
    std::string decoded;
    std::vector<KeyRef> keys;
    std::vector<NameIndex> indexes;
  };
  static TapeState& tape_state() {
    thread_local TapeState s;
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

  // The first pass: recursive descent (the depth limit bounds it), each function taking p at the
  // first byte of its value (p < end) and returning the position after the value.
  struct Tape {
    Reader& r;
    TapeState& st;
    const char* const end;
    const size_t max_depth;
    Entry* base = nullptr;
    Entry* w = nullptr;
    Entry* w_end = nullptr;

    Entry& emit() {
      if (w == w_end) grow();
      return *w++;
    }
    size_t index() const { return static_cast<size_t>(w - base); }
    __attribute__((noinline)) void grow() {
      size_t at = index();
      st.entries.resize(std::max<size_t>(1024, st.entries.size() * 2));
      base = st.entries.data();
      w = base + at;
      w_end = base + st.entries.size();
    }

    std::string_view name(const Entry& e) const {
      if (e.tag == kTagString) return std::string_view(reinterpret_cast<const char*>(e.a), e.b);
      return std::string_view(st.decoded.data() + e.a, e.b);
    }

    // The string at p (just after its quote) into `e`; returns the position after it.
    __attribute__((always_inline)) const char* string_entry(const char* p, Entry& e, std::string_view& v) {
      // Plain strings, member names above all, mostly end within a few words: found here
      // without a call. Anything else starts over in string().
      for (const char* q = p; end - q >= 8; q += 8) {
        uint64_t specials = string_specials(load8(q));
        if (specials == 0) continue;
        q += std::countr_zero(specials) / 8;
        if (*q != '"') break;
        e.tag = kTagString;
        e.a = reinterpret_cast<uint64_t>(p);
        e.b = static_cast<uint64_t>(q - p);
        v = std::string_view(p, static_cast<size_t>(q - p));
        return q + 1;
      }
      const size_t mark = st.decoded.size();
      p = string(r, p, st.decoded, v, true);
      if (st.decoded.size() != mark) {
        // An escape always decodes to at least one byte: the buffer grew iff the string had one.
        e.tag = kTagDecoded;
        e.a = mark;
      } else {
        e.tag = kTagString;
        e.a = reinterpret_cast<uint64_t>(v.data());
      }
      e.b = v.size();
      return p;
    }

    // The index of the member of `o` named `key`, or SIZE_MAX.
    __attribute__((always_inline)) size_t find_member(Open& o, std::string_view key, uint64_t h) {
      if (o.count < kIndexFrom) {
        const uint64_t bit = uint64_t{1} << (h >> 58);
        if ((o.seen_bits & bit) == 0) {
          o.seen_bits |= bit;
          return SIZE_MAX;
        }
      }
      return find_member_slow(o, key, h);
    }

    __attribute__((noinline)) size_t find_member_slow(Open& o, std::string_view key, uint64_t h) {
      if (o.count < kIndexFrom) {
        for (size_t i = o.keys_base; i < st.keys.size(); ++i) {
          if (st.keys[i].hash == h && name(base[st.keys[i].entry]) == key) return st.keys[i].member;
        }
        return SIZE_MAX;
      }
      if (o.index == 0) {
        NameIndex& index = st.indexes.emplace_back();
        o.index = st.indexes.size();
        for (size_t i = o.keys_base; i < st.keys.size(); ++i) {
          index.emplace(std::string(name(base[st.keys[i].entry])), st.keys[i].member);
        }
      }
      const NameIndex& index = st.indexes[o.index - 1];
      auto it = index.find(std::string(key));
      return it == index.end() ? SIZE_MAX : it->second;
    }

    // `depth` counts the arrays and objects open around the value.
    __attribute__((always_inline)) const char* value(const char* p, size_t depth) {
      switch (*p) {
        case '"': {
          std::string_view v;
          return string_entry(p + 1, emit(), v);
        }
        case '[':
          return array(p, depth);
        case '{':
          return object(p, depth);
        case 'n':
          literal(Kind::kNull, false);
          return ident(r, p, "null", 4);
        case 't':
          literal(Kind::kBool, true);
          return ident(r, p, "true", 4);
        case 'f':
          literal(Kind::kBool, false);
          return ident(r, p, "false", 5);
        default:
          if (*p != '-' && !is_digit(*p)) syntax(r, p, "expected value");
          return number_entry(p);
      }
    }

    void literal(Kind kind, bool b) {
      Entry& e = emit();
      e.tag = kTagScalar;
      e.kind = kind;
      std::memset(e.scalar, 0, sizeof e.scalar);
      std::memcpy(e.scalar, &b, sizeof b);  // where Value keeps its bool
    }

    const char* number_entry(const char* p) {
      Entry& e = emit();
      e.tag = kTagScalar;
      e.kind = Kind::kNumber;
      Number* n = new (e.scalar) Number();
      return number(r, p, *n);
    }

    const char* array(const char* p, size_t depth) {
      if (depth >= max_depth) syntax(r, p, "recursion limit exceeded");
      const size_t at = index();
      emit().tag = kTagArray;
      p = json::skip_ws(p + 1, end);
      if (p >= end) eof(r, "EOF while parsing a list");
      uint64_t count = 0;
      if (*p != ']') {
        for (;;) {
          ++count;
          p = value(p, depth + 1);
          p = json::skip_ws(p, end);
          if (p >= end) eof(r, "EOF while parsing a list");
          if (*p == ',') {
            p = json::skip_ws(p + 1, end);
            if (p >= end) eof(r, "EOF while parsing a value");
            if (*p == ']') syntax(r, p, "trailing comma");
            continue;
          }
          if (*p == ']') break;
          syntax(r, p, "expected `,` or `]`");
        }
      }
      base[at].a = count;
      return p + 1;
    }

    const char* object(const char* p, size_t depth) {
      if (depth >= max_depth) syntax(r, p, "recursion limit exceeded");
      const size_t at = index();
      emit().tag = kTagObject;
      p = json::skip_ws(p + 1, end);
      if (p >= end) eof(r, "EOF while parsing an object");
      Open o{st.keys.size(), 0, 0, 0};
      uint64_t on_tape = 0;
      if (*p != '}') {
        for (;;) {
          if (*p != '"') syntax(r, p, "key must be a string");
          Entry key_entry;
          key_entry.kind = Kind::kString;
          std::string_view key;
          p = string_entry(p + 1, key_entry, key);
          p = json::skip_ws(p, end);
          if (p >= end) eof(r, "EOF while parsing an object");
          if (*p != ':') syntax(r, p, "expected `:`");
          const char* after_colon = ++p;
          const uint64_t h = key_hash(key);
          const size_t dup = find_member(o, key, h);
          if (dup != SIZE_MAX) {
            if (r.options_.refuse_duplicate_keys) {
              fail_at(r, ErrorCategory::kData, "duplicate field `" + std::string(key) + "`", after_colon, false);
            }
            key_entry.replaces = dup + 1;
          } else {
            key_entry.replaces = 0;
            st.keys.push_back(KeyRef{h, index(), o.count});
            if (o.index != 0) st.indexes[o.index - 1].emplace(std::string(key), o.count);
            ++o.count;
          }
          ++on_tape;
          emit() = key_entry;
          p = json::skip_ws(p, end);
          if (p >= end) eof(r, "EOF while parsing a value");
          p = value(p, depth + 1);
          p = json::skip_ws(p, end);
          if (p >= end) eof(r, "EOF while parsing an object");
          if (*p == ',') {
            p = json::skip_ws(p + 1, end);
            if (p >= end) eof(r, "EOF while parsing a value");
            if (*p == '}') syntax(r, p, "trailing comma");
            continue;
          }
          if (*p == '}') break;
          syntax(r, p, "expected `,` or `}`");
        }
      }
      st.keys.resize(o.keys_base);
      if (o.index != 0) st.indexes.pop_back();
      base[at].a = o.count;
      base[at].b = on_tape;
      return p + 1;
    }
  };

  // The second pass.
  struct Build {
    const std::string& decoded;
    const Entry* e;

    // Scalars and strings are built inline; containers take a call.
    __attribute__((always_inline)) void value(Value& out) {
      const Entry& x = *e;
      if (x.tag == kTagScalar) {
        // Null, a bool or a number: the bytes as they are, as Value's own moves do.
        std::memcpy(static_cast<void*>(&out.number_), x.scalar, sizeof(Number));
        out.kind_ = x.kind;
        ++e;
        return;
      }
      if (x.tag <= kTagDecoded) {
        new (&out.string_) std::string(text(x));
        out.kind_ = Kind::kString;
        ++e;
        return;
      }
      container(out);
    }

    __attribute__((noinline)) void container(Value& out) {
      const Entry& x = *e++;
      if (x.tag == kTagArray) {
        // The kind is set first: should an allocation fail, `out` still owns what was built.
        new (&out.array_) Array(x.a);
        out.kind_ = Kind::kArray;
        for (Value& v : out.array_) value(v);
        return;
      }
      new (&out.object_) Object();
      out.kind_ = Kind::kObject;
      std::vector<Member>& members = out.object_.members();
      members.reserve(x.a);
      for (uint64_t i = 0; i < x.b; ++i) {
        const Entry& k = *e++;
        if (k.replaces != 0) {
          Value& target = members[k.replaces - 1].value;
          target = Value();
          value(target);
          continue;
        }
        std::string_view key = text(k);
        Member& m = members.emplace_back();
        // The name is built in place of the empty one, which holds nothing to free.
        new (&m.key) std::string(key.data(), key.size());
        value(m.value);
      }
    }

    std::string_view text(const Entry& x) const {
      const char* data = x.tag == kTagString ? reinterpret_cast<const char*>(x.a) : decoded.data() + x.a;
      return std::string_view(data, x.b);
    }
  };

  // Reads a whole value as a tree.
  static Value tree(Reader& r) {
    const char* p = json::skip_ws(r.p_, r.end_);
    if (p >= r.end_) eof(r, "EOF while parsing a value");
    TapeState& st = tape_state();
    st.decoded.clear();
    st.keys.clear();
    st.indexes.clear();
    Tape tape{r, st, r.end_, r.options_.max_depth};
    tape.base = tape.w = st.entries.data();
    tape.w_end = tape.base + st.entries.size();
    r.p_ = tape.value(p, r.depth_);
    Value out;
    Build{st.decoded, tape.base}.value(out);
    // A very large document's buffers are not kept for the thread's lifetime.
    constexpr size_t kKeepEntries = size_t{1} << 16;
    if (st.entries.size() > kKeepEntries) std::vector<Entry>().swap(st.entries);
    if (st.decoded.capacity() > kKeepEntries * sizeof(Entry)) std::string().swap(st.decoded);
    return out;
  }

  // ---- skipping

  // After "{" or ",": the member name and the ":" that follow; returns the position after ":".
  static const char* member_name(const Reader& r, const char* p, std::string& scratch, std::string_view& key) {
    // p is at the opening quote.
    p = string(r, p + 1, scratch, key);
    p = json::skip_ws(p, r.end_);
    if (p >= r.end_) eof(r, "EOF while parsing an object");
    if (*p != ':') syntax(r, p, "expected `:`");
    return p + 1;
  }

  static std::string_view skip(Reader& r) {
    const char* const end = r.end_;
    const char* p = json::skip_ws(r.p_, end);
    const char* const start = p;
    std::string scratch;
    std::string_view ignored;
    std::string stack;  // '[' or '{' per open container
    for (;;) {
      // A value.
      p = json::skip_ws(p, end);
      if (p >= end) eof(r, "EOF while parsing a value");
      switch (*p) {
        case 'n':
          p = ident(r, p, "null", 4);
          break;
        case 't':
          p = ident(r, p, "true", 4);
          break;
        case 'f':
          p = ident(r, p, "false", 5);
          break;
        case '"':
          p = string(r, p + 1, scratch, ignored);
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
        case '9': {
          NumberScan s;
          p = scan_number(r, p, s);
          break;
        }
        case '[':
          p = json::skip_ws(p + 1, end);
          if (p >= end) eof(r, "EOF while parsing a list");
          if (*p == ']') {
            ++p;
            break;
          }
          stack.push_back('[');
          continue;
        case '{':
          p = json::skip_ws(p + 1, end);
          if (p >= end) eof(r, "EOF while parsing an object");
          if (*p == '}') {
            ++p;
            break;
          }
          if (*p != '"') syntax(r, p, "key must be a string");
          p = member_name(r, p, scratch, ignored);
          stack.push_back('{');
          continue;
        default:
          syntax(r, p, "expected value");
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) {
          r.p_ = p;
          return std::string_view(start, static_cast<size_t>(p - start));
        }
        p = json::skip_ws(p, end);
        bool in_array = stack.back() == '[';
        if (p >= end) eof(r, in_array ? "EOF while parsing a list" : "EOF while parsing an object");
        char c = *p;
        if (c == (in_array ? ']' : '}')) {
          ++p;
          stack.pop_back();
          continue;
        }
        if (c != ',') syntax(r, p, in_array ? "expected `,` or `]`" : "expected `,` or `}`");
        p = json::skip_ws(p + 1, end);
        if (p >= end) eof(r, "EOF while parsing a value");
        if (*p == (in_array ? ']' : '}')) syntax(r, p, "trailing comma");
        if (!in_array) {
          if (*p != '"') syntax(r, p, "key must be a string");
          p = member_name(r, p, scratch, ignored);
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
  p_ = ReaderImpl::ident(*this, p_, "null", 4);
}

bool Reader::read_bool() {
  if (peek() != Kind::kBool) ReaderImpl::syntax(*this, p_, "expected ident");
  if (*p_ == 't') {
    p_ = ReaderImpl::ident(*this, p_, "true", 4);
    return true;
  }
  p_ = ReaderImpl::ident(*this, p_, "false", 5);
  return false;
}

Number Reader::read_number() {
  if (peek() != Kind::kNumber) ReaderImpl::syntax(*this, p_, "invalid number");
  Number n;
  const char* end = ReaderImpl::number(*this, p_, n);
  last_number_ = std::string_view(p_, static_cast<size_t>(end - p_));
  p_ = end;
  return n;
}

std::string Reader::read_string() {
  std::string s;
  std::string_view v = read_string(s);
  if (v.data() != s.data()) s.assign(v.data(), v.size());
  return s;
}

std::string_view Reader::read_string(std::string& scratch) {
  if (peek() != Kind::kString) ReaderImpl::syntax(*this, p_, "expected `\"`");
  std::string_view v;
  p_ = ReaderImpl::string(*this, p_ + 1, scratch, v);
  return v;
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
  ReaderImpl::enter(*this, p_);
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
  std::string_view v;
  p_ = ReaderImpl::member_name(*this, p_, key, v);
  if (v.data() != key.data()) key.assign(v.data(), v.size());
  return true;
}

void Reader::begin_array() {
  if (peek() != Kind::kArray) ReaderImpl::syntax(*this, p_, "expected value");
  ReaderImpl::enter(*this, p_);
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
