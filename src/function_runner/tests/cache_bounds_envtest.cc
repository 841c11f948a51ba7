// The function runner's caches under small bounds set by their knobs (this process only):
// OSTREL_MODULE_CACHE_SIZE=64, OSTREL_INDEX_CACHE_SIZE=1, OSTREL_CODE_CACHE_SIZE=10.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/persistence/repeatable.h"
#include "database/snapshot_loader.h"
#include "function_runner/in_memory_indexes.h"
#include "function_runner/tests/module_cache_test_util.h"

namespace quorva::function_runner {
namespace {

using namespace testing;  // NOLINT

uint64_t loads(std::string_view label) {
  auto s = MEMORY_INDEX_CACHE_LOADED_ROWS->find({std::string(label)});
  return s ? s->value.count() : 0;
}

// Modules past the bound leave least recently used first and their next use fills again; a
// package larger than the whole bound stays cached after its fill instead of being evicted by
// its own insertion (which made every run download it again).
TEST_P(ModuleCacheTest, SourcesPastTheBound) {
  log::CapturedLogs logs;
  SourcePackagePtr small = push({module("a.js", std::string(20, 'a'), {})});
  ModuleMetadataPtr a = metadata("a.js");
  run(loader_->get_module_with_metadata(a, small));
  SourcePackagePtr other = push({module("b.js", std::string(50, 'b'), {})});
  const uint64_t before = package_loads();
  run(loader_->get_module_with_metadata(metadata("b.js"), other));
  EXPECT_EQ(package_loads(), before + 1);
  // 20 + 50 > 64: "a.js" was evicted; using it again downloads its package again.
  run(loader_->get_module_with_metadata(a, small));
  EXPECT_EQ(package_loads(), before + 2);

  SourcePackagePtr big =
      push({module("c.js", std::string(40, 'c'), {}), module("d.js", std::string(40, 'd'), {})});
  run(loader_->get_module_with_metadata(metadata("c.js"), big));
  EXPECT_EQ(package_loads(), before + 3);
  EXPECT_EQ(run(loader_->get_module_with_metadata(metadata("d.js"), big))->source.size(), 40u);
  EXPECT_EQ(run(loader_->get_module_with_metadata(metadata("c.js"), big))->source.size(), 40u);
  EXPECT_EQ(package_loads(), before + 3) << "the oversized package is served from memory";
  EXPECT_TRUE(logs.contains(log::Level::warn, "cache's bound of 64 bytes"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "function_runner_module_cache"));
}

// An in-memory index larger than OSTREL_INDEX_CACHE_SIZE is loaded once, not on every range.
TEST_P(ModuleCacheTest, IndexLargerThanTheBoundIsLoadedOnce) {
  database::DatabaseSnapshot view = od_->db->latest_database_snapshot();
  common::persistence::RepeatablePersistence repeatable(view.persistence_reader(), view.timestamp(),
                                                        view.retention_validator());
  auto reader = std::make_shared<common::persistence::PersistenceSnapshot>(
      repeatable.read_snapshot(view.timestamp()));
  auto globals = *run(database::read_bootstrap_globals(view.persistence_reader()));
  InMemoryIndexCache cache(od_->rt);
  FunctionRunnerInMemoryIndexes indexes(
      cache.cache(), "app", reader,
      view.snapshot().in_memory_indexes->in_memory_indexes_last_modified());
  const auto name = value::TableName::from_str("_tables");
  const uint64_t before = loads("_tables");
  for (int i = 0; i < 3; ++i) {
    auto got = run(indexes.range(globals.tables_by_id, common::interval::Interval::all(),
                                 common::interval::Order::Asc, globals.tables_table_id, name));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->empty());
  }
  EXPECT_EQ(loads("_tables"), before + 1);
}

TEST(CodeCacheKnob, CapacityFromTheKnob) {
  CodeCache cache;
  auto key = [](const char* path) {
    return ModuleCacheKey{"app", CanonicalizedModulePath::from_str(path), value::Sha256Digest()};
  };
  cache.put(key("a.js"), std::make_shared<const std::vector<uint8_t>>(6, 1));
  cache.put(key("b.js"), std::make_shared<const std::vector<uint8_t>>(6, 1));
  EXPECT_FALSE(cache.get(key("a.js")));
  EXPECT_EQ(cache.total_weight(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ModuleCacheTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::function_runner
