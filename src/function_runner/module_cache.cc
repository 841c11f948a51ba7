#include "function_runner/module_cache.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "function_runner/metrics.h"
#include "model/modules/modules.h"
#include "model/source_packages/archive.h"

namespace quorva::function_runner {

namespace {

// Every module of the package under its key. Runs on the cache's worker, so a run that stops
// waiting leaves it going for the others.
runtime::Future<ModuleSourceCache::ValueMap> get_modules_and_prefetch(
    std::string deployment_name, storage::StoragePtr storage,
    model::source_packages::SourcePackage package) {
  auto span = common::tracing::Span::enter_with_local_parent("get_modules_and_prefetch");
  metrics::Timer timer = module_load_timer("package");
  auto pending = model::source_packages::download_package(std::move(storage), package);
  model::source_packages::DownloadedPackage modules = co_await std::move(pending);
  ModuleSourceCache::ValueMap out;
  for (auto& [path, config] : modules) {
    std::optional<std::string_view> map;
    if (config.source_map) map = *config.source_map;
    ModuleCacheKey key{deployment_name, path,
                       model::modules::hash_module_source(config.source, map)};
    auto source = std::make_shared<const model::config::FullModuleSource>(
        model::config::FullModuleSource{std::move(config.source), std::move(config.source_map)});
    out.emplace(std::move(key),
                std::make_shared<const CachedModuleSource>(CachedModuleSource{std::move(source)}));
  }
  co_return out;
}

}  // namespace

std::string ModuleCacheKey::debug_string() const {
  return fmt::format(
      "ModuleCacheKey {{ deployment_name: \"{}\", module_path: \"{}\", sha256: {} }}",
      deployment_name, module_path.as_str(), sha256.as_hex());
}

std::string PackageFillKey::debug_string() const {
  return fmt::format("({:?}, {})", deployment_name, package_sha256.as_hex());
}

uint64_t CachedModuleSource::size() const {
  return source->source.size() + (source->source_map ? source->source_map->size() : 0);
}

ModuleSourceCachePtr make_module_source_cache(runtime::RuntimePtr rt) {
  return std::make_shared<ModuleSourceCache>(
      std::move(rt), common::knobs::OSTREL_MODULE_CACHE_SIZE.get(),
      common::knobs::OSTREL_MODULE_MAX_CONCURRENCY.get(),
      common::knobs::OSTREL_MODULE_QUEUE_SIZE.get(), "function_runner_module_cache");
}

// ---- CodeCache -------------------------------------------------------------------------------

CodeCache::CodeCache() : CodeCache(common::knobs::OSTREL_CODE_CACHE_SIZE.get()) {}

std::optional<isolate::CodeCacheBytes> CodeCache::get(const ModuleCacheKey& key) {
  std::lock_guard lock(mu_);
  if (Entry* e = entries_.get(key)) return e->bytes;
  return std::nullopt;
}

void CodeCache::put(const ModuleCacheKey& key, isolate::CodeCacheBytes bytes) {
  const uint64_t w = weight(bytes == nullptr ? 0 : bytes->size());
  std::lock_guard lock(mu_);
  total_ += w;
  if (auto replaced = entries_.put(key, Entry{std::move(bytes), w})) total_ -= replaced->weight;
  while (total_ > capacity_ && entries_.size() > 1) {
    auto evicted = entries_.pop_lru();
    total_ -= evicted->second.weight;
  }
}

uint64_t CodeCache::total_weight() const {
  std::lock_guard lock(mu_);
  return total_;
}

// ---- FunctionRunnerModuleLoader --------------------------------------------------------------

namespace {

void record_sizes_of(const model::config::FullModuleSource& source) {
  record_module_sizes(source.source.size(), source.source_map
                                                ? std::optional<uint64_t>(source.source_map->size())
                                                : std::nullopt);
}

}  // namespace

runtime::Future<model::config::FullModuleSourcePtr>
FunctionRunnerModuleLoader::get_module_with_metadata(
    std::shared_ptr<const common::document::ParsedDocument<model::modules::ModuleMetadata>> module,
    std::shared_ptr<const common::document::ParsedDocument<model::source_packages::SourcePackage>>
        source_package) {
  auto span = common::tracing::Span::enter_with_local_parent("get_module_with_metadata");
  ModuleCacheKey key = key_of(module->value());
  PackageFillKey fill{deployment_name_, source_package->value().sha256};
  auto pending =
      cache_->get_and_prepopulate(std::move(key), std::move(fill),
                                  [deployment = deployment_name_, storage = modules_storage_,
                                   package = source_package->value()] {
                                    return get_modules_and_prefetch(deployment, storage, package);
                                  });
  std::shared_ptr<const CachedModuleSource> cached = co_await std::move(pending);
  record_sizes_of(*cached->source);
  co_return cached->source;
}

model::config::FullModuleSourcePtr FunctionRunnerModuleLoader::ready_source(
    const model::modules::ModuleMetadata& module) {
  std::shared_ptr<const CachedModuleSource> cached = cache_->get_if_ready(key_of(module));
  if (!cached) return nullptr;
  record_sizes_of(*cached->source);
  return cached->source;
}

std::optional<isolate::CodeCacheBytes> FunctionRunnerModuleLoader::get_cached_code(
    const model::modules::ModuleMetadata& module) {
  return code_cache_->get(key_of(module));
}

void FunctionRunnerModuleLoader::put_cached_code(const model::modules::ModuleMetadata& module,
                                                 isolate::CodeCacheBytes bytes) {
  code_cache_->put(key_of(module), std::move(bytes));
  record_code_cache_size(code_cache_->total_weight());
}

}  // namespace quorva::function_runner
