#include "application/function_log/source_map_cache.h"

#include <fmt/format.h>

#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "model/modules/modules.h"
#include "model/source_packages/archive.h"

namespace quorva::application::function_log {

namespace m = ::quorva::metrics;

namespace {

constinit const m::Lazy<m::HistogramVec> SOURCE_MAP_CACHE_GET_SECONDS{[] {
  return m::register_histogram_vec("source_map_cache_get_seconds",
                                   "Time taken to retrieve a source map from the cache",
                                   {std::string(m::kStatusLabel)});
}};

using Cache = async_lru::AsyncLru<SourceMapCacheKey, CachedSourceMap, SourcePackageGroupKey>;

// Every module of the package with its source map (or none).
runtime::Future<Cache::ValueMap> load_source_maps(std::string deployment_name,
                                                  storage::StoragePtr storage,
                                                  model::source_packages::SourcePackage package) {
  auto pending = model::source_packages::download_package(std::move(storage), package);
  model::source_packages::DownloadedPackage modules = co_await std::move(pending);
  Cache::ValueMap out;
  for (auto& [path, config] : modules) {
    std::optional<std::string_view> map;
    if (config.source_map) map = *config.source_map;
    SourceMapCacheKey key{deployment_name, path,
                          model::modules::hash_module_source(config.source, map)};
    out.emplace(std::move(key), std::make_shared<const CachedSourceMap>(
                                    CachedSourceMap{std::move(config.source_map)}));
  }
  co_return out;
}

}  // namespace

std::string SourceMapCacheKey::debug_string() const {
  return fmt::format(
      "SourceMapCacheKey {{ deployment_name: \"{}\", module_path: \"{}\", sha256: {} }}",
      deployment_name, module_path.as_str(), sha256.as_hex());
}

std::string SourcePackageGroupKey::debug_string() const {
  return fmt::format("({:?}, {})", deployment_name, package_sha256.as_hex());
}

SourceMapCache::SourceMapCache(runtime::RuntimePtr rt)
    : cache_(std::make_shared<Cache>(
          std::move(rt), common::knobs::SOURCE_MAP_CACHE_MAX_SIZE_BYTES.get(),
          common::knobs::SOURCE_MAP_CACHE_MAX_CONCURRENCY.get(),
          common::knobs::SOURCE_MAP_CACHE_QUEUE_SIZE.get(), runtime::task_names::kSourceMapCache)) {
}

runtime::Future<std::optional<std::string>> SourceMapCache::get_source_map(
    std::string deployment_name, storage::StoragePtr modules_storage,
    sync_types::CanonicalizedModulePath module_path, value::Sha256Digest module_sha256,
    model::source_packages::SourcePackage source_package) const {
  m::StatusTimer timer(*SOURCE_MAP_CACHE_GET_SECONDS);
  SourceMapCacheKey key{deployment_name, std::move(module_path), module_sha256};
  SourcePackageGroupKey group{deployment_name, source_package.sha256};
  // Built as a local: see the note on captured coroutine parameters in async_lru.h.
  auto pending = cache_->get_and_prepopulate(
      std::move(key), std::move(group),
      [deployment = std::move(deployment_name), storage = std::move(modules_storage),
       package = std::move(source_package)] {
        return load_source_maps(deployment, storage, package);
      });
  std::shared_ptr<const CachedSourceMap> cached = co_await std::move(pending);
  timer.finish();
  co_return cached->source_map;
}

}  // namespace quorva::application::function_log
