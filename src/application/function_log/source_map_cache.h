#pragma once
// The source maps of pushed modules, kept in memory so that the frames of failed Node.js actions
// can be mapped back to the developer's sources without unpacking the source package each time.
//
// A miss loads the deployment's whole source package once (concurrent misses for modules of the
// same package share that load) and caches the source map of every module in it, or none for a
// module without one. Entries are keyed by the deployment, the module's path and the digest of
// its source and map, so a push gives changed modules new keys; old entries age out by size.
// Bounded by SOURCE_MAP_CACHE_MAX_SIZE_BYTES (each entry weighs 112 plus its map's capacity),
// with SOURCE_MAP_CACHE_MAX_CONCURRENCY loads at once and SOURCE_MAP_CACHE_QUEUE_SIZE waiting.
#include <absl/hash/hash.h>

#include <memory>
#include <optional>
#include <string>

#include "async_lru/async_lru.h"
#include "common/runtime/runtime.h"
#include "model/source_packages/types.h"
#include "storage/storage.h"
#include "sync_types/module_path.h"
#include "value/sha256.h"

namespace quorva::application::function_log {

struct SourceMapCacheKey {
  std::string deployment_name;
  sync_types::CanonicalizedModulePath module_path;
  value::Sha256Digest sha256;

  friend bool operator==(const SourceMapCacheKey& a, const SourceMapCacheKey& b) {
    return a.deployment_name == b.deployment_name && a.module_path == b.module_path &&
           a.sha256 == b.sha256;
  }
  template <typename H>
  friend H AbslHashValue(H h, const SourceMapCacheKey& k) {
    return H::combine(std::move(h), k.deployment_name, k.module_path.hash(), k.sha256.bytes());
  }
  std::string debug_string() const;
};

// One load per (deployment, package digest).
struct SourcePackageGroupKey {
  std::string deployment_name;
  value::Sha256Digest package_sha256;

  friend bool operator==(const SourcePackageGroupKey&, const SourcePackageGroupKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const SourcePackageGroupKey& k) {
    return H::combine(std::move(h), k.deployment_name, k.package_sha256.bytes());
  }
  std::string debug_string() const;
};

struct CachedSourceMap {
  std::optional<std::string> source_map;
  uint64_t size() const { return 112 + (source_map ? source_map->capacity() : 0); }
};

class SourceMapCache {
 public:
  explicit SourceMapCache(runtime::RuntimePtr rt);

  // The module's source map (none when it has none). Fails with the package download's error,
  // the cache's queue errors, or "Value generator did not produce requested key" when the package
  // holds no module of that path and digest.
  runtime::Future<std::optional<std::string>> get_source_map(
      std::string deployment_name, storage::StoragePtr modules_storage,
      sync_types::CanonicalizedModulePath module_path, value::Sha256Digest module_sha256,
      model::source_packages::SourcePackage source_package) const;

 private:
  using Cache = async_lru::AsyncLru<SourceMapCacheKey, CachedSourceMap, SourcePackageGroupKey>;
  std::shared_ptr<Cache> cache_;
};

using SourceMapCachePtr = std::shared_ptr<SourceMapCache>;

}  // namespace quorva::application::function_log
