// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/phase.h"

#include <fmt/format.h>

#include "database/bootstrap_model/components.h"
#include "errors/error_metadata.h"
#include "isolate/converted_sources.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/components/components_model.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"
#include "udf/environment.h"
#include "value/value_json.h"

namespace quorva::isolate::action {
namespace {

using common::env_vars::EnvVarName;
using common::env_vars::EnvVarValue;

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

runtime::UnixTimestamp wall_clock(runtime::Runtime& rt) {
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt.system_time());
  QUORVA_CHECK(now.has_value(), "Failed to compute unix timestamp");
  return *now;
}

std::optional<EnvVarValue> find_env(const SystemEnvVars& vars, std::string_view name) {
  for (const auto& [k, v] : vars) {
    if (k.as_str() == name) return v;
  }
  return std::nullopt;
}

}  // namespace

ActionPhase::ActionPhase(runtime::RuntimePtr rt, common::components::ComponentId component,
                         database::Transaction tx,
                         std::shared_ptr<model::config::ModuleLoader> module_loader,
                         std::shared_ptr<ModuleCodeCache> code_cache,
                         SystemEnvVars default_system_env_vars,
                         std::shared_ptr<SharedResources> resources,
                         std::shared_ptr<SharedOriginOverride> origin_override)
    : rt_(std::move(rt)),
      component_(std::move(component)),
      state_(Unloaded{std::move(tx), std::move(module_loader), std::move(default_system_env_vars)}),
      code_cache_(std::move(code_cache)),
      resources_(std::move(resources)),
      origin_override_(std::move(origin_override)) {}

ActionPreloaded& ActionPhase::loaded_state() {
  auto* loaded = std::get_if<ActionPreloaded>(&state_);
  if (loaded == nullptr) throw errors::Error("Phase not initialized");
  return *loaded;
}

const ActionPreloaded& ActionPhase::preloaded() const {
  const auto* loaded = std::get_if<ActionPreloaded>(&state_);
  if (loaded == nullptr) throw errors::Error("Phase not initialized");
  return *loaded;
}

runtime::Future<void> ActionPhase::initialize(Timeout& timeout) {
  if (phase_ != Phase::Importing) {
    throw errors::Error("Condition failed: `self.phase == Phase::Importing`");
  }
  auto previous = std::exchange(state_, Loading{});
  if (!std::holds_alternative<Unloaded>(previous)) {
    throw errors::Error("ActionPhase initialized twice");
  }
  // The transaction goes with the preload, on success and on failure.
  runtime::Future<ActionPreloaded> preloading = preload(std::get<Unloaded>(std::move(previous)));
  ActionPreloaded loaded =
      co_await timeout.with_release_permit(PauseReason::udf_initialize(), std::move(preloading));
  state_ = std::move(loaded);
}

