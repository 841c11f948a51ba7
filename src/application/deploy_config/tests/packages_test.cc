// The packages of a push over a whole application (SQLite, local module storage, the local Node
// executor under this machine's Node.js for dependency builds): dependency packages reused for
// the same list in any order and only among the ten newest, built with npm from a committed
// `npm pack` tarball otherwise, and refused as "InvalidExternalModules" when npm fails; source
// packages of the app and of each component definition, unchanged modules restored from the
// deployed package with their conflicts, and the limits on names, sizes and concurrent uploads
// (the last two also under knobs of their own, as separate ctest entries).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/deploy_config/tests/push_fixture.h"
#include "application/deploy_config/types.h"
#include "application/tests/log_capture.h"
#include "common/knobs/knobs.h"
#include "database/system_query/system_query.h"
#include "errors/testing.h"
#include "model/external_packages/external_packages.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "node_executor/local.h"
#include "node_executor/node_actions.h"

namespace quorva::application {
namespace {
namespace packages_test {

using common::components::ComponentDefinitionPath;
using common::functions::ModuleEnvironment;
using common::functions::NodeDependency;
using errors::testing::catch_error;
using isolate::testing::module;
using model::config::ModuleConfig;
using model::external_packages::ExternalDepsPackage;
using model::source_packages::SourcePackage;
using model::testing::Driver;
using namespace std::chrono_literals;

std::string sample_dep_tarball() {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  return fmt::format("file:{}/js/node-executor/test/fixtures/quorva-sample-dep-1.0.0.tgz",
                     root != nullptr ? root : ".");
}

// A package text that deflate cannot shrink much: `n` characters of a fixed pseudo-random walk.
std::string incompressible(size_t n, uint32_t seed) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "export const blob = '";
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out.push_back(kAlphabet[(x >> 24) % kAlphabet.size()]);
  }
  return out + "';\n";
}

model::components::ComponentDefinitionConfig component(std::string path,
                                                       std::vector<ModuleConfig> functions) {
  return model::components::ComponentDefinitionConfig{
      ComponentDefinitionPath::from_str(path),
      module(path + "/quorva.config.js", "export default {};"),
      {},
      std::nullopt,
      std::move(functions),
      semver::Version::parse("1.0.0")};
}

deploy_config::ProjectConfig project(std::vector<ModuleConfig> functions) {
  deploy_config::ProjectConfig config;
  config.app_definition.functions = std::move(functions);
  config.app_definition.udf_server_version = semver::Version::parse("1.0.0");
  return config;
}

model::config::ModuleHashConfig unchanged(std::string path, const std::string& source,
                                          ModuleEnvironment env = ModuleEnvironment::Isolate) {
  return model::config::ModuleHashConfig{
      sync_types::CanonicalizedModulePath::from_str(path), env,
      model::modules::hash_module_source(model::modules::ModuleSource(source), std::nullopt)};
}

// The paths and sources of a package's modules, as "path=source".
std::vector<std::string> contents(const model::source_packages::DownloadedPackage& package) {
  std::vector<std::string> out;
  for (const auto& [path, m] : package) out.push_back(path.as_str() + "=" + m.source.str());
  return out;
}

class PackagesTest : public testing::PushAppFixture {
 protected:
  // Builds and analyses need no callbacks into the server: no address answers them.
  std::shared_ptr<node_executor::NodeActions> node_actions() override {
    return std::make_shared<node_executor::NodeActions>(
        node_executor::LocalNodeExecutor::make(od_->rt, 305s), "http://127.0.0.1:9",
        node_executor::DeploymentMetadata{"app", std::nullopt, common::types::DeploymentClass::S16},
        300s, od_->rt);
  }

  std::pair<model::source_packages::ExternalDepsPackageId, ExternalDepsPackage> build(
      std::vector<NodeDependency> deps) {
    return run(app_->build_external_node_deps(std::move(deps)));
  }
  // A recorded package whose object does not exist: enough for the lookup.
  model::source_packages::ExternalDepsPackageId record(std::vector<NodeDependency> deps,
                                                       uint64_t zipped_size = 10) {
    return run(app_->_upload_external_deps_package(ExternalDepsPackage{
        common::types::ObjectKey::try_from("deps-" + std::to_string(recorded_++)),
        value::Sha256::hash(std::string_view("deps")),
        std::move(deps),
        {zipped_size, 20}}));
  }
  std::vector<ExternalDepsPackage> recorded_packages() {
    database::Transaction tx = begin();
    std::vector<ExternalDepsPackage> out;
    for (const auto& row :
         run(database::query_system(
                 tx, value::TableNamespace::global(),
                 database::SystemIndex<model::external_packages::ExternalPackagesTable>::by_id())
                 .all())) {
      out.push_back(row->value());
    }
    return out;
  }

