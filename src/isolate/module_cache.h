#pragma once
// Compiled-code caches of deployed modules, as module compilation sees them. The function
// runner's module cache implements `ModuleCodeCache` (keyed by the module's metadata row: its
// path, analysis, environment and source digest); compilation asks `code_cache_result` whether a
// cache exists and where a new one goes, and a run asks `ready_source` whether its module's
// source is at hand.
#include <memory>
#include <optional>

#include "isolate/module_map.h"
#include "model/config/module_loader.h"
#include "model/modules/modules.h"

namespace quorva::isolate {

class ModuleCodeCache {
 public:
  virtual ~ModuleCodeCache() = default;
  virtual std::optional<CodeCacheBytes> get_cached_code(
      const model::modules::ModuleMetadata& module) = 0;
  virtual void put_cached_code(const model::modules::ModuleMetadata& module,
                               CodeCacheBytes bytes) = 0;
  // The module's source when the module cache holds it loaded already (then counted as used);
  // null when it would have to be loaded. A run that finds it so needs no wait for its module.
  virtual model::config::FullModuleSourcePtr ready_source(const model::modules::ModuleMetadata&) {
    return nullptr;
  }
};

// Cached with the stored bytes, or uncached with a callback that stores what it is given under a
// copy of `module` (the callback keeps the cache alive).
inline ModuleCodeCacheResult code_cache_result(const std::shared_ptr<ModuleCodeCache>& cache,
                                               const model::modules::ModuleMetadata& module) {
  if (std::optional<CodeCacheBytes> bytes = cache->get_cached_code(module)) {
    return ModuleCodeCacheResult::cached(std::move(*bytes));
  }
  return ModuleCodeCacheResult::uncached(
      [cache, module](CodeCacheBytes bytes) { cache->put_cached_code(module, std::move(bytes)); });
}

}  // namespace quorva::isolate
