#pragma once
// What the four deploy-time environments (module analysis, auth config, schema and the app's and
// components' definitions) answer the hooks through which ops and syscalls reach their
// environment. Deploy-time code runs with none of a request's services: some are given
// deterministic replacements (a generator seeded by the request, the request's fixed timestamp),
// the rest are refused with BadRequest errors whose tags and messages name the environment.
//
// Every refusal is thrown as `errors::Error` with `ErrorMetadata` (BadRequest); the op or syscall
// dispatch turns it into an exception in the script.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/chacha/chacha12.h"
#include "base/error/error.h"
#include "common/components/component_definition_path.h"
#include "common/runtime/runtime.h"
#include "isolate/request.h"

namespace quorva::isolate {

enum class DeployTimeEnvironment : uint8_t {
  ModuleAnalysis,
  AuthConfig,
  Schema,
  // The app's own definition: environment variables are readable.
  AppDefinition,
  // A component's definition.
  ComponentDefinition,
};

class DeployTimeHooks {
 public:
  // The console lines module analysis keeps, oldest first.
  static constexpr size_t kMaxConsoleLines = 100;

  // `rng_seed` and `timestamp` are used by module analysis and schema evaluation; the
  // environment variables by module analysis, auth config and the app's definition (none given:
  // no name is set).
  DeployTimeHooks(DeployTimeEnvironment environment, std::array<uint8_t, 32> rng_seed,
                  runtime::UnixTimestamp timestamp,
                  std::shared_ptr<const EnvironmentVariables> environment_variables);

  DeployTimeEnvironment environment() const { return environment_; }

  // Console output: the texts joined with single spaces, logged at warning level whatever the
  // console method; module analysis also keeps the line.
  void trace(std::span<const std::string> texts);
  // The lines module analysis kept (at most `kMaxConsoleLines`), handed over.
  std::deque<std::string> take_console_lines();

  // The generator behind Math.random(), crypto.randomUUID(), crypto.getRandomValues() and new
  // stream ids.
  chacha::ChaCha12Rng& rng();
  // Cryptographic randomness is refused everywhere at deploy time.
  [[noreturn]] void crypto_rng();
  // The time behind Date.
  runtime::UnixTimestamp unix_timestamp();
  // performance.timeOrigin; performance.now() is `performance_now()`.
  runtime::UnixTimestamp performance_time_origin();
  double performance_now();
  // The value when the name is set; none when not set (auth config refuses instead).
  std::optional<std::string> get_environment_variable(std::string_view name);
  [[noreturn]] void get_all_table_mappings();
  // `name` and `description` are the request's name word and description for errors
  // (`AsyncOpRequest`: "Fetch" and "fetch()", "Sleep" and "setTimeout", ...).
  [[noreturn]] void start_async_op(std::string_view name, std::string_view description);
  [[noreturn]] void start_async_syscall(std::string_view name);
  [[noreturn]] void syscall(std::string_view name);

 private:
  [[noreturn]] void refuse(std::string tag, std::string message) const;
  // "DuringImport", "DuringAuthConfig", "InSchema", "DuringAppDefinition" after "No{}".
  std::string_view async_tag_suffix() const;
  std::string_view async_message_suffix() const;

  DeployTimeEnvironment environment_;
  chacha::ChaCha12Rng rng_;
  runtime::UnixTimestamp timestamp_;
  std::shared_ptr<const EnvironmentVariables> environment_variables_;
  std::deque<std::string> console_lines_;
};

// Whether a syscall name is one of the eight database syscalls ("get", "count", "insert",
// "update", "remove", "replace", "queryPage", "queryStreamNext").
bool is_database_syscall(std::string_view name);

// The error of a definition file whose default export is not what `defineApp()` (the root path)
// or `defineComponent()` returns: BadRequest "InvalidDefinition", `description` naming the value.
errors::Error invalid_export_value(const common::components::ComponentDefinitionPath& path,
                                   std::string_view description);

}  // namespace quorva::isolate
