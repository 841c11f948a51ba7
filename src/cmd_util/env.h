#pragma once
// The one reader behind every knob: `env_config(name, default)` reads one environment variable,
// parses it by the knob's type, logs what it decided (target "cmd_util::env") and returns the
// parsed value or the default. It never fails and keeps no state: every call reads the
// environment afresh (each knob caches its own result, see common/knobs).
//
// Supported types: bool, uint8_t, uint16_t, uint32_t, uint64_t (= size_t here), int64_t, float,
// double, NonZero<uint32_t>, NonZero<size_t>, Bounded<U, Max>, DurationSecs, std::string and
// semver::Version. Another type is
// supported by specialising `EnvValue<T>` (see below) in a header visible where it is read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log/log.h"
#include "base/semver/semver.h"

namespace quorva::cmd_util::env {

inline constexpr std::string_view kLogTarget = "cmd_util::env";

// Why an integer text was refused; the names are those written in the log lines.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };

struct ParseIntError {
  IntErrorKind kind;
  // "ParseIntError { kind: InvalidDigit }"
  std::string debug() const;
  // "invalid digit found in string", ...
  std::string message() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

enum class FloatErrorKind { Empty, Invalid };

struct ParseFloatError {
  FloatErrorKind kind;
  // "ParseFloatError { kind: Invalid }"
  std::string debug() const;
  friend bool operator==(const ParseFloatError&, const ParseFloatError&) = default;
};

// An unsigned integer that is never 0.
template <typename U>
struct NonZero {
  static_assert(std::is_unsigned_v<U>);
  U value;
  U get() const { return value; }
  friend bool operator==(const NonZero&, const NonZero&) = default;
};

// Unsigned decimal: an optional "+", then one or more ASCII digits, at most `max`.
// Returns nullopt and fills `error` on failure.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max, ParseIntError* error);
// Signed decimal: an optional "+" or "-", then one or more ASCII digits.
std::optional<int64_t> parse_i64(std::string_view text, ParseIntError* error);
// Decimal floating point ("1", "1.", ".5", "-2.5e-3"), or inf / infinity / nan in any case, with
// an optional sign; the nearest representable value.
std::optional<double> parse_f64(std::string_view text, ParseFloatError* error);
std::optional<float> parse_f32(std::string_view text, ParseFloatError* error);

// An unsigned count accepted only up to `Max` (a larger value is PosOverflow), for counts that are
// converted into a unit where the type's own maximum would not fit.
template <typename U, U Max>
struct Bounded {
  static_assert(std::is_unsigned_v<U>);
  // Implicit, so that a knob's default can be written as the bare count.
  constexpr Bounded(U v) : value(v) {}  // NOLINT(google-explicit-constructor)
  U value;
  friend bool operator==(const Bounded&, const Bounded&) = default;
};

// A duration given as decimal seconds. Only finite, non-negative values whose nanoseconds fit a
// signed 64-bit count are accepted.
struct DurationSecs {
  double secs;
  std::chrono::nanoseconds to_nanos() const;
  friend bool operator==(const DurationSecs& a, const DurationSecs& b) { return a.secs == b.secs; }
};

// Debug forms used in the log lines.
std::string debug_f64(double v);  // 1.0, 0.5, 1e20, NaN, inf
std::string debug_f32(float v);
std::string debug_str(std::string_view s);  // double-quoted with escapes

bool is_valid_utf8(std::string_view bytes);

// The reading rules for one type T:
//   static std::optional<T> parse(std::string_view text, std::string* error_debug);
//   static std::string debug(const T& value);
// Equality is T's own operator==.
template <typename T, typename Enable = void>
struct EnvValue;

template <typename U>
struct EnvValue<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static std::optional<U> parse(std::string_view text, std::string* error_debug) {
    ParseIntError e{};
    auto v = parse_unsigned(text, static_cast<uint64_t>(static_cast<U>(-1)), &e);
    if (!v) {
      *error_debug = e.debug();
      return std::nullopt;
    }
    return static_cast<U>(*v);
  }
  static std::string debug(const U& v) { return std::to_string(v); }
};

template <>
struct EnvValue<int64_t> {
  static std::optional<int64_t> parse(std::string_view text, std::string* error_debug);
  static std::string debug(const int64_t& v) { return std::to_string(v); }
};

template <typename U>
struct EnvValue<NonZero<U>> {
  static std::optional<NonZero<U>> parse(std::string_view text, std::string* error_debug) {
    ParseIntError e{};
    auto v = parse_unsigned(text, static_cast<uint64_t>(static_cast<U>(-1)), &e);
    if (v && *v == 0) {
      e.kind = IntErrorKind::Zero;
      v.reset();
    }
    if (!v) {
      *error_debug = e.debug();
      return std::nullopt;
    }
    return NonZero<U>{static_cast<U>(*v)};
  }
  static std::string debug(const NonZero<U>& v) { return std::to_string(v.value); }
};

template <typename U, U Max>
struct EnvValue<Bounded<U, Max>> {
  static std::optional<Bounded<U, Max>> parse(std::string_view text, std::string* error_debug) {
    ParseIntError e{};
    auto v = parse_unsigned(text, static_cast<uint64_t>(Max), &e);
    if (!v) {
      *error_debug = e.debug();
      return std::nullopt;
    }
    return Bounded<U, Max>{static_cast<U>(*v)};
  }
  static std::string debug(const Bounded<U, Max>& v) { return std::to_string(v.value); }
};

// Fails with the float error, or "TryFromFloatSecsError { kind: Negative }" /
// "TryFromFloatSecsError { kind: OverflowOrNan }" for a number that is no duration.
template <>
struct EnvValue<DurationSecs> {
  static std::optional<DurationSecs> parse(std::string_view text, std::string* error_debug);
  static std::string debug(const DurationSecs& v) { return debug_f64(v.secs); }
};

template <>
struct EnvValue<bool> {
  static std::optional<bool> parse(std::string_view text, std::string* error_debug);
  static std::string debug(const bool& v) { return v ? "true" : "false"; }
};

template <>
struct EnvValue<double> {
  static std::optional<double> parse(std::string_view text, std::string* error_debug);
  static std::string debug(const double& v) { return debug_f64(v); }
};

template <>
struct EnvValue<float> {
  static std::optional<float> parse(std::string_view text, std::string* error_debug);
  static std::string debug(const float& v) { return debug_f32(v); }
};

template <>
struct EnvValue<std::string> {
  static std::optional<std::string> parse(std::string_view text, std::string*) {
    return std::string(text);
  }
  static std::string debug(const std::string& v) { return debug_str(v); }
};

template <>
struct EnvValue<semver::Version> {
  static std::optional<semver::Version> parse(std::string_view text, std::string* error_debug);
  static std::string debug(const semver::Version& v) { return v.debug(); }
};

// What the environment holds for one name.
struct Lookup {
  enum class State { absent, not_unicode, present };
  State state = State::absent;
  std::string value;  // the raw text when present
};
Lookup lookup(std::string_view name);

namespace detail {
void log_not_unicode(std::string_view name, const std::string& default_debug);
void log_invalid(std::string_view raw, std::string_view name, const std::string& default_debug,
                 const std::string& error_debug);
void log_override(std::string_view name, const std::string& value_debug);
}  // namespace detail

template <typename T>
T env_config(std::string_view name, T default_value) {
  using Rules = EnvValue<T>;
  Lookup found = lookup(name);
  switch (found.state) {
    case Lookup::State::absent:
      return default_value;
    case Lookup::State::not_unicode:
      detail::log_not_unicode(name, Rules::debug(default_value));
      return default_value;
    case Lookup::State::present:
      break;
  }
  std::string error_debug;
  std::optional<T> parsed = Rules::parse(found.value, &error_debug);
  if (!parsed) {
    detail::log_invalid(found.value, name, Rules::debug(default_value), error_debug);
    return default_value;
  }
  if (!(*parsed == default_value)) {
    detail::log_override(name, Rules::debug(*parsed));
  }
  return std::move(*parsed);
}

}  // namespace quorva::cmd_util::env
