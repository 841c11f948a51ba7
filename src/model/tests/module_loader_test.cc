// The module loader over a real package in a local directory store and a whole database, on
// SQLite and on Postgres: full sources with and without source maps, modules and packages that are
// missing, system paths for other identities; and the configuration models on both drivers.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <string>
#include <vector>

#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "model/auth/auth.h"
#include "model/config/module_loader.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "model/tests/store_test_util.h"
#include "storage/local.h"

namespace quorva::model::config {
namespace {
namespace module_loader_test {

using common::components::ComponentId;
using common::functions::ModuleEnvironment;
using common::identity::Identity;
using modules::ModuleModel;
using modules::ModuleSource;
using source_packages::SourcePackage;
using source_packages::SourcePackageId;
using source_packages::SourcePackageModel;
using sync_types::CanonicalizedModulePath;

const ComponentId kRoot = ComponentId::root();

ModuleConfig module(std::string_view path, std::string source, std::optional<std::string> map) {
  return ModuleConfig{sync_types::ModulePath::from_str(path), ModuleSource(std::move(source)),
                      std::move(map), ModuleEnvironment::Isolate};
}

modules::AnalyzeResults analysis(const std::vector<ModuleConfig>& pushed) {
  modules::AnalyzeResults out;
  for (const ModuleConfig& m : pushed) {
    if (m.path.canonicalize().is_system() || m.path.canonicalize().is_deps()) continue;
    out.emplace(m.path.canonicalize(), modules::AnalyzedModule{});
  }
  return out;
}

class ModuleLoaderTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = storage::LocalDirStorage::for_use_case(od_->rt, storage_dir_.path(),
                                                    storage::StorageUseCase::Modules);
    loader_ = std::make_shared<UncachedModuleLoader>(store_);
  }

  // Uploads a package of `pushed`, stores its row and gives the row's id.
  std::pair<SourcePackageId, SourcePackage> upload(const std::vector<ModuleConfig>& pushed) {
    source_packages::ModulePackage package;
    for (const ModuleConfig& m : pushed) package.emplace(m.path.canonicalize(), &m);
    source_packages::UploadedPackage up =
        run(source_packages::upload_package(*od_->rt, package, store_, std::nullopt));
    SourcePackage row{up.storage_key, up.sha256, std::nullopt, up.package_size, std::nullopt};
    database::Transaction tx = begin();
    SourcePackageId id = run(SourcePackageModel(tx, value::TableNamespace::global()).put(row));
    commit(std::move(tx));
    return {id, row};
  }
  // A push of `pushed` in one package into the root component.
  SourcePackage push(const std::vector<ModuleConfig>& pushed) {
    auto [id, row] = upload(pushed);
    database::Transaction tx = begin();
    (void)run(ModuleModel(tx).apply(kRoot, pushed, id, analysis(pushed)));
    commit(std::move(tx));
    return row;
  }
  std::optional<FullModuleSourcePtr> get(std::string_view path,
                                         Identity identity = Identity::system()) {
    database::Transaction tx = begin(std::move(identity));
    return run(loader_->get_module(tx, kRoot, CanonicalizedModulePath::from_str(path)));
  }
  errors::Error get_error(std::string_view path, Identity identity = Identity::system()) {
    database::Transaction tx = begin(std::move(identity));
    return run_error(loader_->get_module(tx, kRoot, CanonicalizedModulePath::from_str(path)));
  }
  modules::ModuleMetadataPtr metadata(std::string_view path) {
    database::Transaction tx = begin();
    return *run(ModuleModel(tx).get_metadata(kRoot, CanonicalizedModulePath::from_str(path)));
  }

  database::testing::TempDir storage_dir_;
  storage::StoragePtr store_;
  std::shared_ptr<UncachedModuleLoader> loader_;
};

TEST_P(ModuleLoaderTest, FullSourcesOutOfThePackage) {
  const std::string map = R"({"version":3,"sources":["a.ts"],"mappings":"AAAA"})";
  push({module("a.js", "export const a = 1;", map), module("lib/b.js", "export default 2;", std::nullopt),
        module("_deps/c.js", "export {};", std::nullopt)});

  auto a = get("a.js");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->source.as_str(), "export const a = 1;");
  EXPECT_EQ((*a)->source_map, map);
  auto b = get("lib/b.js");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->source.as_str(), "export default 2;");
  EXPECT_EQ((*b)->source_map, std::nullopt);

  // Every call unpacks afresh: equal, not shared.
  auto again = get("a.js");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->get(), a->get());
  EXPECT_EQ((*again)->source, (*a)->source);
  EXPECT_FALSE((*again)->source.shares_text_with((*a)->source));

  // No module of that path: none, and the reads of the metadata join the transaction.
  EXPECT_FALSE(get("missing.js").has_value());
}