  // The external dependency package's id and the packages.
  std::pair<std::optional<model::source_packages::ExternalDepsPackageId>,
            std::map<ComponentDefinitionPath, SourcePackage>>
  upload(const deploy_config::ProjectConfig& config) {
    UploadedPackages uploaded = run(app_->upload_packages(config));
    last_app_modules_.clear();
    for (const ModuleConfig& m : uploaded.app_modules) last_app_modules_.push_back(m.path.as_str());
    return {uploaded.external_deps_id, std::move(uploaded.component_definition_packages)};
  }
  model::source_packages::DownloadedPackage download(const SourcePackage& package) {
    return run(model::source_packages::download_package(store_, package));
  }
  size_t stored_objects() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_dir_.path())) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }

  int recorded_ = 0;
  // The paths of the app's function modules of the last upload.
  std::vector<std::string> last_app_modules_;
};

TEST_P(PackagesTest, TheSameDependenciesInAnyOrderReuseTheirPackage) {
  const auto first = record({{"quorva-a", "1.0.0"}, {"quorva-b", "2.0.0"}});
  testing::LogCapture logs;
  // Another order, and a name given twice whose last version counts.
  for (const std::vector<NodeDependency>& same :
       {std::vector<NodeDependency>{{"quorva-b", "2.0.0"}, {"quorva-a", "1.0.0"}},
        std::vector<NodeDependency>{
            {"quorva-a", "0.1.0"}, {"quorva-b", "2.0.0"}, {"quorva-a", "1.0.0"}}}) {
    const auto [id, package] = build(same);
    EXPECT_EQ(id, first);
    // The record as it was built, not as it was asked for.
    EXPECT_EQ(package.deps,
              (std::vector<NodeDependency>{{"quorva-a", "1.0.0"}, {"quorva-b", "2.0.0"}}));
  }
  const std::vector<std::string> info = logs.messages(log::Level::info);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Cache hit for external deps package!"), 2);
  EXPECT_EQ(recorded_packages().size(), 1u);
}

// Only the ten newest rows are examined: a match below them is missed, and the real build (npm
// on the committed tarball) is recorded as a second row of the same list, which later pushes
// reuse. A changed version is no match either.
TEST_P(PackagesTest, AMatchBelowTheTenNewestRowsIsRebuiltWithNpmAndRecorded) {
  const std::vector<NodeDependency> deps{{"quorva-sample-dep", sample_dep_tarball()}};
  const auto buried = record(deps);
  record({{"quorva-sample-dep", "file:/quorva/older-1.0.0.tgz"}});
  for (int i = 0; i < 9; ++i) record({{"quorva-other", fmt::format("1.0.{}", i)}});

  testing::LogCapture logs;
  const auto [id, built] = build(deps);
  EXPECT_NE(id, buried);
  EXPECT_EQ(built.deps, deps);
  EXPECT_GT(built.package_size.zipped_size_bytes, 0u);
  std::optional<storage::ObjectAttributes> stored =
      run(store_->get_object_attributes(built.storage_key));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size, built.package_size.zipped_size_bytes);
  const std::vector<std::string> info = logs.messages(log::Level::info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Cache miss for external deps package, running build_deps..."),
            info.end());

  const std::vector<ExternalDepsPackage> rows = recorded_packages();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [&](const ExternalDepsPackage& p) { return p.deps == deps; }),
            2);
  EXPECT_EQ(build(deps).first, id);
}

TEST_P(PackagesTest, ABuildThatNpmRefusesIsInvalidExternalModules) {
  const std::vector<NodeDependency> missing{
      {"quorva-missing", "file:/nonexistent/quorva-missing-1.0.0.tgz"}};
  bool keeps_js_error = false;
  const errors::testing::Caught failure = catch_error([&] {
    try {
      (void)build(missing);
    } catch (const errors::Error& e) {
      keeps_js_error = e.find<errors::JsError>() != nullptr;
      throw;
    }
  });
  EXPECT_EQ(failure.tag, "InvalidExternalModules");
  EXPECT_TRUE(failure.bad_request);
  const std::string prefix = "Loading the pushed modules encountered the following error:\n";
  EXPECT_TRUE(failure.message.starts_with(prefix)) << failure.message;
  EXPECT_GT(failure.message.size(), prefix.size());
  EXPECT_TRUE(keeps_js_error);
  EXPECT_TRUE(recorded_packages().empty());
}