runtime::Future<ActionPreloaded> ActionPhase::preload(Unloaded unloaded) {
  database::Transaction tx = std::move(unloaded.tx);
  const value::TableNamespace ns = model::modules::component_namespace(component_);
  ActionPreloaded p;

  // 1. The function configuration: the import phase's generator and clock.
  if (auto config = co_await model::config::UdfConfigModel(tx, ns).get()) {
    p.random_generator.emplace((*config)->value().import_phase_rng_seed);
    p.import_phase_timestamp = (*config)->value().import_phase_unix_timestamp;
    p.performance_clock = ImportClock{*p.import_phase_timestamp};
  }

  // 2-3. The component's modules, one after another, system modules skipped.
  std::vector<model::modules::ModuleMetadataPtr> metadata =
      co_await model::modules::ModuleModel(tx).get_all_metadata(component_);
  std::optional<SourcePackagePtr> package =
      co_await model::source_packages::SourcePackageModel(tx, ns).get_latest();
  for (model::modules::ModuleMetadataPtr& module : metadata) {
    const sync_types::CanonicalizedModulePath path = (*module)->path;
    if (path.is_system()) continue;
    if (!package || !*package) throw errors::Error("source package not found");
    model::config::FullModuleSourcePtr source =
        co_await unloaded.module_loader->get_module_with_metadata(module, *package);
    V8ModuleSourcePtr v8_source = converted_module_source(source);
    p.modules.insert_or_assign(path, PreloadedModule{std::move(module), std::move(v8_source)});
  }

  // 4. What the component's functions may reference.
  {
    ResourceMap resources =
        co_await model::components::ComponentsModel(tx).preload_resources(component_);
    std::lock_guard lock(resources_->mu);
    resources_->resources = std::move(resources);
  }

  // 5-6. The canonical URLs: the API origin of upload URLs, and the system variables.
  model::canonical_urls::CanonicalUrlMap canonical =
      co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  std::map<common::http::RequestDestination, std::string> urls;
  for (const auto& [destination, row] : canonical) urls.emplace(destination, row->url);
  if (auto api = urls.find(common::http::RequestDestination::QuorvaCloud); api != urls.end()) {
    std::lock_guard lock(origin_override_->mu);
    origin_override_->url = api->second;
  }
  SystemEnvVars system = std::move(unloaded.default_system_env_vars);
  for (auto& [name, value] : udf::parse_system_env_var_overrides(std::move(urls))) {
    system.insert_or_assign(name, value);
  }

  if (component_.is_root()) {
    // 7. The deployment's own variables win over the system's.
    for (auto& [name, value] :
         co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all()) {
      system.insert_or_assign(name, value);
    }
    p.environment_variables = std::move(system);
  } else {
    // 8. A child component: its HTTP routes live under its prefix of the site; it sees its bound
    // names and the system variables, never the deployment's directly.
    database::bootstrap_model::BootstrapComponentsModel components(tx);
    if (auto component = co_await components.load_component(component_)) {
      const EnvVarName site = EnvVarName::from_str("QUORVA_SITE_URL");
      auto it = system.find(site);
      if ((*component)->http_prefix && it != system.end()) {
        std::string joined(trim_trailing_slashes(it->second.as_str()));
        joined += trim_trailing_slashes(*(*component)->http_prefix);
        it->second = EnvVarValue::from_str(joined);
      }
    }
    p.environment_variables = std::move(system);
    common::components::EnvBindingMap bindings = co_await components.load_component_env(component_);
    const bool names_deployment_variable =
        std::any_of(bindings.begin(), bindings.end(), [](const auto& entry) {
          return std::holds_alternative<common::components::EnvBinding::EnvVar>(entry.second.v);
        });
    SystemEnvVars deployment;
    if (names_deployment_variable) {
      deployment = co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all();
    }
    p.component_env.emplace(std::move(bindings), std::move(deployment));
    p.component_args = co_await components.load_component_args(component_);
  }
  co_return p;
}

std::optional<UserModuleSource> ActionPhase::get_module(std::string_view module_path) {
  ActionPreloaded& p = loaded_state();
  const sync_types::CanonicalizedModulePath path =
      sync_types::ModulePath::from_str(module_path).canonicalize();
  auto it = p.modules.find(path);
  if (it == p.modules.end()) return std::nullopt;
  const auto environment = (*it->second.metadata)->environment;
  if (environment != common::functions::ModuleEnvironment::Isolate) {
    throw errors::Error(fmt::format("Trying to execute {} in isolate, but it is bundled for {}.",
                                    path.as_str(), common::functions::debug_name(environment)));
  }
  ModuleCodeCacheResult cache = code_cache_ ? code_cache_result(code_cache_, **it->second.metadata)
                                            : ModuleCodeCacheResult::noop();
  return UserModuleSource{it->second.source, std::move(cache)};
}

runtime::UnixTimestamp ActionPhase::unix_timestamp() {
  ActionPreloaded& p = loaded_state();
  if (phase_ == Phase::Executing) return wall_clock(*rt_);
  if (p.import_phase_timestamp) return *p.import_phase_timestamp;
  throw bad_request("NoDateDuringImport", "Date unsupported at import time");
}

runtime::Duration ActionPhase::performance_now() {
  ActionPreloaded& p = loaded_state();
  if (std::holds_alternative<UnsupportedClock>(p.performance_clock)) {
    throw bad_request("PerformanceUnsupported",
                      "The Performance API is not supported in this module");
  }
  if (phase_ == Phase::Executing) {
    if (const auto* clock = std::get_if<ExecutionClock>(&p.performance_clock)) {
      const runtime::Duration since = rt_->monotonic_now() - clock->start;
      if (since > runtime::Duration::max() - clock->offset) {
        throw errors::Error("overflow when adding durations");
      }
      return clock->offset + since;
    }
  } else if (std::holds_alternative<ImportClock>(p.performance_clock)) {
    return runtime::Duration(0);
  }
  throw errors::Error("performance API state does not match phase");
}

