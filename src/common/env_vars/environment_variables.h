#pragma once
// The environment variables a developer defines for a deployment and its functions read at run
// time: checked names and values, the pair of them, the total size that the limits measure, and
// the client errors raised when a change would break a limit or touch a built-in name. Which
// names are built in, and when a limit is checked, is the caller's business.
//
// Limits: at most `ENV_VAR_LIMIT` variables (knob, default 512) of at most
// `ENV_VAR_TOTAL_SIZE_LIMIT` bytes in all (knob, default 524288); a name is at most 256 bytes, a
// value at most 8192.
#include <compare>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace quorva::common::env_vars {

inline constexpr size_t kEnvVarNameMaxLen = 256;
inline constexpr size_t kEnvVarValueMaxLen = 8192;

// A letter or "_" first, then letters, digits or "_", at most 256 bytes.
class EnvVarName {
 public:
  // Throws BadRequest "EnvironmentVariableNameInvalid" (checked first) or
  // "EnvironmentVariableNameTooLong".
  static EnvVarName from_str(std::string_view text);

  const std::string& as_str() const { return name_; }
  std::string into_string() && { return std::move(name_); }

  friend auto operator<=>(const EnvVarName&, const EnvVarName&) = default;
  friend bool operator==(const EnvVarName&, const EnvVarName&) = default;
  friend std::ostream& operator<<(std::ostream& os, const EnvVarName& n) { return os << n.name_; }

 private:
  explicit EnvVarName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Any text of at most 8192 bytes, the empty text included. Its text form is `as_str()`.
class EnvVarValue {
 public:
  // Throws BadRequest "EnvironmentVariableValueTooLarge".
  static EnvVarValue from_str(std::string_view text);

  const std::string& as_str() const { return value_; }
  std::string into_string() && { return std::move(value_); }

  friend auto operator<=>(const EnvVarValue&, const EnvVarValue&) = default;
  friend bool operator==(const EnvVarValue&, const EnvVarValue&) = default;
  // No stream output: values are often secrets, and must not reach a log line by accident.

 private:
  explicit EnvVarValue(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

struct EnvironmentVariable {
  EnvVarName name;
  EnvVarValue value;

  // Gives up the name.
  EnvVarValue into_value() && { return std::move(value); }

  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};

// The sum of the byte lengths of every name and value.
uint64_t env_var_total_size(const std::map<EnvVarName, EnvVarValue>& vars);

// The client errors of the limits and of built-in names (BadRequest "EnvVarLimitMet",
// "EnvVarTotalSizeLimitMet", "EnvVarNameForbidden"). They only make the error; they check nothing.
errors::Error env_var_limit_met();
errors::Error env_var_total_size_limit_met(uint64_t total_size);
errors::Error env_var_name_forbidden(std::string_view name);

}  // namespace quorva::common::env_vars