TEST_P(PackagesTest, EveryDefinitionGetsItsOwnPackage) {
  deploy_config::ProjectConfig config = project({module("q.js", "export const q = 1;")});
  config.app_definition.schema = module("schema.js", "export default {};");
  config.node_version = model::source_packages::NodeVersion::V20;
  auto [no_deps, only_app] = upload(config);
  EXPECT_FALSE(no_deps.has_value());
  ASSERT_EQ(only_app.size(), 1u);
  const SourcePackage& app = only_app.at(ComponentDefinitionPath());
  EXPECT_EQ(app.node_version, model::source_packages::NodeVersion::V20);
  EXPECT_FALSE(app.external_deps_package_id.has_value());
  EXPECT_EQ(contents(download(app)),
            (std::vector<std::string>{"q.js=export const q = 1;", "schema.js=export default {};"}));

  config.component_definitions = {component("widget", {module("widget/w.js", "export {};")}),
                                  component("other", {})};
  const auto deps_id = record({{"quorva-a", "1.0.0"}});
  config.node_dependencies = {{"quorva-a", "1.0.0"}};
  auto [external, packages] = upload(config);
  EXPECT_EQ(external, deps_id);
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages.at(ComponentDefinitionPath()).external_deps_package_id, deps_id);
  // Only the app's package carries the dependency package and the Node version.
  for (const char* path : {"widget", "other"}) {
    SCOPED_TRACE(path);
    const SourcePackage& p = packages.at(ComponentDefinitionPath::from_str(path));
    EXPECT_FALSE(p.external_deps_package_id.has_value());
    EXPECT_FALSE(p.node_version.has_value());
  }
  EXPECT_EQ(contents(download(packages.at(ComponentDefinitionPath::from_str("widget")))),
            (std::vector<std::string>{"widget/quorva.config.js=export default {};",
                                      "widget/w.js=export {};"}));
}

TEST_P(PackagesTest, ModulesOfOneCanonicalPathAreRefusedBeforeAnyUpload) {
  deploy_config::ProjectConfig config = project({module("q.js", "export {};")});
  config.component_definitions = {
      component("widget", {module("widget/a", "export {};"), module("widget/a.js", "export {};")})};
  const size_t before = stored_objects();
  const errors::testing::Caught clash = catch_error([&] { (void)upload(config); });
  EXPECT_EQ(clash.tag, "CanonicalizationConflict");
  EXPECT_EQ(clash.message, "Multiple modules canonicalize to the same name.");
  // The app's package may have been uploaded beside it; the refused one never started.
  EXPECT_LE(stored_objects(), before + 1);
}

