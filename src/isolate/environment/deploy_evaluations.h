#pragma once
// The deploy-time evaluations on an isolate worker: the schema, the auth config and a
// component's initializer, each a bundle evaluated as a module in a fresh context under a request
// scope of its deploy-time environment (deploy_time.h), its default export then converted.
//
// Every evaluation starts a request on the isolate (an isolate that is not clean rejects it with
// "isolate_not_clean"), runs under the query limits, and ends with the execution handle's
// termination, which replaces any other result. Developer errors arrive as errors carrying their
// `JsError` (BadRequest "Error"); the other failures are the errors listed with each step.
#include <functional>
#include <string_view>

#include "common/auth/auth_config.h"
#include "common/schemas/database_schema.h"
#include "isolate/environment.h"
#include "isolate/environment/deploy_time.h"
#include "isolate/js_environment.h"

namespace quorva::isolate {

// A deploy-time environment as a request scope's environment: its refusals and its deterministic
// services come from `DeployTimeHooks`; its modules from `lookup`.
class DeployJsEnvironment final : public JsEnvironment {
 public:
  using Lookup = std::function<UserModuleSource(std::string_view)>;
  DeployJsEnvironment(DeployTimeHooks hooks, Lookup lookup)
      : hooks_(std::move(hooks)), lookup_(std::move(lookup)) {}

  json::Value syscall(std::string_view name, json::Value args) override;
  void start_async_syscall(std::string name, json::Value args,
                           v8::Global<v8::Promise::Resolver> resolver) override;
  void start_async_op(AsyncOpRequest request, v8::Global<v8::Promise::Resolver> resolver) override;
  std::array<uint8_t, 16> stream_id_bytes() override;
  runtime::UnixTimestamp unix_timestamp() override;
  void trace(events::log_lines::LogLevel level, std::vector<std::string> messages) override;
  std::unique_ptr<runtime::Rng> crypto_rng() override;
  chacha::ChaCha12Rng& rng() override { return hooks_.rng(); }
  runtime::Duration performance_elapsed() override;
  runtime::UnixTimestamp performance_time_origin() override {
    return hooks_.performance_time_origin();
  }
  std::optional<std::string> environment_variable(std::string_view name) override {
    return hooks_.get_environment_variable(name);
  }
  UserModuleSource lookup_user_module(std::string_view module_path) override;

  DeployTimeHooks& hooks() { return hooks_; }

 private:
  DeployTimeHooks hooks_;
  Lookup lookup_;
};

// The default export of "quorva:/schema.js": its `export()` text read as a schema.
common::schemas::DatabaseSchema evaluate_schema_now(RunContext ctx, EvaluateSchemaInputs inputs,
                                                    ConcurrencyPermit permit);
// The default export of "quorva:/auth.config.js" as JSON, checked and read as an auth config.
common::auth::AuthConfig evaluate_auth_config_now(RunContext ctx, EvaluateAuthConfigInputs inputs,
                                                  ConcurrencyPermit permit);
// The app's and every component's definition, each after the definitions it uses (a cycle is
// BadRequest "CyclicImport"), each in a new context: their metadata by path.
EvaluatedDefinitions evaluate_app_definitions_now(RunContext ctx,
                                                  EvaluateAppDefinitionsInputs inputs,
                                                  ConcurrencyPermit permit);
// The callback a definition registered for the component (its default export's
// "_onInitCallbacks"), called with the arguments as JSON text: the arguments it returns. A
// callback that throws gives its `JsError`.
ComponentArguments evaluate_component_initializer_now(RunContext ctx,
                                                      EvaluateComponentInitializerInputs inputs,
                                                      ConcurrencyPermit permit);

}  // namespace quorva::isolate
