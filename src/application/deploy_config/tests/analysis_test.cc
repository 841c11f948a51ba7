// What a push learns from its modules, over a whole application (SQLite, real isolates): the
// function runtime settings kept or renewed by the library version, the module limits and the
// user-facing analysis error, the auth config module kept out of the analysis and evaluated with
// the composed environment, and the deployed auth config evaluated again inside a change of
// variables or canonical URLs (refused when it no longer evaluates).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/deploy_config/environment.h"
#include "application/deploy_config/tests/push_fixture.h"
#include "common/knobs/knobs.h"
#include "errors/testing.h"
#include "model/auth/auth.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/config/udf_config.h"
#include "model/environment_variables/environment_variables.h"

namespace quorva::application {
namespace {
namespace analysis_test {

using common::env_vars::EnvVarName;
using common::env_vars::EnvVarValue;
using common::functions::ModuleEnvironment;
using errors::testing::catch_error;
using function_runner::EnvironmentVariables;
using isolate::testing::module;
using model::config::ModuleConfig;
using model::testing::Driver;

constexpr std::string_view kQuery =
    "export const q = { isQuery: true, isPublic: true, _handler: () => 0 };\n";

// An auth config whose one provider's domain is the variable `variable`.
std::string auth_config_reading(std::string_view variable) {
  return fmt::format(
      "export default {{ providers: [{{ domain: process.env.{}, applicationID: 'app' }}] }};\n",
      variable);
}

EnvironmentVariables vars(std::initializer_list<std::pair<std::string, std::string>> entries) {
  EnvironmentVariables out;
  for (const auto& [name, value] : entries) {
    out.insert_or_assign(EnvVarName::from_str(name), EnvVarValue::from_str(value));
  }
  return out;
}

// The providers as their JSON texts, in order.
std::vector<std::string> texts(const std::vector<common::auth::AuthInfo>& providers) {
  std::vector<std::string> out;
  for (const auto& p : providers) out.push_back(p.to_serialized().to_json_string());
  return out;
}
std::string provider(std::string_view domain) {
  return fmt::format(R"({{"applicationID":"app","domain":"{}"}})", domain);
}

model::source_packages::SourcePackage unused_package() {
  return model::source_packages::SourcePackage{common::types::ObjectKey::try_from("unused"),
                                               value::Sha256::hash(std::string_view("")),
                                               std::nullopt,
                                               {},
                                               std::nullopt};
}

// Whether running `fn` throws an error that keeps a JavaScript error in its chain.
template <typename Fn>
bool keeps_js_error(Fn&& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e.find<errors::JsError>() != nullptr;
  }
  return false;
}

class AnalysisTest : public testing::PushAppFixture {
 protected:
  model::config::UdfConfig generate(std::string_view version) {
    return run(app_->generate_udf_config(Identity::system(), semver::Version::parse(version)));
  }
  function_runner::AnalyzedModules analyze(std::vector<ModuleConfig> modules) {
    return run(
        app_->analyze_modules(generate("1.0.0"), std::move(modules), unused_package(), {}, {}));
  }
  std::vector<common::auth::AuthInfo> evaluated(std::optional<ModuleConfig> module,
                                                const model::config::ConfigFile& file,
                                                EnvironmentVariables env = {},
                                                EnvironmentVariables overrides = {}) {
    return run(Application::get_evaluated_auth_config(
        app_->runner(), std::move(env), std::move(overrides), std::move(module), file));
  }
  std::vector<std::string> stored_providers() {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (const auto& doc : run(model::auth::AuthInfoModel(tx).get())) {
      out.push_back(doc.value().to_serialized().to_json_string());
    }
    return out;
  }
};

TEST_P(AnalysisTest, TheSameLibraryVersionKeepsTheImportSeedAndTime) {
  // Nothing stored: a fresh seed every time.
  EXPECT_NE(generate("1.0.0").import_phase_rng_seed, generate("1.0.0").import_phase_rng_seed);

  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));  // 1.0.0, seed of 7s
  std::array<uint8_t, 32> stored_seed;
  stored_seed.fill(7);
  const model::config::UdfConfig same = generate("1.0.0");
  EXPECT_EQ(same.import_phase_rng_seed, stored_seed);
  EXPECT_EQ(same.import_phase_unix_timestamp, runtime::UnixTimestamp::from_secs(1600000000));
  // Another version, build metadata alone included, draws anew and takes the current time.
  for (std::string_view other : {"1.0.1", "1.0.0+build.2", "1.0.0-rc.1"}) {
    SCOPED_TRACE(other);
    const model::config::UdfConfig fresh = generate(other);
    EXPECT_EQ(fresh.server_version, semver::Version::parse(other));
    EXPECT_NE(fresh.import_phase_rng_seed, stored_seed);
    EXPECT_GT(fresh.import_phase_unix_timestamp, runtime::UnixTimestamp::from_secs(1600000000));
  }
}