TEST_P(PackagesTest, UnchangedModulesAreRestoredFromTheDeployedPackage) {
  const std::string kept = "export const kept = 1;";
  deploy_config::ProjectConfig config = project({module("fresh.js", "export const fresh = 2;")});
  config.app_definition.unchanged_module_hashes = {unchanged("kept", kept)};
  const errors::testing::Caught never_pushed = catch_error([&] { (void)upload(config); });
  EXPECT_EQ(never_pushed.message, "Failed to download source package for root component.");
  EXPECT_FALSE(never_pushed.tag.has_value());

  push({module("kept.js", kept)});
  auto [id, packages] = upload(config);
  EXPECT_EQ(contents(download(packages.at(ComponentDefinitionPath()))),
            (std::vector<std::string>{"fresh.js=export const fresh = 2;", "kept.js=" + kept}));
  // The changed modules first, then the restored ones, for the analysis of the app.
  EXPECT_EQ(last_app_modules_, (std::vector<std::string>{"fresh.js", "kept.js"}));

  struct Case {
    model::config::ModuleHashConfig hash;
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      {unchanged("gone.js", kept), "MissingExistingModule",
       "Could not find existing unchanged module."},
      {unchanged("kept.js", "export const kept = 3;"), "ExistingModuleHashConflict",
       "Existing module hash does not match."},
      {unchanged("kept.js", kept, ModuleEnvironment::Node), "ExistingModuleEnvConflict",
       "Existing module environment does not match."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    config.app_definition.unchanged_module_hashes = {unchanged("kept.js", kept), c.hash};
    const errors::testing::Caught failure = catch_error([&] { (void)upload(config); });
    EXPECT_EQ(failure.tag, c.tag);
    EXPECT_EQ(failure.message, c.message);
  }
}

TEST_P(PackagesTest, AModuleOfThePackageWithoutItsRowIsMissingMetadata) {
  // A package holding "orphan.js" whose row the push never wrote.
  const ModuleConfig kept = module("kept.js", "export const kept = 1;");
  const ModuleConfig orphan = module("orphan.js", "export {};");
  model::source_packages::ModulePackage package{{kept.path.canonicalize(), &kept},
                                                {orphan.path.canonicalize(), &orphan}};
  auto up = run(model::source_packages::upload_package(*od_->rt, package, store_, std::nullopt));
  {
    database::Transaction tx = begin();
    auto id = run(model::source_packages::SourcePackageModel(tx, value::TableNamespace::global())
                      .put(SourcePackage{up.storage_key, up.sha256, std::nullopt, up.package_size,
                                         std::nullopt}));
    model::modules::AnalyzeResults analysis;
    analysis.emplace(kept.path.canonicalize(), model::modules::AnalyzedModule{});
    (void)run(model::modules::ModuleModel(tx).apply(common::components::ComponentId::root(), {kept},
                                                    id, analysis));
    commit(std::move(tx));
  }
  deploy_config::ProjectConfig config = project({});
  config.app_definition.unchanged_module_hashes = {unchanged("orphan.js", "export {};")};
  const errors::testing::Caught failure = catch_error([&] { (void)upload(config); });
  EXPECT_EQ(failure.tag, "MissingExistingModuleMetadata");
  EXPECT_EQ(failure.message, "Missing metadata for existing module.");
}

// With MAX_ZIPPED_PACKAGES_SIZE=6000 (its own ctest entry): packages of about 2.3 kB each pass
// two together and fail three together; a dependency package counts too.
TEST_P(PackagesTest, TheTotalSizeOfAllPackagesIsLimited) {
  const uint64_t limit = common::knobs::MAX_ZIPPED_PACKAGES_SIZE.get();
  if (limit != 6000) GTEST_SKIP() << "runs with MAX_ZIPPED_PACKAGES_SIZE=6000";
  deploy_config::ProjectConfig config = project({module("a.js", incompressible(3000, 1))});
  config.component_definitions = {component("one", {module("one/b.js", incompressible(3000, 2))})};
  auto [id, packages] = upload(config);
  uint64_t total = 0;
  for (const auto& [path, p] : packages) {
    EXPECT_LT(p.package_size.zipped_size_bytes, limit / 2);
    total += p.package_size.zipped_size_bytes;
  }
  EXPECT_LT(total, limit);

  deploy_config::ProjectConfig three = config;
  three.component_definitions.push_back(
      component("two", {module("two/c.js", incompressible(3000, 3))}));
  const errors::testing::Caught too_large = catch_error([&] { (void)upload(three); });
  EXPECT_EQ(too_large.tag, "ModulesTooLarge");
  EXPECT_TRUE(too_large.message.starts_with("Total module size exceeded the zipped maximum"))
      << too_large.message;

  deploy_config::ProjectConfig with_deps = config;
  record({{"quorva-a", "1.0.0"}}, limit - total);
  with_deps.node_dependencies = {{"quorva-a", "1.0.0"}};
  EXPECT_EQ(catch_error([&] { (void)upload(with_deps); }).tag, "ModulesTooLarge");
}

// With APPLICATION_MAX_CONCURRENT_UPLOADS=0 (its own ctest entry) uploads still run, one at a
// time, and a warning says so.
TEST_P(PackagesTest, NoConcurrentUploadsRunsOneAtATime) {
  testing::LogCapture logs;
  deploy_config::ProjectConfig config = project({module("q.js", "export {};")});
  config.component_definitions = {component("one", {}), component("two", {}),
                                  component("three", {})};
  EXPECT_EQ(upload(config).second.size(), 4u);
  const std::vector<std::string> warnings = logs.messages(log::Level::warn);
  const bool warned = std::find_if(warnings.begin(), warnings.end(), [](const std::string& w) {
                        return w.starts_with("APPLICATION_MAX_CONCURRENT_UPLOADS is 0");
                      }) != warnings.end();
  EXPECT_EQ(warned, common::knobs::APPLICATION_MAX_CONCURRENT_UPLOADS.get() == 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PackagesTest, ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace packages_test
}  // namespace
}  // namespace quorva::application