TEST_P(ModuleLoaderTest, MissingRowsObjectsAndModules) {
  SourcePackage row = push({module("a.js", "1", std::nullopt), module("b.js", "2", std::nullopt)});

  // A package that lacks the module: named by the metadata row's id.
  auto [other_id, other] = upload({module("b.js", "2", std::nullopt)});
  modules::ModuleMetadataPtr a = metadata("a.js");
  {
    database::Transaction tx = begin();
    auto other_row = run(SourcePackageModel(tx, value::TableNamespace::global()).get(other_id));
    EXPECT_EQ(run_error(loader_->get_module_with_metadata(a, other_row)).display(),
              "Missing module source " + a->id().display());
  }

  // The object gone from the storage: the download's error, naming the object.
  run(store_->delete_object(row.storage_key));
  const std::string gone = get_error("a.js").chain();
  EXPECT_NE(gone.find(row.storage_key.as_str()), std::string::npos) << gone;

  // The package row gone.
  {
    database::Transaction tx = begin();
    auto package = run(SourcePackageModel(tx, value::TableNamespace::global())
                           .get(metadata("b.js")->value().source_package_id));
    database::bootstrap_model::SystemMetadataModel model(tx, value::TableNamespace::global());
    (void)run(model.delete_document(package->id()));
    commit(std::move(tx));
  }
  EXPECT_EQ(get_error("b.js").display(), "Couldn't find source package");
}

TEST_P(ModuleLoaderTest, SystemModulesOnlyForTheAdminAndTheSystem) {
  EXPECT_FALSE(get("_system/x.js").has_value());
  errors::Error e = get_error("_system/x.js", Identity(Identity::User{}));
  const auto* md = e.find<errors::ErrorMetadata>();
  ASSERT_NE(md, nullptr) << e.chain();
  EXPECT_EQ(md->short_msg.str(), "SystemIdentityRequired");
  EXPECT_EQ(md->msg.str(), "Operation get_module not permitted");
}

// The configuration models on this driver: providers that stay keep their rows, and the runtime
// settings' version change.
TEST_P(ModuleLoaderTest, ConfigurationModels) {
  using common::auth::AuthInfo;
  auto oidc = [](const char* app) {
    std::string domain = "https://login.example";
    return AuthInfo(AuthInfo::Oidc{app, common::auth::IssuerUrl(domain, *url::Url::parse(domain))});
  };
  auto put = [&](std::vector<AuthInfo> providers) {
    database::Transaction tx = begin();
    auth::AuthDiff diff = run(auth::AuthInfoModel(tx).put(std::move(providers)));
    commit(std::move(tx));
    return diff;
  };
  auto ids = [&] {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (const auto& row : run(auth::AuthInfoModel(tx).get())) out.push_back(row.id().display());
    return out;
  };
  EXPECT_EQ(put({oidc("a"), oidc("b")}).added.size(), 2u);
  std::vector<std::string> before = ids();
  auth::AuthDiff diff = put({oidc("b"), oidc("c")});
  EXPECT_EQ(diff.added.size(), 1u);
  EXPECT_EQ(diff.removed.size(), 1u);
  std::vector<std::string> after = ids();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(std::count(before.begin(), before.end(), after[0]) +
                std::count(before.begin(), before.end(), after[1]),
            1);

  auto set = [&](const char* version) {
    UdfConfig c;
    c.server_version = semver::Version::parse(version);
    c.import_phase_unix_timestamp = runtime::UnixTimestamp::from_secs(1);
    database::Transaction tx = begin();
    auto d = run(UdfConfigModel(tx, value::TableNamespace::global()).set(c));
    commit(std::move(tx));
    return d;
  };
  EXPECT_EQ(set("1.0.0"), (UdfServerVersionDiff{"Unspecified version", "1.0.0"}));
  EXPECT_EQ(set("1.0.0"), std::nullopt);
  EXPECT_EQ(set("1.1.0"), (UdfServerVersionDiff{"1.0.0", "1.1.0"}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, ModuleLoaderTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace module_loader_test
}  // namespace
}  // namespace quorva::model::config