TEST_P(AnalysisTest, AModuleThatThrowsFailsAsInvalidModulesOverItsJavaScriptError) {
  const function_runner::AnalyzedModules ok =
      analyze({module("q.js", std::string(kQuery)), module("_deps/chunk.js", "export {};")});
  // Dependency chunks are loaded, not analysed.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok.begin()->first.as_str(), "q.js");

  const std::vector<ModuleConfig> bad{module("bad.js", "throw new Error('at import');")};
  const errors::testing::Caught failure = catch_error([&] { (void)analyze(bad); });
  EXPECT_EQ(failure.tag, "InvalidModules");
  EXPECT_TRUE(failure.bad_request);
  EXPECT_TRUE(failure.message.starts_with(
      "Loading the pushed modules encountered the following\n    error:\nFailed to analyze bad.js: "
      "Uncaught Error: at "
      "import"))
      << failure.message;
  EXPECT_TRUE(keeps_js_error([&] { (void)analyze(bad); }));
}

// Function files count against MAX_USER_MODULES, dependency chunks only against twice that; both
// are checked before anything is analysed. Run again with a small knob (its own ctest entry),
// which also shows that the limits themselves pass.
TEST_P(AnalysisTest, ModuleLimitsCountFunctionFilesAndAllModules) {
  const size_t max = common::knobs::MAX_USER_MODULES.get();
  const auto modules = [](size_t functions, size_t deps) {
    std::vector<ModuleConfig> out;
    for (size_t i = 0; i < functions; ++i) {
      out.push_back(module(fmt::format("f{}.js", i), std::string(kQuery)));
    }
    for (size_t i = 0; i < deps; ++i) {
      out.push_back(module(fmt::format("_deps/c{}.js", i), "export {};"));
    }
    return out;
  };
  const errors::testing::Caught too_many = catch_error([&] { (void)analyze(modules(max + 1, 0)); });
  EXPECT_EQ(too_many.tag, "InvalidModules");
  EXPECT_EQ(too_many.message,
            fmt::format("Too many function files ({} > maximum {}) in \"quorva/\".", max + 1, max));
  const errors::testing::Caught all = catch_error([&] { (void)analyze(modules(max, max + 1)); });
  EXPECT_FALSE(all.tag.has_value());
  EXPECT_EQ(all.message,
            fmt::format("Too many dependencies modules! Dependencies: {}, Total modules: {}",
                        max + 1, 2 * max + 1));
  if (max > 8) GTEST_SKIP() << "the passing limits are analysed with a small MAX_USER_MODULES";
  EXPECT_EQ(analyze(modules(max, max)).size(), max);
}

TEST_P(AnalysisTest, TheAuthConfigModuleIsKeptOutOfTheAnalysis) {
  // It would throw if it were run.
  auto [analyzed, auth] = run(app_->analyze_modules_with_auth_config(
      generate("1.0.0"),
      {module("auth.config.js", "throw new Error('not run');"),
       module("q.js", std::string(kQuery))},
      unused_package(), {}, {}));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->source.str(), "throw new Error('not run');");
  const auto entry = analyzed.find(sync_types::CanonicalizedModulePath::from_str("auth.config.js"));
  ASSERT_NE(entry, analyzed.end());
  EXPECT_TRUE(entry->second.functions.get().empty());
  EXPECT_FALSE(entry->second.http_routes.has_value());
  EXPECT_FALSE(entry->second.cron_specs.has_value());
  EXPECT_EQ(analyzed.size(), 2u);
}

TEST_P(AnalysisTest, AuthProvidersComeFromTheModuleOrTheConfigFileNeverBoth) {
  model::config::ConfigFile no_providers{"quorva/", std::nullopt};
  model::config::ConfigFile with_provider{
      "quorva/",
      std::vector<common::auth::SerializedAuthInfo>{
          common::auth::SerializedAuthInfo::from_json_text(provider("https://file.test"))}};
  EXPECT_TRUE(evaluated(std::nullopt, no_providers).empty());
  EXPECT_EQ(texts(evaluated(std::nullopt, with_provider)),
            std::vector<std::string>{provider("https://file.test")});

  const ModuleConfig auth = module("auth.config.js", auth_config_reading("AUTH_DOMAIN"));
  const errors::testing::Caught both = catch_error([&] { (void)evaluated(auth, with_provider); });
  EXPECT_EQ(both.tag, "InvalidAuthConfig");
  EXPECT_EQ(both.message,
            "Cannot set auth config in both auth config file and `quorva.json`, remove it from "
            "`quorva.json`");
  ModuleConfig node_auth = auth;
  node_auth.environment = ModuleEnvironment::Node;
  const errors::testing::Caught node =
      catch_error([&] { (void)evaluated(node_auth, no_providers); });
  EXPECT_FALSE(node.tag.has_value());
  EXPECT_EQ(node.message, "auth config file can't be analyzed in Node.js!");

  // The runner's built-in variables, then the URL overrides, then the deployment's variables.
  EXPECT_EQ(texts(evaluated(auth, no_providers, vars({{"AUTH_DOMAIN", "https://env.test"}}))),
            std::vector<std::string>{provider("https://env.test")});
  const ModuleConfig site_auth = module("auth.config.js", auth_config_reading("QUORVA_SITE_URL"));
  EXPECT_EQ(texts(evaluated(site_auth, no_providers)),
            std::vector<std::string>{provider("http://127.0.0.1:3211")});
  EXPECT_EQ(texts(evaluated(site_auth, no_providers, {},
                            vars({{"QUORVA_SITE_URL", "https://site.quorva.test"}}))),
            std::vector<std::string>{provider("https://site.quorva.test")});
  const errors::testing::Caught missing = catch_error([&] { (void)evaluated(auth, no_providers); });
  EXPECT_EQ(missing.tag, "AuthConfigMissingEnvironmentVariable");
}

