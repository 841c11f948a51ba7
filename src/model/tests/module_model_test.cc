// The module, source package and external package models over a whole database, on SQLite and on
// Postgres: pushes that add, replace, keep and delete module rows, the package-age rule, system
// and dependency paths, identities, pending writes, the latest package of a component and the
// ten-newest window of reused dependency bundles.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <string>
#include <vector>

#include "database/transaction.h"
#include "errors/testing.h"
#include "model/external_packages/external_packages.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"
#include "model/tests/store_test_util.h"

namespace quorva::model::modules {
namespace {
namespace module_model_test {

using common::components::ComponentId;
using common::functions::ModuleEnvironment;
using common::identity::Identity;
using config::ModuleConfig;
using source_packages::NodeVersion;
using source_packages::SourcePackage;
using source_packages::SourcePackageId;
using source_packages::SourcePackageModel;
using sync_types::CanonicalizedModulePath;

const ComponentId kRoot = ComponentId::root();

ModuleConfig module(std::string_view path, std::string_view source = "export default 1;") {
  return ModuleConfig{sync_types::ModulePath::from_str(path), ModuleSource(source), std::nullopt,
                      ModuleEnvironment::Isolate};
}

AnalyzedModule analysis(std::string_view function = "f") {
  AnalyzedModule m;
  m.functions.push(AnalyzedFunction::make(
      sync_types::FunctionName::from_str(function), std::nullopt, common::functions::UdfType::Query,
      Visibility::Public, ArgsValidator::unvalidated(), ReturnsValidator::unvalidated()));
  return m;
}

AnalyzeResults results(std::vector<std::string_view> paths) {
  AnalyzeResults out;
  for (auto p : paths) out.emplace(CanonicalizedModulePath::from_str(p), analysis());
  return out;
}

SourcePackage package(std::optional<NodeVersion> node = std::nullopt) {
  return SourcePackage{common::types::ObjectKey::try_from("pkg"),
                       value::Sha256::hash(std::string_view("p")),
                       std::nullopt,
                       {10, 20},
                       node};
}

class ModuleModelTest : public model::testing::StoreTest {
 protected:
  SourcePackageId put_package(std::optional<NodeVersion> node = std::nullopt,
                              ComponentId component = kRoot) {
    database::Transaction tx = begin();
    SourcePackageId id =
        run(SourcePackageModel(tx, component_namespace(component)).put(package(node)));
    commit(std::move(tx));
    return id;
  }
  config::ModuleDiff push(std::vector<ModuleConfig> modules, std::optional<SourcePackageId> pkg,
                          AnalyzeResults analysis, ComponentId component = kRoot) {
    database::Transaction tx = begin();
    config::ModuleDiff d =
        run(ModuleModel(tx).apply(component, std::move(modules), pkg, std::move(analysis)));
    commit(std::move(tx));
    return d;
  }
  std::map<std::string, std::string> rows(ComponentId component = kRoot) {
    database::Transaction tx = begin();
    std::map<std::string, std::string> out;
    for (const auto& r : run(ModuleModel(tx).get_all_metadata(component))) {
      out.emplace((*r)->path.as_str(), (*r)->source_package_id.to_string());
    }
    return out;
  }
  std::string error_of(std::vector<ModuleConfig> modules, std::optional<SourcePackageId> pkg,
                       AnalyzeResults analysis, Identity identity = Identity::system()) {
    database::Transaction tx = begin(std::move(identity));
    return run_error(ModuleModel(tx).apply(kRoot, std::move(modules), pkg, std::move(analysis)))
        .display();
  }
};

TEST_P(ModuleModelTest, PushesAddReplaceKeepAndDelete) {
  SourcePackageId p1 = put_package();
  config::ModuleDiff first = push({module("a"), module("lib/b.js"), module("_deps/x.js")}, p1,
                                  results({"a.js", "lib/b.js", "unpushed.js"}));
  EXPECT_EQ(first.added, (std::vector<std::string>{"a.js", "lib/b.js"}));
  EXPECT_TRUE(first.removed.empty());
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a.js", p1.to_string()},
                                                        {"lib/b.js", p1.to_string()},
                                                        {"_deps/x.js", p1.to_string()}}));
  {
    database::Transaction tx = begin();
    auto row = run(ModuleModel(tx).get_metadata(kRoot, CanonicalizedModulePath::from_str("a.js")));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((**row)->sha256, hash_module_source(ModuleSource("export default 1;"), std::nullopt));
    EXPECT_TRUE((**row)->analyze_result.has_value());
    auto deps =
        run(ModuleModel(tx).get_metadata(kRoot, CanonicalizedModulePath::from_str("_deps/x.js")));
    EXPECT_FALSE((**deps).value().analyze_result.has_value());
    EXPECT_FALSE(
        run(ModuleModel(tx).get_metadata(kRoot, CanonicalizedModulePath::from_str("nope.js")))
            .has_value());
    common::components::ResolvedComponentFunctionPath fn{
        kRoot, sync_types::CanonicalizedUdfPath::from_str("lib/b:f"),
        common::components::ComponentPath::root()};
    auto by_fn = run(ModuleModel(tx).get_metadata_for_function_by_id(fn));
    ASSERT_TRUE(by_fn.has_value());
    EXPECT_TRUE((**by_fn)->find_analyzed_function(fn.udf_path).has_value());
    EXPECT_FALSE(ModuleModel(tx).has_pending_module(kRoot));
  }

