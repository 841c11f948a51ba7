#include "cmd_util/env.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text/ascii.h"
#include "base/text/quote.h"

namespace quorva::cmd_util::env {
namespace {

const char* int_kind_name(IntErrorKind k) {
  switch (k) {
    case IntErrorKind::Empty:
      return "Empty";
    case IntErrorKind::InvalidDigit:
      return "InvalidDigit";
    case IntErrorKind::PosOverflow:
      return "PosOverflow";
    case IntErrorKind::NegOverflow:
      return "NegOverflow";
    case IntErrorKind::Zero:
      return "Zero";
  }
  return "?";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shortest round-trip text, written so that it always shows it is a float.
std::string float_debug(std::string s) {
  if (s == "nan" || s == "-nan") return "NaN";
  if (s == "inf" || s == "-inf") return s;
  size_t e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.erase(0, 1);
  }
  size_t nz = exp.find_first_not_of('0');
  exp = nz == std::string::npos ? "0" : exp.substr(nz);
  return mantissa + "e" + (neg ? "-" : "") + exp;
}

// Checks the decimal grammar: digits with an optional "." (not alone) and an optional exponent.
bool valid_decimal(std::string_view s) {
  size_t i = 0, n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) i++, int_digits++;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && is_digit(s[i])) i++, frac_digits++;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) i++, exp_digits++;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

template <typename F>
std::optional<F> parse_float(std::string_view text, ParseFloatError* error) {
  if (text.empty()) {
    *error = ParseFloatError{FloatErrorKind::Empty};
    return std::nullopt;
  }
  bool neg = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  F value;
  if (text::eq_ignore_ascii_case(body, "inf") || text::eq_ignore_ascii_case(body, "infinity")) {
    value = std::numeric_limits<F>::infinity();
  } else if (text::eq_ignore_ascii_case(body, "nan")) {
    value = std::numeric_limits<F>::quiet_NaN();
  } else if (valid_decimal(body)) {
    auto res =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
      // strtod gives the nearest value (inf, or 0 / a subnormal) where from_chars refuses.
      std::string copy(body);
      if constexpr (std::is_same_v<F, float>) {
        value = std::strtof(copy.c_str(), nullptr);
      } else {
        value = std::strtod(copy.c_str(), nullptr);
      }
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
      *error = ParseFloatError{FloatErrorKind::Invalid};
      return std::nullopt;
    }
  } else {
    *error = ParseFloatError{FloatErrorKind::Invalid};
    return std::nullopt;
  }
  return neg ? -value : value;
}

}  // namespace

std::string ParseIntError::debug() const {
  return std::string("ParseIntError { kind: ") + int_kind_name(kind) + " }";
}

std::string ParseIntError::message() const {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
    case IntErrorKind::Zero:
      return "number would be zero for non-zero type";
  }
  return "invalid integer";
}

std::string ParseFloatError::debug() const {
  return std::string("ParseFloatError { kind: ") +
         (kind == FloatErrorKind::Empty ? "Empty" : "Invalid") + " }";
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max, ParseIntError* error) {
  if (text.empty()) {
    *error = ParseIntError{IntErrorKind::Empty};
    return std::nullopt;
  }
  std::string_view digits = text;
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    *error = ParseIntError{IntErrorKind::InvalidDigit};
    return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      *error = ParseIntError{IntErrorKind::InvalidDigit};
      return std::nullopt;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) {
      *error = ParseIntError{IntErrorKind::PosOverflow};
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_i64(std::string_view text, ParseIntError* error) {
  if (text.empty()) {
    *error = ParseIntError{IntErrorKind::Empty};
    return std::nullopt;
  }
  bool neg = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    *error = ParseIntError{IntErrorKind::InvalidDigit};
    return std::nullopt;
  }
  // Accumulate the magnitude; the negative side holds one more than the positive.
  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      *error = ParseIntError{IntErrorKind::InvalidDigit};
      return std::nullopt;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      *error = ParseIntError{neg ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow};
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  if (neg)
    return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<double> parse_f64(std::string_view text, ParseFloatError* error) {
  return parse_float<double>(text, error);
}
std::optional<float> parse_f32(std::string_view text, ParseFloatError* error) {
  return parse_float<float>(text, error);
}

std::string debug_f64(double v) { return float_debug(fmt::format("{}", v)); }
std::string debug_f32(float v) { return float_debug(fmt::format("{}", v)); }

std::string debug_str(std::string_view s) { return text::debug_quote(s); }

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0, n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))
      return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<int64_t> EnvValue<int64_t>::parse(std::string_view text, std::string* error_debug) {
  ParseIntError e{};
  auto v = parse_i64(text, &e);
  if (!v) *error_debug = e.debug();
  return v;
}

std::optional<bool> EnvValue<bool>::parse(std::string_view text, std::string* error_debug) {
  if (text == "true") return true;
  if (text == "false") return false;
  *error_debug = "ParseBoolError";
  return std::nullopt;
}

std::optional<double> EnvValue<double>::parse(std::string_view text, std::string* error_debug) {
  ParseFloatError e{};
  auto v = parse_f64(text, &e);
  if (!v) *error_debug = e.debug();
  return v;
}

std::optional<float> EnvValue<float>::parse(std::string_view text, std::string* error_debug) {
  ParseFloatError e{};
  auto v = parse_f32(text, &e);
  if (!v) *error_debug = e.debug();
  return v;
}

std::chrono::nanoseconds DurationSecs::to_nanos() const {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(secs * 1e9)));
}

std::optional<DurationSecs> EnvValue<DurationSecs>::parse(std::string_view text,
                                                          std::string* error_debug) {
  ParseFloatError e{};
  auto v = parse_f64(text, &e);
  if (!v) {
    *error_debug = e.debug();
    return std::nullopt;
  }
  // 2^63 nanoseconds: the first value a signed 64-bit count cannot hold.
  constexpr double kLimitNanos = 9223372036854775808.0;
  if (!std::isnan(*v) && *v < 0) {
    *error_debug = "TryFromFloatSecsError { kind: Negative }";
    return std::nullopt;
  }
  if (std::isnan(*v) || std::isinf(*v) || *v * 1e9 >= kLimitNanos) {
    *error_debug = "TryFromFloatSecsError { kind: OverflowOrNan }";
    return std::nullopt;
  }
  return DurationSecs{*v};
}

std::optional<semver::Version> EnvValue<semver::Version>::parse(std::string_view text,
                                                                std::string* error_debug) {
  try {
    return semver::Version::parse(text);
  } catch (const semver::ParseError& e) {
    *error_debug = "Error(" + debug_str(e.what()) + ")";
    return std::nullopt;
  }
}

Lookup lookup(std::string_view name) {
  // getenv needs a terminated name; the environment is only read here, never written.
  std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr) return {};
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return Lookup{Lookup::State::not_unicode, {}};
  return Lookup{Lookup::State::present, std::string(value)};
}

namespace detail {

void log_not_unicode(std::string_view name, const std::string& default_debug) {
  log::warn(kLogTarget, "Invalid value for {}, falling back to {}.", name, default_debug);
}

void log_invalid(std::string_view raw, std::string_view name, const std::string& default_debug,
                 const std::string& error_debug) {
  log::warn(kLogTarget, "Invalid value {} for {}, falling back to {}: {}", raw, name, default_debug,
            error_debug);
}

void log_override(std::string_view name, const std::string& value_debug) {
  log::info(kLogTarget, "Overriding {} to {} from environment", name, value_debug);
}

}  // namespace detail
}  // namespace quorva::cmd_util::env
