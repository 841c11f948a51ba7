#pragma once
// The two phases of one query or mutation run and what each may do.
//
// Import: the function's modules are evaluated. Top-level code may read environment variables,
// but not the database, other functions or component arguments; its clock and generator come
// from the stored function configuration (`_udf_config`), so evaluating the same modules twice
// gives the same result. Execution: the exported function runs; it owns the transaction, a
// generator seeded per request and a fixed timestamp.
//
// `UdfPhase` preloads once per run (`initialize`, under the caller's system budget) what module
// evaluation and the syscalls read, answers the clock, randomness and environment questions of
// the ops, guards every database access with the phase rules, keeps the transaction (optionally
// in a read-snooping wrapper) and hands it to a nested call or back to the caller at the end.
//
// Used only on the isolate thread of its run. All refusals are thrown: tagged `BadRequest` for
// what the developer's code did, plain (internal) otherwise.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/chacha/chacha12.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/components/component_id.h"
#include "common/env_vars/environment_variables.h"
#include "common/http/request_destination.h"
#include "common/runtime/runtime.h"
#include "database/transaction.h"
#include "isolate/environment/udf/import_cache.h"
#include "isolate/module_cache.h"
#include "model/config/module_loader.h"
#include "model/environment_variables/environment_variables.h"
#include "model/modules/module_model.h"
#include "model/source_packages/types.h"
#include "value/value.h"

namespace quorva::isolate {

enum class Phase : uint8_t { Importing, Executing };
// "Importing", "Executing".
std::string_view phase_name(Phase phase);

using SystemEnvVars = std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;
using SourcePackagePtr =
    std::shared_ptr<const common::document::ParsedDocument<model::source_packages::SourcePackage>>;

// What `performance.now()` is measured from.
struct PerformanceImportPhase {
  runtime::UnixTimestamp time_origin;
};
struct PerformanceExecuting {
  // The execution timestamp minus the time origin.
  runtime::Duration offset;
  runtime::Instant start;
};
struct PerformanceUnsupported {};
using PerformanceState =
    std::variant<PerformanceImportPhase, PerformanceExecuting, PerformanceUnsupported>;

struct ComponentEnvCtx {
  common::components::EnvBindingMap bindings;
  // Present when a binding refers to a variable of the deployment.
  std::optional<model::environment_variables::PreloadedEnvironmentVariables> parent_env_vars;
};

struct UdfPreloaded {
  std::optional<chacha::ChaCha12Rng> rng;
  std::optional<std::map<common::components::Identifier, value::QuorvaValue>> component_arguments;
  std::optional<model::environment_variables::PreloadedEnvironmentVariables> env_vars;
  std::optional<ComponentEnvCtx> component_env;
  common::components::ComponentId component = common::components::ComponentId::root();
  std::optional<runtime::UnixTimestamp> unix_timestamp;
  PerformanceState performance;
  SystemEnvVars request_system_env_vars;
  SystemEnvVars system_env_vars;
  std::optional<SourcePackagePtr> source_package;
  bool observed_rng = false;
  bool observed_time = false;
  bool observed_identity = false;
};

// The import phase's reads, before they are combined with the request's own system variables;
// immutable, shared by the runs that find them in the import cache.
struct ImportInputs {
  std::optional<ComponentEnvCtx> component_env;
  std::optional<std::map<common::components::Identifier, value::QuorvaValue>> component_arguments;
  std::optional<std::array<uint8_t, 32>> import_rng_seed;
  std::optional<runtime::UnixTimestamp> import_unix_timestamp;
  std::optional<model::environment_variables::PreloadedEnvironmentVariables> env_vars;
  std::vector<std::pair<common::http::RequestDestination, std::string>> canonical_urls;
  std::optional<std::string> http_prefix;
  std::optional<SourcePackagePtr> source_package;
};

// A module found for evaluation: its row and its full source.
struct LoadedModule {
  model::modules::ModuleMetadataPtr metadata;
  model::config::FullModuleSourcePtr source;
};

// What `start_nested_udf` hands to a nested call.
struct NestedUdfStart {
  database::Transaction tx;
  std::array<uint8_t, 32> seed;
  runtime::UnixTimestamp unix_timestamp;
};

class UdfPhase {
 public:
  UdfPhase(runtime::RuntimePtr rt, database::Transaction tx, SystemEnvVars system_env_vars,
           common::components::ComponentId component,
           std::shared_ptr<model::config::ModuleLoader> module_loader,
           ImportCacheAccess import_cache = {});
  UdfPhase(UdfPhase&&) noexcept = default;
  UdfPhase& operator=(UdfPhase&&) noexcept = default;

