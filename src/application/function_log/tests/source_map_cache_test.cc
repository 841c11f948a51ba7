// The source map cache over real packages in a local directory store.
#include "application/function_log/source_map_cache.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "async_lru/metrics.h"
#include "model/modules/modules.h"
#include "model/source_packages/archive.h"
#include "storage/tests/storage_test_util.h"

namespace quorva::application::function_log {
namespace {
namespace source_map_cache_test {

using model::config::ModuleConfig;
using model::source_packages::SourcePackage;
using sync_types::CanonicalizedModulePath;

ModuleConfig module(std::string_view path, std::string source, std::optional<std::string> map) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      model::modules::ModuleSource(std::move(source)), std::move(map),
                      common::functions::ModuleEnvironment::Node};
}

value::Sha256Digest digest(const ModuleConfig& m) {
  std::optional<std::string_view> map;
  if (m.source_map) map = *m.source_map;
  return model::modules::hash_module_source(m.source, map);
}

uint64_t package_loads() {
  auto s = async_lru::ASYNC_LRU_COMPUTE_SECONDS->find({"success", "source_map_cache"});
  return s ? s->value.count() : 0;
}

class SourceMapCacheTest : public storage::testing::StorageTest {
 public:
  SourcePackage push(const std::vector<ModuleConfig>& modules) {
    model::source_packages::ModulePackage package;
    for (const ModuleConfig& m : modules) package.emplace(m.path.canonicalize(), &m);
    auto up = run(model::source_packages::upload_package(*rt_, package, store_, std::nullopt));
    return SourcePackage{up.storage_key, up.sha256, std::nullopt, up.package_size, std::nullopt};
  }
  runtime::Future<std::optional<std::string>> lookup(const ModuleConfig& m,
                                                     const SourcePackage& package) {
    return cache_.get_source_map("app", store_, m.path.canonicalize(), digest(m), package);
  }

  SourceMapCache cache_{rt_};
};

TEST_F(SourceMapCacheTest, OneLoadPerPackageVersion) {
  const std::string map = R"({"version":3,"sources":["a.ts"],"mappings":"AAAA"})";
  const auto a = module("a.js", "export const a = 1;", map);
  const auto b = module("b.js", "export default 2;", std::nullopt);
  const auto c = module("c.js", "export {};", std::nullopt);
  const SourcePackage package = push({a, b, c});
  const uint64_t before = package_loads();

  // Two failures in different modules at once: one load, both answered.
  auto both = run(
      [](SourceMapCacheTest* t, ModuleConfig a, ModuleConfig b, SourcePackage p)
          -> runtime::Future<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        auto first = t->lookup(a, p);
        auto second = t->lookup(b, p);
        auto ra = co_await std::move(first);
        auto rb = co_await std::move(second);
        co_return std::make_pair(ra, rb);
      }(this, a, b, package));
  EXPECT_EQ(both.first, map);
  EXPECT_EQ(both.second, std::nullopt);
  EXPECT_EQ(package_loads(), before + 1);

  // The siblings are cached too, a module without a map as none: no new load, even with the
  // package object gone.
  run(store_->delete_object(package.storage_key));
  EXPECT_EQ(run(lookup(c, package)), std::nullopt);
  EXPECT_EQ(run(lookup(a, package)), map);
  EXPECT_EQ(package_loads(), before + 1);

  // A new push changes b's digest: its first lookup loads the new package.
  const auto b2 = module("b.js", "export default 3;", R"({"version":3,"mappings":""})");
  const SourcePackage next = push({a, b2, c});
  EXPECT_EQ(run(lookup(b2, next)), b2.source_map);
  EXPECT_EQ(package_loads(), before + 2);
}

TEST_F(SourceMapCacheTest, MissingKeysAndPackagesFail) {
  const auto a = module("a.js", "1", std::nullopt);
  const SourcePackage package = push({a});
  // A digest the package does not hold.
  const auto changed = module("a.js", "10", std::nullopt);
  EXPECT_EQ(run_error(lookup(changed, package)), "Value generator did not produce requested key");
  // A package that cannot be downloaded: the error, nothing cached.
  const auto other = module("z.js", "2", std::nullopt);
  const SourcePackage gone = push({other});
  run(store_->delete_object(gone.storage_key));
  EXPECT_FALSE(run_error(lookup(other, gone)).empty());
  EXPECT_FALSE(run_error(lookup(other, gone)).empty());
}

TEST(CachedSourceMap, SizeRule) {
  EXPECT_EQ(CachedSourceMap{}.size(), 112u);
  std::string map(1000, 'x');
  const uint64_t capacity = map.capacity();
  EXPECT_EQ(CachedSourceMap{std::move(map)}.size(), 112u + capacity);
}

}  // namespace source_map_cache_test
}  // namespace
}  // namespace quorva::application::function_log
