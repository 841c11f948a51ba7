#include "common/env_vars/environment_variables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::env_vars {
namespace {

const RE2& NAME_REGEX() {
  static const RE2 kRegex("^[a-zA-Z_]+[a-zA-Z0-9_]*$");
  return kRegex;
}

}  // namespace

EnvVarName EnvVarName::from_str(std::string_view text) {
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), NAME_REGEX())) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "EnvironmentVariableNameInvalid",
        fmt::format("The environment variable name {} is invalid. Environment variable names "
                    "must begin with a letter and may only include characters a-z, A-Z, 0-9, "
                    "and underscores.",
                    text)));
  }
  if (text.size() > kEnvVarNameMaxLen) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "EnvironmentVariableNameTooLong",
        fmt::format("The environment variable name {} is too long. Environment variable names "
                    "must be less than {}.",
                    text, kEnvVarNameMaxLen)));
  }
  return EnvVarName(std::string(text));
}

EnvVarValue EnvVarValue::from_str(std::string_view text) {
  if (text.size() > kEnvVarValueMaxLen) {
    // The value itself is left out of the message: it may be a secret.
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "EnvironmentVariableValueTooLarge",
        fmt::format("The environment variable value is {} bytes, which is too large. (max size: {}",
                    text.size(), kEnvVarValueMaxLen)));
  }
  return EnvVarValue(std::string(text));
}

uint64_t env_var_total_size(const std::map<EnvVarName, EnvVarValue>& vars) {
  uint64_t total = 0;
  for (const auto& [name, value] : vars) {
    bool overflow = __builtin_add_overflow(total, name.as_str().size(), &total);
    overflow |= __builtin_add_overflow(total, value.as_str().size(), &total);
    QUORVA_CHECK(!overflow, "environment variable total size overflows");
  }
  return total;
}

errors::Error env_var_limit_met() {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "EnvVarLimitMet", fmt::format("The environment variable limit ({}) has been met.",
                                    knobs::ENV_VAR_LIMIT.get())));
}

errors::Error env_var_total_size_limit_met(uint64_t total_size) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "EnvVarTotalSizeLimitMet",
      fmt::format("The total size of all environment variables ({} bytes) exceeds the limit ({} "
                  "bytes).",
                  total_size, knobs::ENV_VAR_TOTAL_SIZE_LIMIT.get())));
}

errors::Error env_var_name_forbidden(std::string_view name) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "EnvVarNameForbidden",
      fmt::format("Environment variable with name \"{}\" is built-in and cannot be overridden",
                  name)));
}

}  // namespace quorva::common::env_vars
