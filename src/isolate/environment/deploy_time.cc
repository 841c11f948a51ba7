#include "isolate/environment/deploy_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log/log.h"
#include "errors/error_metadata.h"

namespace quorva::isolate {
namespace {

constexpr std::string_view kLogTarget = "isolate::environment";

using Env = DeployTimeEnvironment;

bool is_definition(Env e) { return e == Env::AppDefinition || e == Env::ComponentDefinition; }

}  // namespace

bool is_database_syscall(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames{
      "get", "count", "insert", "update", "remove", "replace", "queryPage", "queryStreamNext"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

DeployTimeHooks::DeployTimeHooks(DeployTimeEnvironment environment,
                                 std::array<uint8_t, 32> rng_seed, runtime::UnixTimestamp timestamp,
                                 std::shared_ptr<const EnvironmentVariables> environment_variables)
    : environment_(environment),
      rng_(rng_seed),
      timestamp_(timestamp),
      environment_variables_(std::move(environment_variables)) {}

void DeployTimeHooks::refuse(std::string tag, std::string message) const {
  throw errors::Error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

void DeployTimeHooks::trace(std::span<const std::string> texts) {
  std::string line;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) line += ' ';
    line += texts[i];
  }
  switch (environment_) {
    case Env::ModuleAnalysis:
      log::warn(kLogTarget, "Console access at import time: {}", line);
      if (console_lines_.size() == kMaxConsoleLines) console_lines_.pop_front();
      console_lines_.push_back(std::move(line));
      return;
    case Env::AuthConfig:
      log::warn(kLogTarget, "Unexpected Console access when evaluating auth config file: {}", line);
      return;
    case Env::Schema:
      log::warn(kLogTarget, "Unexpected Console access at schema evaluation time: {}", line);
      return;
    case Env::AppDefinition:
    case Env::ComponentDefinition:
      log::warn(kLogTarget, "Unexpected Console access when evaluating app definition: {}", line);
      return;
  }
}

std::deque<std::string> DeployTimeHooks::take_console_lines() { return std::move(console_lines_); }

chacha::ChaCha12Rng& DeployTimeHooks::rng() {
  if (environment_ == Env::AuthConfig) {
    refuse("NoRandomDuringAuthConfig", "Math.random unsupported when evaluating auth config file");
  }
  if (is_definition(environment_)) {
    refuse("NoRandomDuringDefinitionEvaluation",
           "Math.random unsupported when evaluating app definition");
  }
  return rng_;
}

void DeployTimeHooks::crypto_rng() {
  switch (environment_) {
    case Env::ModuleAnalysis:
      refuse("NoCryptoRngDuringImport", "Cannot use cryptographic randomness at import time");
    case Env::AuthConfig:
      refuse("NoCryptoRngDuringAuthConfig",
             "Cannot use cryptographic randomness when evaluating auth config file");
    case Env::Schema:
      refuse("NoCryptoRngInSchema", "Cannot use cryptographic randomness when evaluating schema");
    case Env::AppDefinition:
    case Env::ComponentDefinition:
      break;
  }
  refuse("NoCryptoRngDuringDefinitionEvaluation",
         "Cannot use cryptographic randomness when evaluating app definition");
}

runtime::UnixTimestamp DeployTimeHooks::unix_timestamp() {
  if (environment_ == Env::AuthConfig) {
    refuse("NoDateDuringAuthConfig", "Date unsupported when evaluating auth config file");
  }
  if (is_definition(environment_)) {
    refuse("NoDateDuringDefinitionEvaluation", "Date unsupported when evaluating app definition");
  }
  return timestamp_;
}

runtime::UnixTimestamp DeployTimeHooks::performance_time_origin() {
  if (environment_ == Env::AuthConfig) {
    refuse("NoPerformanceDuringAuthConfig",
           "The Performance API is not supported when evaluating auth config file");
  }
  if (is_definition(environment_)) {
    refuse("NoPerformanceDuringDefinitionEvaluation",
           "The Performance API is not supported when evaluating app definition");
  }
  return timestamp_;
}

double DeployTimeHooks::performance_now() {
  performance_time_origin();
  return 0;
}

std::optional<std::string> DeployTimeHooks::get_environment_variable(std::string_view name) {
  if (environment_ == Env::Schema) {
    refuse("NoEnvironmentVariablesInSchema",
           "Environment variables unsupported when evaluating schema");
  }
  if (environment_ == Env::ComponentDefinition) {
    refuse("EnvironmentVariablesUnsupported",
           "Environment variables are only supported in the app's quorva.config.ts.");
  }
  std::optional<std::string> value;
  if (environment_variables_ != nullptr) {
    // A text that is no variable name names no variable.
    std::optional<common::env_vars::EnvVarName> key;
    try {
      key = common::env_vars::EnvVarName::from_str(name);
    } catch (const errors::Error&) {
    }
    if (key) {
      if (auto it = environment_variables_->find(*key); it != environment_variables_->end()) {
        value = it->second.as_str();
      }
    }
  }
  if (!value && environment_ == Env::AuthConfig) {
    refuse(
        "AuthConfigMissingEnvironmentVariable",
        fmt::format("Environment variable {} is used in auth config file but its value was not set",
                    name));
  }
  return value;
}

void DeployTimeHooks::get_all_table_mappings() {
  switch (environment_) {
    case Env::ModuleAnalysis:
      refuse("NoTableMappingFetchDuringImport",
             "Getting the table mapping unsupported at import time");
    case Env::AuthConfig:
      refuse("NoTableMappingFetchDuringAuthConfig",
             "Getting the table mapping unsupported when evaluating auth config file");
    case Env::Schema:
      refuse("NoTableMappingFetchInSchema",
             "Getting the table mapping unsupported when evaluating schema");
    case Env::AppDefinition:
    case Env::ComponentDefinition:
      break;
  }
  refuse("NoTableMappingFetchDuringDefinitionEvaluation",
         "Getting the table mapping unsupported when evaluating app definition");
}

std::string_view DeployTimeHooks::async_tag_suffix() const {
  switch (environment_) {
    case Env::ModuleAnalysis:
      return "DuringImport";
    case Env::AuthConfig:
      return "DuringAuthConfig";
    case Env::Schema:
      return "InSchema";
    case Env::AppDefinition:
    case Env::ComponentDefinition:
      break;
  }
  return "DuringAppDefinition";
}

std::string_view DeployTimeHooks::async_message_suffix() const {
  switch (environment_) {
    case Env::ModuleAnalysis:
      return "at import time";
    case Env::AuthConfig:
      return "while evaluating auth config file";
    case Env::Schema:
      return "while evaluating schema";
    case Env::AppDefinition:
    case Env::ComponentDefinition:
      break;
  }
  return "while evaluating app definition";
}

void DeployTimeHooks::start_async_op(std::string_view name, std::string_view description) {
  refuse(fmt::format("No{}{}", name, async_tag_suffix()),
         fmt::format("{} unsupported {}", description, async_message_suffix()));
}

void DeployTimeHooks::start_async_syscall(std::string_view name) {
  if (is_database_syscall(name)) {
    refuse(fmt::format("NoDb{}", async_tag_suffix()),
           fmt::format("Database unsupported {}", async_message_suffix()));
  }
  refuse(fmt::format("NoSyscall{}", async_tag_suffix()),
         fmt::format("Syscall {} unsupported {}", name, async_message_suffix()));
}

void DeployTimeHooks::syscall(std::string_view name) {
  switch (environment_) {
    case Env::ModuleAnalysis:
      if (is_database_syscall(name))
        refuse("NoDbDuringImport", "Can't use database at import time");
      refuse("NoSyscallDuringImport", fmt::format("Syscall {} unsupported at import time", name));
    case Env::AuthConfig:
      refuse("NoSyscallDuringAuthConfig",
             fmt::format("Syscall {} unsupported when evaluating auth config file", name));
    case Env::Schema:
      refuse("NoSyscallInSchema",
             fmt::format("Syscall {} unsupported when evaluating schema", name));
    case Env::AppDefinition:
    case Env::ComponentDefinition:
      break;
  }
  refuse("NoSyscallDuringAppDefinitionEvaluation",
         fmt::format("Syscall {} unsupported when evaluating app definition", name));
}

errors::Error invalid_export_value(const common::components::ComponentDefinitionPath& path,
                                   std::string_view description) {
  std::string message =
      path.path().empty()
          ? fmt::format(
                "The default export of `quorva.config.ts` in your app has an invalid value ({}). "
                "Please make sure that you\u2019re exporting the return value of `defineApp()` "
                "(`import {{ defineApp }} from 'quorva/server'`).",
                description)
          : fmt::format(
                "The default export of `quorva.config.ts` in component `{}` has an invalid value "
                "({}). Please make sure that the component is exporting the return value of "
                "`defineComponent()` (`import {{ defineComponent }} from 'quorva/server'`).",
                path.to_string(), description);
  return errors::Error(errors::ErrorMetadata::bad_request("InvalidDefinition", std::move(message)));
}

}  // namespace quorva::isolate