  Phase phase() const { return phase_; }
  bool initialized() const { return preloaded_.has_value(); }
  const common::components::ComponentId& component() const { return component_; }

  // The preload, in the order the run depends on: the component's bindings and arguments (a
  // child only), the function configuration (import-time generator and timestamp), the
  // deployment's variables (the root only), the canonical URLs as system variable overrides, a
  // component's HTTP prefix on QUORVA_SITE_URL and the latest source package. The caller checks
  // the phase first (`check_can_initialize`) and runs this under its system budget. A failure
  // leaves the phase not initialized.
  void check_can_initialize() const;
  runtime::Future<void> initialize();
  // The same preload when the import read cache holds it for this run: done at once, with no
  // suspension, so the caller need not give its permit up around it. False (and nothing changed)
  // when the cache cannot answer; the caller then runs `initialize`.
  bool initialize_from_cache();

  // The module at `path` of the run's component (the path canonical); none when there is none.
  // The refusal at execution time is the caller's.
  runtime::Future<std::optional<LoadedModule>> load_module(
      sync_types::CanonicalizedModulePath path);
  // The same module when everything it needs is at hand: its row in the import read cache, the
  // preloaded source package and its source in `sources`; none (and nothing changed) otherwise,
  // and whenever `load_module` would refuse or find nothing, so that the caller runs that.
  std::optional<LoadedModule> load_ready_module(const sync_types::CanonicalizedModulePath& path,
                                                ModuleCodeCache& sources);

  // Switches to execution with the run's generator seed and timestamp.
  void begin_execution(const std::array<uint8_t, 32>& rng_seed,
                       runtime::UnixTimestamp unix_timestamp);

  // The transaction of a database syscall (execution only) / of host work (any phase).
  database::Transaction& tx();
  database::Transaction& tx_mut();
  bool has_tx() const { return !std::holds_alternative<Absent>(tx_); }
  // Gives the transaction back after a nested call; "Condition failed: `self.tx.is_none()`" when
  // the slot is not empty (`tx` is dropped).
  void put_tx(database::Transaction tx);
  // Records the reads of module evaluation apart, for a context that may be reused.
  void snoop_reads();
  database::TransactionReadSet finish_snoop();
  // The transaction at the end of the run (snooped reads dropped).
  database::Transaction into_transaction() &&;
  // Takes the transaction away for a nested call, with 32 seed bytes drawn from the generator
  // (one draw per byte) and the run's timestamp.
  NestedUdfStart start_nested_udf();

  // The clock of Date and timers.
  runtime::UnixTimestamp unix_timestamp();
  // The generator of Math.random and crypto's random values.
  chacha::ChaCha12Rng& rng();
  // performance.now() of mutations (grows with the monotonic clock during execution) and of
  // queries (`frozen`: the execution offset alone). Zero during import.
  runtime::Duration performance_now(bool frozen);
  // performance.timeOrigin: the import-phase timestamp.
  runtime::UnixTimestamp performance_time_origin();
  // process.env[name] (both phases); lookups of the deployment's variables join the read set.
  std::optional<common::env_vars::EnvVarValue> get_environment_variable(std::string_view name);

  // The preloaded values ("Phase not initialized" before `initialize`).
  UdfPreloaded& preloaded();
  const UdfPreloaded& preloaded() const;

 private:
  // The import read cache's key for this run's preload.
  std::string import_cache_key(bool read_package) const;
  // Makes the phase initialized from the preload's inputs.
  void preload(const ImportInputs& inputs);

  struct Absent {};
  struct Plain {
    database::Transaction tx;
  };
  struct Snooped {
    database::SnoopedTransaction tx;
  };

  // The module's row, through the import cache when the run may use it.
  runtime::Future<std::optional<model::modules::ModuleMetadataPtr>> read_metadata(
      const sync_types::CanonicalizedModulePath& path);
  // The import read cache's key for the row of the module at `path`.
  std::string module_row_key(const sync_types::CanonicalizedModulePath& path) const;

  runtime::RuntimePtr rt_;
  // Before the preload: the request's system variables.
  SystemEnvVars request_system_env_vars_;
  std::optional<UdfPreloaded> preloaded_;
  std::variant<Absent, Plain, Snooped> tx_;
  common::components::ComponentId component_;
  std::shared_ptr<model::config::ModuleLoader> module_loader_;
  ImportCacheAccess import_cache_;
  Phase phase_ = Phase::Importing;
};

// "Transaction missing due to concurrent component call".
errors::Error missing_transaction_error();

}  // namespace quorva::isolate
