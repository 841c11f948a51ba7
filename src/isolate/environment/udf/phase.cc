#include "isolate/environment/udf/phase.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "database/bootstrap_model/components.h"
#include "errors/error_metadata.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"

namespace quorva::isolate {
namespace {

using common::env_vars::EnvVarName;
using common::env_vars::EnvVarValue;

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

errors::Error not_initialized() { return errors::Error("Phase not initialized"); }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view phase_name(Phase phase) {
  return phase == Phase::Importing ? "Importing" : "Executing";
}

errors::Error missing_transaction_error() {
  return errors::Error("Transaction missing due to concurrent component call");
}

UdfPhase::UdfPhase(runtime::RuntimePtr rt, database::Transaction tx, SystemEnvVars system_env_vars,
                   common::components::ComponentId component,
                   std::shared_ptr<model::config::ModuleLoader> module_loader,
                   ImportCacheAccess import_cache)
    : rt_(std::move(rt)),
      request_system_env_vars_(std::move(system_env_vars)),
      tx_(Plain{std::move(tx)}),
      component_(component),
      module_loader_(std::move(module_loader)),
      import_cache_(std::move(import_cache)) {}

UdfPreloaded& UdfPhase::preloaded() {
  if (!preloaded_) throw not_initialized();
  return *preloaded_;
}
const UdfPreloaded& UdfPhase::preloaded() const {
  if (!preloaded_) throw not_initialized();
  return *preloaded_;
}

void UdfPhase::check_can_initialize() const {
  if (phase_ != Phase::Importing) {
    throw errors::Error("Condition failed: `self.phase == Phase::Importing`");
  }
  if (preloaded_) throw errors::Error("UdfPhase initialized twice");
}

namespace {

// The import phase's reads in `tx`, before they are combined with the request's own variables.
// The source package is read in its own snapshot clone (`package_tx`), outside the run's reads.
runtime::Future<ImportInputs> read_import_inputs(database::Transaction& tx,
                                                 database::Transaction& package_tx,
                                                 const common::components::ComponentId& component,
                                                 bool read_package) {
  const value::TableNamespace ns = model::modules::component_namespace(component);
  database::bootstrap_model::BootstrapComponentsModel components(tx);
  ImportInputs in;
  if (!component.is_root()) {
    ComponentEnvCtx env;
    env.bindings = co_await components.load_component_env(component);
    const bool refers_to_parent =
        std::any_of(env.bindings.begin(), env.bindings.end(), [](const auto& entry) {
          return std::holds_alternative<common::components::EnvBinding::EnvVar>(entry.second.v);
        });
    if (refers_to_parent) {
      env.parent_env_vars =
          co_await model::environment_variables::EnvironmentVariablesModel(tx).preload();
    }
    in.component_env = std::move(env);
    in.component_arguments = co_await components.load_component_args(component);
  }
  if (auto config = co_await model::config::UdfConfigModel(tx, ns).get()) {
    in.import_rng_seed = (*config)->value().import_phase_rng_seed;
    in.import_unix_timestamp = (*config)->value().import_phase_unix_timestamp;
  }
  if (component.is_root()) {
    in.env_vars = co_await model::environment_variables::EnvironmentVariablesModel(tx).preload();
  }
  model::canonical_urls::CanonicalUrlMap urls =
      co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  for (const auto& [destination, url] : urls) in.canonical_urls.emplace_back(destination, url->url);
  if (!component.is_root()) {
    if (auto found = co_await components.load_component(component)) {
      in.http_prefix = (*found)->http_prefix;
    }
  }
  if (read_package) {
    in.source_package =
        co_await model::source_packages::SourcePackageModel(package_tx, ns).get_latest();
    if (in.source_package && !*in.source_package) in.source_package.reset();
  }
  co_return in;
}

// A component as a cache key: its table number and id bytes, or "root".
std::string component_key(const common::components::ComponentId& component) {
  if (component.is_root()) return "root";
  std::string out = std::to_string(*component.table_number()) + ":";
  const std::array<uint8_t, 16> id = component.internal_id().value_or(std::array<uint8_t, 16>{});
  for (uint8_t byte : id) out += fmt::format("{:02x}", byte);
  return out;
}

std::string import_key(const common::components::ComponentId& component, bool read_package) {
  return fmt::format("import/{}/{}", component_key(component), read_package ? 1 : 0);
}

}  // namespace

runtime::Future<void> UdfPhase::initialize() {
  check_can_initialize();
  database::Transaction& tx = tx_mut();
  model::modules::ModuleModel modules(tx);
  const bool read_package = !modules.has_pending_module(component_);

  std::shared_ptr<const ImportInputs> inputs;
  if (import_cache_.usable(tx)) {
    const std::string key = import_cache_key(read_package);
    if (auto hit = import_cache_.cache->find(key, *import_cache_.versions)) {
      tx.reads().merge(hit->reads);
      inputs = std::static_pointer_cast<const ImportInputs>(hit->value);
    } else {
      // Read apart so that exactly these reads are known, then joined to the run's.
      database::Transaction reading = tx.clone_for_snapshot_query();
      database::Transaction package_tx = tx.clone_for_snapshot_query();
      auto read = std::make_shared<const ImportInputs>(
          co_await read_import_inputs(reading, package_tx, component_, read_package));
      std::shared_ptr<ImportReadCache::Entry> entry =
          ImportReadCache::entry_for(tx, reading.reads(), *import_cache_.versions);
      if (entry && ImportReadCache::add_dependencies(*entry, tx, package_tx.reads(),
                                                     *import_cache_.versions)) {
        entry->value = read;
        import_cache_.cache->store(key, std::move(entry));
      }
      tx.reads().merge(reading.reads());
      inputs = std::move(read);
    }
  } else {
    database::Transaction package_tx = tx.clone_for_snapshot_query();
    inputs = std::make_shared<const ImportInputs>(
        co_await read_import_inputs(tx, package_tx, component_, read_package));
  }
  preload(*inputs);
}

bool UdfPhase::initialize_from_cache() {
  check_can_initialize();
  database::Transaction& tx = tx_mut();
  if (!import_cache_.usable(tx)) return false;
  const bool read_package = !model::modules::ModuleModel(tx).has_pending_module(component_);
  std::shared_ptr<const ImportReadCache::Entry> hit =
      import_cache_.cache->find(import_cache_key(read_package), *import_cache_.versions);
  if (!hit) return false;
  tx.reads().merge(hit->reads);
  preload(*std::static_pointer_cast<const ImportInputs>(hit->value));
  return true;
}

std::string UdfPhase::import_cache_key(bool read_package) const {
  return import_cache_.key(import_key(component_, read_package));
}

void UdfPhase::preload(const ImportInputs& inputs) {
  UdfPreloaded p;
  p.component = component_;
  p.component_env = inputs.component_env;
  p.component_arguments = inputs.component_arguments;
  if (inputs.import_rng_seed) p.rng.emplace(*inputs.import_rng_seed);
  p.unix_timestamp = inputs.import_unix_timestamp;
  p.env_vars = inputs.env_vars;
  // The canonical URLs stand in for the request's QUORVA_CLOUD_URL and QUORVA_SITE_URL.
  p.system_env_vars = request_system_env_vars_;
  for (const auto& [destination, url] : inputs.canonical_urls) {
    const std::string_view name = destination == common::http::RequestDestination::QuorvaSite
                                      ? "QUORVA_SITE_URL"
                                      : "QUORVA_CLOUD_URL";
    p.system_env_vars.insert_or_assign(EnvVarName::from_str(name), EnvVarValue::from_str(url));
  }
  // A component's HTTP routes live under its prefix of the site.
  if (inputs.http_prefix) {
    const EnvVarName site = EnvVarName::from_str("QUORVA_SITE_URL");
    auto it = p.system_env_vars.find(site);
    if (it != p.system_env_vars.end()) {
      std::string joined(trim_trailing_slashes(it->second.as_str()));
      joined += trim_trailing_slashes(*inputs.http_prefix);
      it->second = EnvVarValue::from_str(joined);
    }
  }
  p.source_package = inputs.source_package;
  if (p.unix_timestamp) {
    p.performance = PerformanceImportPhase{*p.unix_timestamp};
  } else {
    p.performance = PerformanceUnsupported{};
  }
  p.request_system_env_vars = request_system_env_vars_;
  preloaded_ = std::move(p);
}

runtime::Future<std::optional<model::modules::ModuleMetadataPtr>> UdfPhase::read_metadata(
    const sync_types::CanonicalizedModulePath& path) {
  database::Transaction& tx = tx_mut();
  if (!import_cache_.usable(tx)) {
    co_return co_await model::modules::ModuleModel(tx).get_metadata(component_, path);
  }
  using Found = std::optional<model::modules::ModuleMetadataPtr>;
  const std::string key = module_row_key(path);
  if (auto hit = import_cache_.cache->find(key, *import_cache_.versions)) {
    tx.reads().merge(hit->reads);
    co_return *std::static_pointer_cast<const Found>(hit->value);
  }
  database::Transaction reading = tx.clone_for_snapshot_query();
  auto found = std::make_shared<const Found>(
      co_await model::modules::ModuleModel(reading).get_metadata(component_, path));
  if (std::shared_ptr<ImportReadCache::Entry> entry =
          ImportReadCache::entry_for(tx, reading.reads(), *import_cache_.versions)) {
    entry->value = found;
    import_cache_.cache->store(key, std::move(entry));
  }
  tx.reads().merge(reading.reads());
  co_return *found;
}

runtime::Future<std::optional<LoadedModule>> UdfPhase::load_module(
    sync_types::CanonicalizedModulePath path) {
  std::optional<model::modules::ModuleMetadataPtr> metadata = co_await read_metadata(path);
  if (!metadata) co_return std::nullopt;
  const auto environment = (**metadata)->environment;
  if (environment != common::functions::ModuleEnvironment::Isolate) {
    throw errors::Error(fmt::format("Trying to execute {:?} in isolate, but it is bundled for {}.",
                                    path.as_str(), common::functions::debug_name(environment)));
  }
  SourcePackagePtr package;
  if (preloaded_ && preloaded_->source_package) {
    package = *preloaded_->source_package;
  } else {
    database::Transaction& tx = tx_mut();
    package = co_await model::source_packages::SourcePackageModel(
                  tx, model::modules::component_namespace(component_))
                  .get((**metadata)->source_package_id);
  }
  model::config::FullModuleSourcePtr source =
      co_await module_loader_->get_module_with_metadata(*metadata, package);
  co_return LoadedModule{std::move(*metadata), std::move(source)};
}

std::string UdfPhase::module_row_key(const sync_types::CanonicalizedModulePath& path) const {
  return import_cache_.key(fmt::format("module/{}/{}", component_key(component_), path.as_str()));
}

std::optional<LoadedModule> UdfPhase::load_ready_module(
    const sync_types::CanonicalizedModulePath& path, ModuleCodeCache& sources) {
  database::Transaction& tx = tx_mut();
  if (!import_cache_.usable(tx) || !preloaded_ || !preloaded_->source_package) return std::nullopt;
  std::shared_ptr<const ImportReadCache::Entry> hit =
      import_cache_.cache->find(module_row_key(path), *import_cache_.versions);
  if (!hit) return std::nullopt;
  const auto& found =
      *std::static_pointer_cast<const std::optional<model::modules::ModuleMetadataPtr>>(hit->value);
  if (!found || (**found)->environment != common::functions::ModuleEnvironment::Isolate) {
    return std::nullopt;
  }
  model::config::FullModuleSourcePtr source = sources.ready_source((*found)->value());
  if (!source) return std::nullopt;
  // The row's reads join the run's as they do when `read_metadata` finds it cached.
  tx.reads().merge(hit->reads);
  return LoadedModule{*found, std::move(source)};
}

void UdfPhase::begin_execution(const std::array<uint8_t, 32>& rng_seed,
                               runtime::UnixTimestamp unix_timestamp) {
  if (phase_ == Phase::Executing) {
    throw errors::Error(fmt::format("Phase was already {}", phase_name(phase_)));
  }
  UdfPreloaded& p = preloaded();
  phase_ = Phase::Executing;
  p.rng.emplace(rng_seed);
  p.unix_timestamp = unix_timestamp;
  if (std::holds_alternative<PerformanceUnsupported>(p.performance)) return;
  if (std::holds_alternative<PerformanceExecuting>(p.performance)) {
    throw errors::Error("performance API has already begun executing");
  }
  const runtime::UnixTimestamp origin = std::get<PerformanceImportPhase>(p.performance).time_origin;
  std::optional<runtime::Duration> offset = unix_timestamp.checked_sub(origin);
  if (!offset) {
    throw errors::Error("execution timestamp should never precede the import-phase time origin");
  }
  p.performance = PerformanceExecuting{*offset, rt_->monotonic_now()};
}

database::Transaction& UdfPhase::tx() {
  if (phase_ != Phase::Executing) {
    throw bad_request("NoDbDuringImport", "Can't use database at import time");
  }
  return tx_mut();
}

database::Transaction& UdfPhase::tx_mut() {
  if (auto* plain = std::get_if<Plain>(&tx_)) return plain->tx;
  if (auto* snooped = std::get_if<Snooped>(&tx_)) return snooped->tx.transaction;
  throw missing_transaction_error();
}

void UdfPhase::put_tx(database::Transaction tx) {
  if (!std::holds_alternative<Absent>(tx_)) {
    throw errors::Error("Condition failed: `self.tx.is_none()`");
  }
  tx_ = Plain{std::move(tx)};
}

void UdfPhase::snoop_reads() {
  auto taken = std::exchange(tx_, Absent{});
  if (std::holds_alternative<Absent>(taken)) throw missing_transaction_error();
  if (std::holds_alternative<Snooped>(taken)) {
    throw errors::Error("Called snoop_reads while already snooping");
  }
  tx_ = Snooped{database::SnoopedTransaction::start(std::move(std::get<Plain>(taken).tx))};
}

database::TransactionReadSet UdfPhase::finish_snoop() {
  auto taken = std::exchange(tx_, Absent{});
  if (std::holds_alternative<Absent>(taken)) throw missing_transaction_error();
  if (std::holds_alternative<Plain>(taken)) {
    throw errors::Error("Called finish_snoop while not snooping");
  }
  auto [tx, reads] = std::move(std::get<Snooped>(taken).tx).finish_snoop();
  tx_ = Plain{std::move(tx)};
  return std::move(reads);
}

database::Transaction UdfPhase::into_transaction() && {
  auto taken = std::exchange(tx_, Absent{});
  if (auto* plain = std::get_if<Plain>(&taken)) return std::move(plain->tx);
  if (auto* snooped = std::get_if<Snooped>(&taken)) {
    return std::move(snooped->tx).finish_snoop().first;
  }
  throw missing_transaction_error();
}

NestedUdfStart UdfPhase::start_nested_udf() {
  auto taken = std::exchange(tx_, Absent{});
  if (std::holds_alternative<Absent>(taken)) throw missing_transaction_error();
  if (std::holds_alternative<Snooped>(taken)) {
    throw errors::Error("Transaction is still snooped during start_nested_udf?");
  }
  UdfPreloaded& p = preloaded();
  if (!p.rng || !p.unix_timestamp) {
    throw bad_request("NoCallsDuringImport", "Cannot call another function at import time");
  }
  std::array<uint8_t, 32> seed{};
  for (uint8_t& b : seed) b = static_cast<uint8_t>(p.rng->next_u32());
  return NestedUdfStart{std::move(std::get<Plain>(taken).tx), seed, *p.unix_timestamp};
}

runtime::UnixTimestamp UdfPhase::unix_timestamp() {
  UdfPreloaded& p = preloaded();
  if (phase_ == Phase::Executing) p.observed_time = true;
  if (!p.unix_timestamp) throw bad_request("NoDateDuringImport", "Date unsupported at import time");
  return *p.unix_timestamp;
}

chacha::ChaCha12Rng& UdfPhase::rng() {
  UdfPreloaded& p = preloaded();
  if (phase_ == Phase::Executing) p.observed_rng = true;
  if (!p.rng) {
    throw bad_request("NoRandomDuringImport", "Math.random unsupported at import time");
  }
  return *p.rng;
}

runtime::Duration UdfPhase::performance_now(bool frozen) {
  UdfPreloaded& p = preloaded();
  if (std::holds_alternative<PerformanceUnsupported>(p.performance)) {
    throw bad_request("PerformanceUnsupported",
                      "The Performance API is not supported in this module");
  }
  if (phase_ == Phase::Executing) {
    if (auto* executing = std::get_if<PerformanceExecuting>(&p.performance)) {
      p.observed_time = true;
      if (frozen) return executing->offset;
      const runtime::Duration since = rt_->monotonic_now() - executing->start;
      if (since > runtime::Duration::max() - executing->offset) {
        throw errors::Error("overflow when adding durations");
      }
      return executing->offset + since;
    }
  } else if (std::holds_alternative<PerformanceImportPhase>(p.performance)) {
    return runtime::Duration(0);
  }
  throw errors::Error("performance API state does not match phase");
}

runtime::UnixTimestamp UdfPhase::performance_time_origin() {
  UdfPreloaded& p = preloaded();
  if (auto* import = std::get_if<PerformanceImportPhase>(&p.performance))
    return import->time_origin;
  if (std::holds_alternative<PerformanceExecuting>(p.performance)) {
    // The origin is the execution timestamp less the offset.
    const auto& executing = std::get<PerformanceExecuting>(p.performance);
    return p.unix_timestamp->sub(executing.offset);
  }
  throw bad_request("PerformanceUnsupported",
                    "The Performance API is not supported in this module");
}

std::optional<EnvVarValue> UdfPhase::get_environment_variable(std::string_view name) {
  UdfPreloaded& p = preloaded();
  database::Transaction& tx = tx_mut();
  const auto system = [&](std::string_view n) -> std::optional<EnvVarValue> {
    for (const auto& [k, v] : p.system_env_vars) {
      if (k.as_str() == n) return v;
    }
    return std::nullopt;
  };
  if (p.env_vars) {
    std::optional<EnvVarName> parsed;
    try {
      parsed = EnvVarName::from_str(name);
    } catch (const errors::Error&) {
      return system(name);
    }
    if (auto found = p.env_vars->get(tx, *parsed)) return found;
    return system(name);
  }
  if (p.component_env) {
    std::optional<common::components::Identifier> id;
    try {
      id = common::components::Identifier::from_str(name);
    } catch (const errors::Error&) {
      return system(name);
    }
    auto it = p.component_env->bindings.find(*id);
    if (it == p.component_env->bindings.end()) return system(name);
    if (const auto* ref = std::get_if<common::components::EnvBinding::EnvVar>(&it->second.v)) {
      if (!p.component_env->parent_env_vars) throw errors::Error("parent env vars not preloaded");
      return p.component_env->parent_env_vars->get(tx, ref->name);
    }
    return EnvVarValue::from_str(
        std::get<common::components::EnvBinding::Value>(it->second.v).value);
  }
  return system(name);
}

}  // namespace quorva::isolate
