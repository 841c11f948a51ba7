#pragma once
// The two phases of an action or HTTP action run and what the script may do in each.
//
// Importing: the module and its imports are evaluated with the deployment's fixed import-phase
// clock (`Date.now()`), `performance.now()` at 0 and a generator seeded from the stored function
// configuration, so that every request of a deployment imports alike; no asynchronous work may
// start ("No{}DuringImport"). Without a function configuration the clock and randomness refuse
// at import time. Executing (from the call of the function on): the real clock, fresh
// randomness, and the task executor.
//
// `initialize` reads once, through the request's transaction, everything the script can ask for:
// the component's modules (sources from the module loader), its resources and the canonical API
// origin (into cells shared with the task executor), and the environment variables it may read
// (system variables, then the root's own deployment variables, or a child component's bindings)
// and its component arguments. Later lookups are served from memory.
//
// Used only on the isolate thread of its run. Developer refusals are thrown as BadRequest
// errors, internal failures as plain ones.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/chacha/chacha12.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/components/component_id.h"
#include "common/env_vars/environment_variables.h"
#include "common/runtime/runtime.h"
#include "database/transaction.h"
#include "isolate/environment/action/task_executor.h"
#include "isolate/environment/action/task_records.h"
#include "isolate/environment/udf/phase.h"
#include "isolate/execution_scope.h"
#include "isolate/module_cache.h"
#include "isolate/timeout.h"
#include "model/config/module_loader.h"
#include "model/environment_variables/environment_variables.h"
#include "model/modules/module_model.h"
#include "value/value.h"

namespace quorva::isolate::action {

using isolate::Phase;
using isolate::SystemEnvVars;

struct PreloadedModule {
  model::modules::ModuleMetadataPtr metadata;
  std::shared_ptr<const V8ModuleSource> source;
};

// The Performance API's clock: none without a function configuration; from the import-phase
// timestamp while importing; from that origin plus the monotonic clock once executing.
struct ImportClock {
  runtime::UnixTimestamp time_origin;
};
struct ExecutionClock {
  runtime::UnixTimestamp time_origin;
  runtime::Duration offset{0};
  runtime::Instant start;
};
struct UnsupportedClock {};
using PerformanceClock = std::variant<UnsupportedClock, ImportClock, ExecutionClock>;

// What `initialize` loaded.
struct ActionPreloaded {
  std::map<sync_types::CanonicalizedModulePath, PreloadedModule> modules;
  // The variables visible by name: the system set with the root's deployment variables over it,
  // or (a child component) the system set alone.
  SystemEnvVars environment_variables;
  // A child component's bindings and the deployment variables they may name.
  std::optional<std::pair<common::components::EnvBindingMap, SystemEnvVars>> component_env;
  // A child component's arguments.
  std::optional<std::map<common::components::Identifier, value::QuorvaValue>> component_args;
  std::optional<chacha::ChaCha12Rng> random_generator;
  std::optional<runtime::UnixTimestamp> import_phase_timestamp;
  PerformanceClock performance_clock = UnsupportedClock{};
};

class ActionPhase {
 public:
  ActionPhase(runtime::RuntimePtr rt, common::components::ComponentId component,
              database::Transaction tx, std::shared_ptr<model::config::ModuleLoader> module_loader,
              std::shared_ptr<ModuleCodeCache> code_cache, SystemEnvVars default_system_env_vars,
              std::shared_ptr<SharedResources> resources,
              std::shared_ptr<SharedOriginOverride> origin_override);
  ActionPhase(ActionPhase&&) noexcept = default;
  ActionPhase& operator=(ActionPhase&&) noexcept = default;

  Phase phase() const { return phase_; }
  const common::components::ComponentId& component() const { return component_; }
  bool loaded() const { return std::holds_alternative<ActionPreloaded>(state_); }

  // The preload, run with the request's permit released and its user time paused ("Timed out"
  // tagged SystemTimeoutError when the request's timeout completes first). The transaction is
  // dropped when it ends, on success and on failure; a failure leaves the phase loading.
  runtime::Future<void> initialize(Timeout& timeout);

  // The module at `module_path` (made canonical: ".js" added without an extension), none when
  // the component has no such module; a module bundled for Node fails.
  std::optional<UserModuleSource> get_module(std::string_view module_path);
  // The clock of Date and timers: the import-phase timestamp while importing (refused without a
  // function configuration: "NoDateDuringImport"), the wall clock once executing.
  runtime::UnixTimestamp unix_timestamp();
  // performance.now(): 0 while importing, the time since the import-phase origin once executing;
  // "PerformanceUnsupported" without a function configuration.
  runtime::Duration performance_now();
  // performance.timeOrigin; refused as performance.now() is.
  runtime::UnixTimestamp performance_time_origin();
  // Switches to Executing with a generator seeded from the runtime's randomness.
  void begin_execution();
  // Refuses `request` at import time: BadRequest "No{name}DuringImport", "{description}
  // unsupported at import time".
  void require_executing(const TaskRequestEnum& request) const;
  std::optional<common::env_vars::EnvVarValue> get_environment_variable(std::string_view name);
  // Math.random and crypto's values; "NoRandomDuringImport" at import time without a function
  // configuration.
  chacha::ChaCha12Rng& random_generator();
  // "1.0/componentArgument": { "value": <argument> } or {} (no such argument).
  json::Value syscall_component_argument(const json::Value& args);

  const ActionPreloaded& preloaded() const;

 private:
  struct Unloaded {
    database::Transaction tx;
    std::shared_ptr<model::config::ModuleLoader> module_loader;
    SystemEnvVars default_system_env_vars;
  };
  struct Loading {};

  ActionPreloaded& loaded_state();
  runtime::Future<ActionPreloaded> preload(Unloaded unloaded);

  runtime::RuntimePtr rt_;
  common::components::ComponentId component_;
  Phase phase_ = Phase::Importing;
  std::variant<Unloaded, Loading, ActionPreloaded> state_;
  std::shared_ptr<ModuleCodeCache> code_cache_;
  std::shared_ptr<SharedResources> resources_;
  std::shared_ptr<SharedOriginOverride> origin_override_;
};

}  // namespace quorva::isolate::action