TEST(ComposeEnvironmentTest, LaterSourcesReplaceEarlierOnes) {
  const EnvironmentVariables composed =
      deploy_config::compose_environment(vars({{"A", "system"}, {"B", "system"}, {"C", "system"}}),
                                         vars({{"B", "override"}, {"C", "override"}}),
                                         vars({{"C", "deployment"}, {"D", "deployment"}}));
  EXPECT_EQ(composed,
            vars({{"A", "system"}, {"B", "override"}, {"C", "deployment"}, {"D", "deployment"}}));
}

TEST_P(AnalysisTest, ReevaluatingWithoutAnAuthConfigChangesNothing) {
  push({module("q.js", std::string(kQuery))});
  database::Transaction tx = begin();
  run(app_->reevaluate_existing_auth_config(tx));
  commit(std::move(tx));
  EXPECT_TRUE(stored_providers().empty());
}

TEST_P(AnalysisTest, DeletingAVariableTheAuthConfigReadsIsRefused) {
  push({module("auth.config.js", auth_config_reading("AUTH_DOMAIN"))});
  set_env("AUTH_DOMAIN", "https://first.test");
  {
    database::Transaction tx = begin();
    run(app_->reevaluate_existing_auth_config(tx));
    commit(std::move(tx));
  }
  EXPECT_EQ(stored_providers(), std::vector<std::string>{provider("https://first.test")});

  // A changed value flows into `_auth` with the change.
  set_env("AUTH_DOMAIN", "https://second.test", /*replace=*/true);
  {
    database::Transaction tx = begin();
    run(app_->reevaluate_existing_auth_config(tx));
    commit(std::move(tx));
  }
  EXPECT_EQ(stored_providers(), std::vector<std::string>{provider("https://second.test")});

  // Deleting it: the auth config no longer evaluates, so the change is not committed.
  const errors::testing::Caught refused = catch_error([&] {
    database::Transaction tx = begin();
    (void)run(model::environment_variables::EnvironmentVariablesModel(tx).delete_variable(
        EnvVarName::from_str("AUTH_DOMAIN")));
    run(app_->reevaluate_existing_auth_config(tx));
    commit(std::move(tx));
  });
  EXPECT_EQ(refused.tag, "AuthConfigMissingEnvironmentVariable");
  EXPECT_NE(refused.message.find("AUTH_DOMAIN"), std::string::npos) << refused.message;
  database::Transaction tx = begin();
  EXPECT_EQ(run(model::environment_variables::EnvironmentVariablesModel(tx).get_all()),
            vars({{"AUTH_DOMAIN", "https://second.test"}}));
  EXPECT_EQ(stored_providers(), std::vector<std::string>{provider("https://second.test")});
}

TEST_P(AnalysisTest, ACanonicalSiteUrlReplacesTheBuiltInOneInTheReevaluation) {
  push({module("auth.config.js", auth_config_reading("QUORVA_SITE_URL"))});
  database::Transaction tx = begin();
  run(model::canonical_urls::CanonicalUrlsModel(tx).set_canonical_url(
      common::http::RequestDestination::QuorvaSite, "https://site.quorva.test"));
  run(app_->reevaluate_existing_auth_config(tx));
  commit(std::move(tx));
  EXPECT_EQ(stored_providers(), std::vector<std::string>{provider("https://site.quorva.test")});

  // An auth config that throws is refused with the explanation of this change.
  push({module("auth.config.js", "throw new Error('broken');")});
  const errors::testing::Caught broken = catch_error([&] {
    database::Transaction again = begin();
    run(app_->reevaluate_existing_auth_config(again));
  });
  EXPECT_EQ(broken.tag, "InvalidAuthConfig");
  EXPECT_TRUE(broken.message.starts_with("This change would make the auth config invalid: "))
      << broken.message;
}

INSTANTIATE_TEST_SUITE_P(Drivers, AnalysisTest, ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace analysis_test
}  // namespace
}  // namespace quorva::application
