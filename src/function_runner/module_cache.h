#pragma once
// The module sources and compiled code that function runs load, shared by every run of the
// process.
//
// - The module source cache (an `AsyncLru` named "function_runner_module_cache") fills itself a
//   whole source package at a time: the first miss for any module of a package downloads and
//   unpacks the package once, however many runs wait, and stores every module in it; the other
//   modules of that package version are then served from memory.
// - The `CodeCache` keeps the engine's compiled-code caches of modules, bounded by total bytes.
//
// Both are keyed by `ModuleCacheKey`: the deployment, the module's canonical path and the SHA-256
// of its source followed by its source map, so a push that changes a module's text gives it a new
// key and entries of old texts age out by size. Nothing is invalidated.
//
// `FunctionRunnerModuleLoader` is the per-run view over the two caches: the module loader and the
// code cache that a run's environment is given.
#include <absl/hash/hash.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async_lru/async_lru.h"
#include "async_lru/lru_map.h"
#include "common/runtime/runtime.h"
#include "isolate/module_cache.h"
#include "model/config/module_loader.h"
#include "storage/storage.h"
#include "sync_types/module_path.h"
#include "value/sha256.h"

namespace quorva::function_runner {

struct ModuleCacheKey {
  std::string deployment_name;
  sync_types::CanonicalizedModulePath module_path;
  value::Sha256Digest sha256;

  friend bool operator==(const ModuleCacheKey& a, const ModuleCacheKey& b) {
    return a.deployment_name == b.deployment_name && a.module_path == b.module_path &&
           a.sha256 == b.sha256;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ModuleCacheKey& k) {
    return H::combine(std::move(h), k.deployment_name, k.module_path.hash(), k.sha256.bytes());
  }
  // ModuleCacheKey { deployment_name: "...", module_path: "...", sha256: <hex> }
  std::string debug_string() const;
};

// All misses for modules of one package version share one fill.
struct PackageFillKey {
  std::string deployment_name;
  value::Sha256Digest package_sha256;

  friend bool operator==(const PackageFillKey&, const PackageFillKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PackageFillKey& k) {
    return H::combine(std::move(h), k.deployment_name, k.package_sha256.bytes());
  }
  std::string debug_string() const;
};

// A cached module: its full source, measured by the bytes of its text and source map as held.
struct CachedModuleSource {
  model::config::FullModuleSourcePtr source;
  uint64_t size() const;
};

using ModuleSourceCache = async_lru::AsyncLru<ModuleCacheKey, CachedModuleSource, PackageFillKey>;
using ModuleSourceCachePtr = std::shared_ptr<ModuleSourceCache>;

// The module source cache bounded by OSTREL_MODULE_CACHE_SIZE, with
// OSTREL_MODULE_MAX_CONCURRENCY fills at once and OSTREL_MODULE_QUEUE_SIZE waiting.
ModuleSourceCachePtr make_module_source_cache(runtime::RuntimePtr rt);

// Compiled code by module, bounded by the total byte length of its entries (each weighed by its
// length, at most 4294967295); the least recently used entries leave first. Safe for concurrent
// use.
class CodeCache {
 public:
  // Capacity OSTREL_CODE_CACHE_SIZE.
  CodeCache();
  explicit CodeCache(uint64_t capacity) : capacity_(capacity) {}

  std::optional<isolate::CodeCacheBytes> get(const ModuleCacheKey& key);
  // Replaces any entry of the key; the new entry is never the one evicted for room.
  void put(const ModuleCacheKey& key, isolate::CodeCacheBytes bytes);
  uint64_t total_weight() const;

  static uint64_t weight(uint64_t length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : length; }

 private:
  struct Entry {
    isolate::CodeCacheBytes bytes;
    uint64_t weight;
  };
  const uint64_t capacity_;
  mutable std::mutex mu_;
  async_lru::LruMap<ModuleCacheKey, Entry> entries_;
  uint64_t total_ = 0;
};

class FunctionRunnerModuleLoader final : public model::config::ModuleLoader,
                                         public isolate::ModuleCodeCache {
 public:
  FunctionRunnerModuleLoader(ModuleSourceCachePtr cache, std::string deployment_name,
                             std::shared_ptr<CodeCache> code_cache,
                             storage::StoragePtr modules_storage)
      : cache_(std::move(cache)),
        deployment_name_(std::move(deployment_name)),
        code_cache_(std::move(code_cache)),
        modules_storage_(std::move(modules_storage)) {}

  // From the cache, filled on a miss with every module of `source_package`. "Value generator did
  // not produce requested key" when the package has no module of that path and digest; the
  // download's error when the package cannot be read (nothing is cached then).
  runtime::Future<model::config::FullModuleSourcePtr> get_module_with_metadata(
      std::shared_ptr<const common::document::ParsedDocument<model::modules::ModuleMetadata>>
          module,
      std::shared_ptr<const common::document::ParsedDocument<model::source_packages::SourcePackage>>
          source_package) override;

  std::optional<isolate::CodeCacheBytes> get_cached_code(
      const model::modules::ModuleMetadata& module) override;
  void put_cached_code(const model::modules::ModuleMetadata& module,
                       isolate::CodeCacheBytes bytes) override;
  model::config::FullModuleSourcePtr ready_source(
      const model::modules::ModuleMetadata& module) override;

 private:
  ModuleCacheKey key_of(const model::modules::ModuleMetadata& module) const {
    return ModuleCacheKey{deployment_name_, module.path, module.sha256};
  }

  ModuleSourceCachePtr cache_;
  std::string deployment_name_;
  std::shared_ptr<CodeCache> code_cache_;
  storage::StoragePtr modules_storage_;
};

}  // namespace quorva::function_runner