  // Unchanged contents, newer package: the rows keep the old one. A changed module is replaced; a
  // module no longer pushed is deleted.
  SourcePackageId p2 = put_package();
  config::ModuleDiff second =
      push({module("a.js"), module("lib/b", "changed"), module("_deps/x.js")}, p2,
           results({"a.js", "lib/b.js"}));
  EXPECT_TRUE(second.added.empty());
  EXPECT_TRUE(second.removed.empty());
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a.js", p1.to_string()},
                                                        {"lib/b.js", p2.to_string()},
                                                        {"_deps/x.js", p1.to_string()}}));

  // An older package than the row's, or another Node.js version: replaced.
  push({module("a.js"), module("lib/b", "changed"), module("_deps/x.js")}, p1,
       results({"a.js", "lib/b.js"}));
  EXPECT_EQ(rows().at("lib/b.js"), p1.to_string());
  SourcePackageId p3 = put_package(NodeVersion::V20);
  push({module("a.js"), module("lib/b", "changed"), module("_deps/x.js")}, p3,
       results({"a.js", "lib/b.js"}));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a.js", p3.to_string()},
                                                        {"lib/b.js", p3.to_string()},
                                                        {"_deps/x.js", p3.to_string()}}));

  config::ModuleDiff third = push({module("a.js")}, p3, results({"a.js"}));
  EXPECT_EQ(third.removed, (std::vector<std::string>{"lib/b.js"}));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_P(ModuleModelTest, UnmountKeepsSystemRowsAndPendingWritesShow) {
  SourcePackageId p1 = put_package();
  push({module("a.js"), module("_deps/x.js")}, p1, results({"a.js"}));
  {
    // A system module's row, written as the server would.
    database::Transaction tx = begin();
    ModuleMetadata system{CanonicalizedModulePath::from_str("_system/s.js"), p1,
                          ModuleEnvironment::Isolate, std::nullopt,
                          value::Sha256::hash(std::string_view("s"))};
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .insert(ModulesTable::table_name(), system.to_object()));
    commit(std::move(tx));
  }
  database::Transaction tx = begin();
  EXPECT_FALSE(ModuleModel(tx).has_pending_module(kRoot));
  config::ModuleDiff d = run(ModuleModel(tx).apply(kRoot, {}, std::nullopt, {}));
  EXPECT_EQ(d.removed, (std::vector<std::string>{"a.js"}));
  EXPECT_TRUE(ModuleModel(tx).has_pending_module(kRoot));
  commit(std::move(tx));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"_system/s.js", p1.to_string()}}));

  // A user may not read the system module; an instance admin may.
  database::Transaction user = begin(Identity(Identity::User{}));
  auto e = run_error(
      ModuleModel(user).get_metadata(kRoot, CanonicalizedModulePath::from_str("_system/s.js")));
  EXPECT_EQ(e.display(), "Operation get_module not permitted");
  database::Transaction admin = begin(Identity(Identity::InstanceAdmin{}));
  EXPECT_TRUE(
      run(ModuleModel(admin).get_metadata(kRoot, CanonicalizedModulePath::from_str("_system/s.js")))
          .has_value());
}

