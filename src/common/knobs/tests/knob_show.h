// One text form for every held knob type, so that a table can compare knobs of any type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "common/knobs/knobs.h"

namespace quorva::common::knobs::testing {

template <typename T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}
inline std::string show(double v) { return cmd_util::env::debug_f64(v); }
inline std::string show(float v) { return cmd_util::env::debug_f32(v); }
inline std::string show(const std::string& v) { return cmd_util::env::debug_str(v); }
template <typename U>
std::string show(const cmd_util::env::NonZero<U>& v) {
  return std::to_string(v.get());
}
inline std::string show(std::chrono::seconds v) { return std::to_string(v.count()) + "s"; }
inline std::string show(std::chrono::milliseconds v) { return std::to_string(v.count()) + "ms"; }
inline std::string show(std::chrono::nanoseconds v) { return std::to_string(v.count()) + "ns"; }
inline std::string show(const std::optional<std::chrono::seconds>& v) {
  return v ? show(*v) : "none";
}
inline std::string show(const SamplingConfig& v) { return v.debug(); }

struct DefaultCase {
  const char* knob;
  std::function<std::string()> read;
  const char* var;
  const char* held;
};

struct OverrideCase {
  const char* knob;
  std::function<std::string()> read;
  const char* var;
  const char* held;
  const char* logged;  // the value's debug form in the override line
};

}  // namespace quorva::common::knobs::testing
