// The module source cache over real packages in a local directory store and a whole database
// (SQLite and Postgres), and the compiled-code cache.
#include "function_runner/module_cache.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "function_runner/metrics.h"
#include "function_runner/tests/module_cache_test_util.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"

namespace quorva::function_runner {
namespace {
namespace module_cache_test {

using namespace testing;  // NOLINT
using sync_types::CanonicalizedModulePath;

TEST_P(ModuleCacheTest, OneDownloadServesEveryModuleOfThePackage) {
  const std::string map = R"({"version":3,"sources":["a.ts"],"mappings":"AAAA"})";
  SourcePackagePtr package =
      push({module("a.js", "export const a = 1;", map), module("b.js", "export default 2;", {}),
            module("c.js", "export {};", {})});
  const uint64_t before = package_loads();
  // Two runs at once, each needing a different module of the package not yet cached.
  auto both = run(
      [](std::shared_ptr<FunctionRunnerModuleLoader> loader, ModuleMetadataPtr a,
         ModuleMetadataPtr b, SourcePackagePtr package)
          -> runtime::Future<
              std::pair<model::config::FullModuleSourcePtr, model::config::FullModuleSourcePtr>> {
        auto first = loader->get_module_with_metadata(a, package);
        auto second = loader->get_module_with_metadata(b, package);
        auto fa = co_await std::move(first);
        auto fb = co_await std::move(second);
        co_return std::make_pair(fa, fb);
      }(loader_, metadata("a.js"), metadata("b.js"), package));
  EXPECT_EQ(both.first->source.as_str(), "export const a = 1;");
  EXPECT_EQ(both.first->source_map, map);
  EXPECT_EQ(both.second->source.as_str(), "export default 2;");
  EXPECT_EQ(package_loads(), before + 1);
  // Another module of that version: from memory, the very same shared value.
  auto c = run(loader_->get_module_with_metadata(metadata("c.js"), package));
  EXPECT_EQ(c->source.as_str(), "export {};");
  auto a_again = run(loader_->get_module_with_metadata(metadata("a.js"), package));
  EXPECT_EQ(a_again.get(), both.first.get());
  EXPECT_EQ(package_loads(), before + 1);

  // A push that changes one module: the others keep their keys, the changed one is a new fill
  // of the new package.
  SourcePackagePtr next =
      push({module("a.js", "export const a = 1;", map), module("b.js", "export default 3;", {}),
            module("c.js", "export {};", {})});
  EXPECT_EQ(run(loader_->get_module_with_metadata(metadata("a.js"), package)).get(),
            both.first.get());
  EXPECT_EQ(package_loads(), before + 1);
  EXPECT_EQ(run(loader_->get_module_with_metadata(metadata("b.js"), next))->source.as_str(),
            "export default 3;");
  EXPECT_EQ(package_loads(), before + 2);
}

TEST_P(ModuleCacheTest, DigestMismatchAndFailedDownloads) {
  SourcePackagePtr old_package = push({module("a.js", "1", {}), module("b.js", "2", {})});
  ModuleMetadataPtr old_a = metadata("a.js");
  SourcePackagePtr package = push({module("a.js", "10", {}), module("b.js", "2", {})});
  // The metadata names text "1", the package holds "10": no such key, but "b.js" is cached.
  EXPECT_EQ(run_error(loader_->get_module_with_metadata(old_a, package)).display(),
            "Value generator did not produce requested key");
  const uint64_t before = package_loads();
  EXPECT_EQ(run(loader_->get_module_with_metadata(metadata("b.js"), package))->source.as_str(),
            "2");
  EXPECT_EQ(package_loads(), before);
  (void)old_package;

  // A package whose object is gone: the download's error, nothing cached, the next call tries
  // again.
  SourcePackagePtr gone = push({module("a.js", "20", {}), module("b.js", "2", {})});
  auto fresh_loader = std::make_shared<FunctionRunnerModuleLoader>(
      cache_, "app", std::make_shared<CodeCache>(),
      storage::LocalDirStorage::for_use_case(od_->rt, storage_dir_.path() + "/elsewhere",
                                             storage::StorageUseCase::Modules));
  const uint64_t fills = package_loads();
  (void)run_error(fresh_loader->get_module_with_metadata(metadata("a.js"), gone));
  (void)run_error(fresh_loader->get_module_with_metadata(metadata("a.js"), gone));
  EXPECT_EQ(package_loads(), fills + 2);
  EXPECT_EQ(run(loader_->get_module_with_metadata(metadata("a.js"), gone))->source.as_str(), "20");
}

TEST_P(ModuleCacheTest, CodeCachePutAndGet) {
  push({module("a.js", "export const a = 1;", {})});
  ModuleMetadataPtr a = metadata("a.js");
  EXPECT_FALSE(loader_->get_cached_code(a->value()));
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(100, 7));
  loader_->put_cached_code(a->value(), bytes);
  auto got = loader_->get_cached_code(a->value());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), bytes.get());
  EXPECT_EQ(CODE_CACHE_SIZE_BYTES_TOTAL->value().get(), 100.0);
  // Another deployment's loader over the same caches does not see it.
  FunctionRunnerModuleLoader other(cache_, "other", std::make_shared<CodeCache>(), store_);
  EXPECT_FALSE(other.get_cached_code(a->value()));
}

INSTANTIATE_TEST_SUITE_P(Drivers, ModuleCacheTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

TEST(CodeCache, WeighsByLengthAndEvictsTheOldestFirst) {
  EXPECT_EQ(CodeCache::weight(10), 10u);
  EXPECT_EQ(CodeCache::weight(4294967295u), 4294967295u);
  EXPECT_EQ(CodeCache::weight(uint64_t{1} << 33), 4294967295u);
  CodeCache cache(10);
  auto key = [](const char* path) {
    return ModuleCacheKey{"app", CanonicalizedModulePath::from_str(path), value::Sha256Digest()};
  };
  auto bytes = [](size_t n) {
    return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(n, 1));
  };
  cache.put(key("a.js"), bytes(4));
  cache.put(key("b.js"), bytes(4));
  EXPECT_TRUE(cache.get(key("a.js")));  // now the most recently used
  cache.put(key("c.js"), bytes(4));
  EXPECT_TRUE(cache.get(key("a.js")));
  EXPECT_FALSE(cache.get(key("b.js")));
  EXPECT_EQ(cache.total_weight(), 8u);
  // A replacement changes the weight, not the count; an entry over the bound stays by itself.
  cache.put(key("a.js"), bytes(2));
  EXPECT_EQ(cache.total_weight(), 6u);
  cache.put(key("d.js"), bytes(50));
  EXPECT_TRUE(cache.get(key("d.js")));
  EXPECT_FALSE(cache.get(key("a.js")));
  EXPECT_EQ(cache.total_weight(), 50u);
}

}  // namespace module_cache_test
}  // namespace
}  // namespace quorva::function_runner