runtime::UnixTimestamp ActionPhase::performance_time_origin() {
  ActionPreloaded& p = loaded_state();
  if (const auto* clock = std::get_if<ImportClock>(&p.performance_clock)) return clock->time_origin;
  if (const auto* clock = std::get_if<ExecutionClock>(&p.performance_clock)) {
    return clock->time_origin;
  }
  throw bad_request("PerformanceUnsupported",
                    "The Performance API is not supported in this module");
}

void ActionPhase::begin_execution() {
  if (phase_ == Phase::Executing) {
    throw errors::Error(fmt::format("Phase was already {}", phase_name(phase_)));
  }
  ActionPreloaded& p = loaded_state();
  phase_ = Phase::Executing;
  std::array<uint8_t, 32> seed{};
  {
    std::unique_ptr<runtime::Rng> rng = rt_->rng();
    for (uint8_t& byte : seed) byte = static_cast<uint8_t>(rng->next_u32());
  }
  p.random_generator.emplace(seed);
  if (std::holds_alternative<UnsupportedClock>(p.performance_clock)) return;
  if (!std::holds_alternative<ImportClock>(p.performance_clock)) {
    throw errors::Error("performance API has already begun executing");
  }
  const runtime::UnixTimestamp origin = std::get<ImportClock>(p.performance_clock).time_origin;
  const runtime::UnixTimestamp now = wall_clock(*rt_);
  std::optional<runtime::Duration> offset = now.checked_sub(origin);
  if (!offset) {
    throw errors::Error("execution timestamp should never precede the import-phase time origin");
  }
  p.performance_clock = ExecutionClock{origin, *offset, rt_->monotonic_now()};
}

void ActionPhase::require_executing(const TaskRequestEnum& request) const {
  if (phase_ == Phase::Executing) return;
  throw bad_request(fmt::format("No{}DuringImport", request.name_for_error()),
                    fmt::format("{} unsupported at import time", request.description_for_error()));
}

std::optional<EnvVarValue> ActionPhase::get_environment_variable(std::string_view name) {
  ActionPreloaded& p = loaded_state();
  if (p.component_env) {
    std::optional<common::components::Identifier> id;
    try {
      id = common::components::Identifier::from_str(name);
    } catch (const errors::Error&) {
    }
    if (id) {
      const auto& [bindings, deployment] = *p.component_env;
      if (auto it = bindings.find(*id); it != bindings.end()) {
        if (const auto* var = std::get_if<common::components::EnvBinding::EnvVar>(&it->second.v)) {
          if (auto found = deployment.find(var->name); found != deployment.end()) {
            return found->second;
          }
          return std::nullopt;
        }
        return EnvVarValue::from_str(
            std::get<common::components::EnvBinding::Value>(it->second.v).value);
      }
    }
  }
  return find_env(p.environment_variables, name);
}

chacha::ChaCha12Rng& ActionPhase::random_generator() {
  ActionPreloaded& p = loaded_state();
  if (!p.random_generator) {
    throw bad_request("NoRandomDuringImport", "Math.random unsupported at import time");
  }
  return *p.random_generator;
}

json::Value ActionPhase::syscall_component_argument(const json::Value& args) {
  const std::string name = with_argument_error(
      "componentArgument", [&] { return syscall_args::read_component_argument_args(args).name; });
  ActionPreloaded& p = loaded_state();
  if (!p.component_args) {
    throw bad_request("NoComponentArgs", "Component arguments are not available within the app");
  }
  if (phase_ == Phase::Importing) {
    throw bad_request("NoComponentArgsDuringImport", "Can't use `componentArg` at import time");
  }
  json::Object out;
  std::optional<common::components::Identifier> id;
  try {
    id = common::components::Identifier::from_str(name);
  } catch (const errors::Error&) {
  }
  if (id) {
    if (auto it = p.component_args->find(*id); it != p.component_args->end()) {
      out.push_back("value", value::to_internal_json(it->second));
    }
  }
  return json::Value(std::move(out));
}

}  // namespace quorva::isolate::action