TEST_P(ModuleModelTest, RefusedPushes) {
  SourcePackageId p1 = put_package();
  struct Case {
    std::vector<ModuleConfig> modules;
    std::optional<SourcePackageId> package;
    AnalyzeResults analysis;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{module("a.js"), module("_system/x.js")},
       p1,
       results({"a.js", "_system/x.js"}),
       "You cannot push functions under the '_system/' directory."},
      {{module("a"), module("b.js"), module("a.js")},
       p1,
       results({"a.js", "b.js"}),
       "Two modules of this push have the path a.js"},
      {{module("a.js"), module("b.js")},
       p1,
       results({"a.js"}),
       "Missing analyze result for module b.js"},
      {{module("_deps/x.js"), module("a.js")},
       std::nullopt,
       results({"a.js"}),
       "missing source_package_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.modules, c.package, c.analysis), c.message);
  // Nothing of a refused list was written.
  EXPECT_TRUE(rows().empty());

  auto forbidden = errors::testing::catch_error([&] {
    database::Transaction tx = begin(Identity(Identity::User{}));
    (void)run(ModuleModel(tx).apply(kRoot, {module("a.js")}, p1, results({"a.js"})));
  });
  EXPECT_EQ(forbidden.message, "Operation put_module not permitted");
  EXPECT_EQ(forbidden.tag, "SystemIdentityRequired");

  push({module("a.js")}, p1, results({"a.js"}));
  EXPECT_EQ(error_of({}, std::nullopt, {}, Identity(Identity::User{})),
            "Operation delete_module not permitted");
}

TEST_P(ModuleModelTest, ComponentsAndLatestPackage) {
  ComponentId child = make_child_component();
  {
    database::Transaction tx = begin();
    EXPECT_TRUE(run(ModuleModel(tx).get_all_metadata(child)).empty());
    EXPECT_FALSE(run(SourcePackageModel(tx, component_namespace(child)).get_latest()).has_value());
  }
  SourcePackageId root_pkg = put_package();
  SourcePackageId older = put_package(std::nullopt, child);
  SourcePackageId newer = put_package(std::nullopt, child);
  push({module("x.js")}, older, results({"x.js"}), child);
  push({module("x.js", "changed"), module("y.js")}, newer, results({"x.js", "y.js"}), child);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(rows(child).size(), 2u);

  database::Transaction tx = begin();
  auto latest = run(SourcePackageModel(tx, component_namespace(child)).get_latest());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->id().developer_id, newer.id());
  // Another namespace's package is not found.
  auto e = run_error(SourcePackageModel(tx, component_namespace(child)).get(root_pkg));
  EXPECT_EQ(e.display(), "Couldn't find source package");
  SourcePackageId fresh =
      run(SourcePackageModel(tx, value::TableNamespace::global()).put(package(NodeVersion::V22)));
  EXPECT_EQ(
      (*run(SourcePackageModel(tx, value::TableNamespace::global()).get(fresh)))->node_version,
      NodeVersion::V22);
}

TEST_P(ModuleModelTest, ExternalPackagesReuseWindow) {
  using external_packages::ExternalDepsPackage;
  using external_packages::ExternalPackagesModel;
  auto deps = [](std::vector<std::pair<std::string, std::string>> list) {
    std::vector<common::functions::NodeDependency> out;
    for (auto& [p, v] : list) out.push_back({p, v});
    return out;
  };
  auto bundle = [&](std::vector<std::pair<std::string, std::string>> list) {
    return ExternalDepsPackage{common::types::ObjectKey::try_from("deps"),
                               value::Sha256::hash(std::string_view("d")),
                               deps(std::move(list)),
                               {1, 2}};
  };
  auto put = [&](ExternalDepsPackage p) {
    database::Transaction tx = begin();
    auto id = run(ExternalPackagesModel(tx).put(std::move(p)));
    commit(std::move(tx));
    return id;
  };
  auto match = [&](std::vector<std::pair<std::string, std::string>> list) {
    database::Transaction tx = begin();
    auto m = run(ExternalPackagesModel(tx).get_cached_package_match(deps(std::move(list))));
    return m.has_value() ? std::optional(m->first) : std::nullopt;
  };
  EXPECT_FALSE(match({}).has_value());

  auto old_match = put(bundle({{"a", "1"}}));
  put(bundle({}));
  auto newest = put(bundle({{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(match({{"c", "3"}, {"b", "2"}}), newest);
  EXPECT_EQ(match({{"b", "1"}, {"c", "3"}, {"b", "2"}}), newest);
  EXPECT_FALSE(match({{"b", "^2"}, {"c", "3"}}).has_value());
  EXPECT_TRUE(match({}).has_value());
  EXPECT_EQ(match({{"a", "1"}}), old_match);
  {
    database::Transaction tx = begin();
    EXPECT_EQ((*run(ExternalPackagesModel(tx).get(newest)))->deps.size(), 2u);
  }

  // Nine more rows: {"a": "1"} is now the eleventh newest and is not found.
  std::optional<source_packages::ExternalDepsPackageId> tenth;
  for (int i = 0; i < 9; ++i) {
    auto id = put(bundle({{"filler", std::to_string(i)}}));
    if (i == 0) tenth = id;
  }
  EXPECT_FALSE(match({{"a", "1"}}).has_value());
  EXPECT_EQ(match({{"b", "2"}, {"c", "3"}}), newest);
  EXPECT_EQ(match({{"filler", "0"}}), tenth);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ModuleModelTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace module_model_test
}  // namespace
}  // namespace quorva::model::modules
