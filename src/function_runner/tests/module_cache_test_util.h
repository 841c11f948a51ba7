#pragma once
// The fixture of the module cache tests: a whole database (SQLite or Postgres), a local directory
// store of source packages, the module source cache made from its knobs and a loader over it.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "function_runner/metrics.h"
#include "function_runner/module_cache.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "model/tests/store_test_util.h"
#include "storage/local.h"

namespace quorva::function_runner::testing {

using common::components::ComponentId;
using model::config::ModuleConfig;
using model::modules::ModuleMetadataPtr;
using model::source_packages::SourcePackagePtr;
using sync_types::CanonicalizedModulePath;

inline ModuleConfig module(std::string_view path, std::string source,
                           std::optional<std::string> map) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      model::modules::ModuleSource(std::move(source)), std::move(map),
                      common::functions::ModuleEnvironment::Isolate};
}

inline uint64_t package_loads() {
  auto s = MODULE_LOAD_SECONDS->find({"package"});
  return s ? s->value.count() : 0;
}

class ModuleCacheTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = storage::LocalDirStorage::for_use_case(od_->rt, storage_dir_.path(),
                                                    storage::StorageUseCase::Modules);
    cache_ = make_module_source_cache(od_->rt);
    loader_ = std::make_shared<FunctionRunnerModuleLoader>(cache_, "app",
                                                           std::make_shared<CodeCache>(), store_);
  }
  void TearDown() override {
    loader_.reset();
    cache_.reset();
    StoreTest::TearDown();
  }

  // Uploads and pushes `pushed` as one package of the root component; its row.
  SourcePackagePtr push(const std::vector<ModuleConfig>& pushed) {
    model::source_packages::ModulePackage package;
    for (const ModuleConfig& m : pushed) package.emplace(m.path.canonicalize(), &m);
    auto up = run(model::source_packages::upload_package(*od_->rt, package, store_, std::nullopt));
    database::Transaction tx = begin();
    model::source_packages::SourcePackageModel packages(tx, value::TableNamespace::global());
    auto id = run(packages.put(model::source_packages::SourcePackage{
        up.storage_key, up.sha256, std::nullopt, up.package_size, std::nullopt}));
    model::modules::AnalyzeResults analysis;
    for (const ModuleConfig& m : pushed)
      analysis.emplace(m.path.canonicalize(), model::modules::AnalyzedModule{});
    (void)run(model::modules::ModuleModel(tx).apply(ComponentId::root(), pushed, id, analysis));
    SourcePackagePtr row = run(packages.get(id));
    commit(std::move(tx));
    return row;
  }
  ModuleMetadataPtr metadata(std::string_view path) {
    database::Transaction tx = begin();
    return *run(model::modules::ModuleModel(tx).get_metadata(
        ComponentId::root(), CanonicalizedModulePath::from_str(path)));
  }

  database::testing::TempDir storage_dir_;
  storage::StoragePtr store_;
  ModuleSourceCachePtr cache_;
  std::shared_ptr<FunctionRunnerModuleLoader> loader_;
};

}  // namespace quorva::function_runner::testing
