// One-off runs of a module that is not deployed, over a whole application (SQLite, real isolates
// for the analysis and the query, local directory storages): the value and lines of a query
// module, the writes that are never committed and the package object that stays, the refusals
// of modules that are no single default query, user failures as function outcomes, redaction,
// the identity check, and a run in a child component.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/tests/http_tree_test_util.h"
#include "application/tests/application_fixture.h"
#include "database/system_query/system_query.h"
#include "errors/testing.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"

namespace quorva::application {
namespace {
namespace standalone_module_test {

using common::components::ComponentId;
using errors::testing::catch_error;
using isolate::testing::export_fn;
using isolate::testing::module;
using model::testing::Driver;

FunctionCaller tester() {
  return FunctionCaller::Tester{common::version::ClientVersion::unknown()};
}
Identity user() {
  return Identity(Identity::User{common::identity::UserIdentity{
      std::make_shared<const sync_types::UserIdentityAttributes>()}});
}

// A module whose default export is a public query running `body` on its parsed arguments;
// `args_validator` is the JSON its argument validator exports.
std::string default_query(std::string_view body, std::string_view before = "",
                          std::optional<std::string> args_validator = std::nullopt) {
  std::string validator;
  if (args_validator) validator = "exportArgs: () => '" + *args_validator + "', ";
  return std::string(before) + "export default { isQuery: true, isPublic: true, " + validator +
         "_handler: () => null, invokeQuery: async (argsJson) => { const args = "
         "JSON.parse(argsJson)[0]; const result = await (async () => { " +
         std::string(body) +
         " })(); return JSON.stringify(result === undefined ? null : result); } };\n";
}

class StandaloneModuleTest
    : public application_function_runner::testing::HttpTreeFixture<testing::ApplicationFixture> {
 protected:
  void TearDown() override {
    if (app_) {
      try {
        run(app_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    app_.reset();
    HttpTreeFixture::TearDown();
  }

  void start(bool redact_logs = false) {
    ApplicationStorage storage = storages();
    // The function runner reads packages from the fixture's store: uploads must land there.
    storage.modules = store_;
    ApplicationInputs in = inputs(std::move(storage));
    in.log_visibility = std::make_shared<function_log::RedactLogsToClient>(redact_logs);
    app_.emplace(run(Application::create(std::move(in))));
  }

  api::FunctionOutcome run_module(std::string path, std::string source, std::string args = "{}",
                                  Identity identity = Identity::system(),
                                  ComponentId component = ComponentId::root()) {
    return run(app_->execute_standalone_module(
        common::execution_context::RequestId::from_str("quorva-test-run"),
        module(path, std::move(source)), sync_types::SerializedArgs::from_slice("[" + args + "]"),
        std::move(identity), tester(), component));
  }

  static api::FunctionReturn returned(api::FunctionOutcome outcome) {
    if (const auto* failed = std::get_if<api::FunctionError>(&outcome)) {
      ADD_FAILURE() << "the run failed: " << failed->error.error().message;
    }
    return std::get<api::FunctionReturn>(std::move(outcome));
  }
  static api::FunctionError failed(api::FunctionOutcome outcome) {
    EXPECT_TRUE(std::holds_alternative<api::FunctionError>(outcome));
    return std::get<api::FunctionError>(std::move(outcome));
  }

  // The rows of the three tables a run writes into, in the root's namespace.
  struct Rows {
    size_t modules = 0;
    size_t source_packages = 0;
    size_t udf_configs = 0;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  Rows rows() {
    database::Transaction tx = begin();
    const value::TableNamespace ns = value::TableNamespace::global();
    Rows r;
    r.modules = run(model::modules::ModuleModel(tx).get_all_metadata(ComponentId::root())).size();
    r.source_packages =
        run(database::query_system(
                tx, ns, database::SystemIndex<model::source_packages::SourcePackagesTable>::by_id())
                .all())
            .size();
    r.udf_configs = run(model::config::UdfConfigModel(tx, ns).get()).has_value() ? 1 : 0;
    return r;
  }

  // The objects in the modules store.
  size_t stored_objects() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_dir_.path())) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }

  std::optional<Application> app_;
};

TEST_P(StandaloneModuleTest, AQueryModuleAnswersAndLeavesOnlyItsPackageObject) {
  start();
  const Rows before = rows();
  EXPECT_EQ(before.udf_configs, 0u);
  const size_t objects = stored_objects();

  // A path without ".js" runs under its canonical path. The import-phase random value shows the
  // seed: without stored settings each run draws a fresh one.
  const std::string source =
      default_query("console.log('adding', args.a, args.b); return [args.a + args.b, seed];",
                    "const seed = Math.random();\n");
  std::vector<double> seeds;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const api::FunctionReturn ok = returned(run_module("repl/sum", source, R"({"a": 2, "b": 3})"));
    const json::Value value = json::parse(ok.value.as_str());
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(json::to_string(value.as_array().at(0)), "5.0");
    seeds.push_back(value.as_array().at(1).as_number().as_double());
    ASSERT_EQ(ok.log_lines.lines.size(), 1u);
    EXPECT_NE(ok.log_lines.lines[0].find("adding 2 3"), std::string::npos) << ok.log_lines.lines[0];
    // Nothing of the run was committed; its package object is the one trace.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(stored_objects(), objects + i + 1);
  }
  EXPECT_NE(seeds[0], seeds[1]);

  // With stored settings both runs see the stored seed.
  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  const auto seed_of = [&] {
    const api::FunctionReturn ok = returned(run_module("repl/sum", source, R"({"a": 0, "b": 0})"));
    return json::parse(ok.value.as_str()).as_array().at(1).as_number().as_double();
  };
  EXPECT_EQ(seed_of(), seed_of());
}

TEST_P(StandaloneModuleTest, TheDeployedModuleOfTheSamePathIsUntouched) {
  push({module("q.js", export_fn("echo", "query", "return 'deployed';"))});
  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  start();
  const auto deployed_row = [&] {
    database::Transaction tx = begin();
    auto row = run(model::modules::ModuleModel(tx).get_metadata(
        ComponentId::root(), sync_types::CanonicalizedModulePath::from_str("q.js")));
    EXPECT_TRUE(row.has_value());
    return (**row)->sha256;
  };
  const auto hash = deployed_row();
  const Rows before = rows();

  EXPECT_EQ(returned(run_module("q.js", default_query("return 'standalone';"))).value.as_str(),
            "\"standalone\"");
  EXPECT_EQ(deployed_row(), hash);
  EXPECT_EQ(rows(), before);
  const RedactedQueryReturn deployed = run(app_->read_only_udf_at_ts(
      RequestContext{common::execution_context::RequestId::from_str("r"), {}},
      common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str("q.js:echo")},
      sync_types::SerializedArgs::from_slice("[{}]"), Identity::system(),
      od_->db->now_ts_for_reads(), std::nullopt, tester(), function_log::kQueryRunReasonNone));
  ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(deployed.result));
  EXPECT_EQ(std::get<value::JsonPackedValue<value::QuorvaValue>>(deployed.result).as_str(),
            "\"deployed\"");
}

TEST_P(StandaloneModuleTest, ModulesThatAreNoSingleDefaultQueryAreRefused) {
  start();
  const std::string named_query =
      "export const other = { isQuery: true, isPublic: true, _handler: () => 0 };\n";
  struct Case {
    std::string name;
    std::string path;
    std::string source;
    std::string tag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mutation", "m.js",
       "export default { isMutation: true, isPublic: true, _handler: () => 0 };",
       "UnsupportedTestQuery", "Mutations are not supported in the REPL yet."},
      {"action", "a.js", "export default { isAction: true, isPublic: true, _handler: () => 0 };",
       "UnsupportedTestQuery", "Actions are not supported in the REPL yet."},
      {"named export after", "n.js", default_query("return 1;") + named_query, "InvalidTestQuery",
       "Only `export default` is supported."},
      {"named export before", "n.js", named_query + default_query("return 1;"), "InvalidTestQuery",
       "Only `export default` is supported."},
      {"no function", "f.js", "export const n = 1;", "InvalidTestQuery",
       "Default export is not a Quorva function."},
      {"system path", "_system/x.js", default_query("return 1;"), "",
       "You cannot push a function under '_system/'"},
  };
  const Rows before = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = catch_error([&] { (void)run_module(c.path, c.source); });
    EXPECT_EQ(refused.message, c.message);
    if (!c.tag.empty()) {
      EXPECT_EQ(refused.tag, c.tag);
      EXPECT_TRUE(refused.bad_request);
    }
  }
  EXPECT_EQ(rows(), before);
}

TEST_P(StandaloneModuleTest, AModuleThatDoesNotEvaluateIsRefusedWithItsJavaScriptError) {
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"export default { isQuery: true,, };", "SyntaxError"},
      {"throw new Error('broken at import');\n" + default_query("return 1;"), "broken at import"},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(expected);
    try {
      (void)run_module("bad.js", source);
      ADD_FAILURE() << "expected a refusal";
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::short_msg(e), "InvalidModules");
      EXPECT_EQ(errors::http_status(e), 400);
      EXPECT_TRUE(errors::msg(e).starts_with("Could not analyze the given module:\n"))
          << errors::msg(e);
      const errors::JsError* js = e.find<errors::JsError>();
      ASSERT_NE(js, nullptr);
      EXPECT_NE(js->message.find(expected), std::string::npos) << js->message;
      EXPECT_NE(std::string(errors::msg(e)).find(js->message), std::string::npos);
    }
  }
}

TEST_P(StandaloneModuleTest, FailuresOfTheUsersCodeAreFunctionErrors) {
  start();
  const std::string validated = default_query(
      "return args.x;", "",
      R"({"type":"object","value":{"x":{"fieldType":{"type":"number"},"optional":false}}})");
  const api::FunctionError refused = failed(run_module("v.js", validated, R"({"x": "text"})"));
  EXPECT_NE(refused.error.error().message.find("ArgumentValidationError"), std::string::npos)
      << refused.error.error().message;
  EXPECT_FALSE(refused.error.redacted());
  EXPECT_EQ(returned(run_module("v.js", validated, R"({"x": 4})")).value.as_str(), "4.0");

  const api::FunctionError thrown = failed(run_module(
      "t.js", default_query("console.log('before the throw'); throw new Error('query failed');")));
  EXPECT_NE(thrown.error.error().message.find("query failed"), std::string::npos);
  EXPECT_EQ(thrown.error.request_id().to_string(), "quorva-test-run");
  ASSERT_EQ(thrown.log_lines.lines.size(), 1u);
  EXPECT_NE(thrown.log_lines.lines[0].find("before the throw"), std::string::npos);
}

TEST_P(StandaloneModuleTest, WithRedactionTheLinesAreDroppedAndTheErrorMarked) {
  start(/*redact_logs=*/true);
  const api::FunctionError thrown = failed(
      run_module("t.js", default_query("console.log('secret line'); throw new Error('no');")));
  EXPECT_TRUE(thrown.error.redacted());
  EXPECT_EQ(thrown.error.to_string(), "[Request ID: quorva-test-run] Server Error");
  EXPECT_TRUE(thrown.log_lines.lines.empty());
  const api::FunctionReturn ok =
      returned(run_module("ok.js", default_query("console.log('secret line'); return 1;")));
  EXPECT_EQ(ok.value.as_str(), "1.0");
  EXPECT_TRUE(ok.log_lines.lines.empty());
}

TEST_P(StandaloneModuleTest, OnlyAnInstanceAdminOrTheSystemMayRunAModule) {
  start();
  const size_t objects = stored_objects();
  const auto refused =
      catch_error([&] { (void)run_module("q.js", default_query("return 1;"), "{}", user()); });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
  EXPECT_EQ(refused.message, "Operation query_without_caching not permitted");
  // Refused before the upload: no object left behind.
  EXPECT_EQ(stored_objects(), objects);

  EXPECT_EQ(returned(run_module("q.js", default_query("return 1;"), "{}",
                                Identity(Identity::InstanceAdmin{})))
                .value.as_str(),
            "1.0");
}

TEST_P(StandaloneModuleTest, AChildComponentRunsWithoutTheDeploymentsVariables) {
  const ComponentId chat = build({.root_routes = std::nullopt,
                                  .mounts = {},
                                  .http_prefix = std::nullopt,
                                  .child_routes = {{"chat", {}}}})
                               .at("chat");
  set_env("APP_KEY", "app-value");
  start();
  // The module refuses to load where it can read the deployment's variable.
  const std::string source =
      default_query("return 'ran';",
                    "const seen = Quorva.op('environmentVariables/get', 'APP_KEY');\n"
                    "if (seen !== null && seen !== undefined) throw new Error('saw ' + seen);\n");
  EXPECT_EQ(returned(run_module("env.js", source, "{}", Identity::system(), chat)).value.as_str(),
            "\"ran\"");
  const auto root = catch_error([&] { (void)run_module("env.js", source); });
  EXPECT_EQ(root.tag, "InvalidModules");
  EXPECT_NE(root.message.find("saw app-value"), std::string::npos) << root.message;

  // A component id without a component is refused.
  const ComponentId missing = ComponentId::child(1234, *chat.internal_id());
  const auto no_component = catch_error([&] {
    (void)run_module("q.js", default_query("return 1;"), "{}", Identity::system(), missing);
  });
  EXPECT_NE(no_component.message.find("missing"), std::string::npos) << no_component.chain;
}

TEST_P(StandaloneModuleTest, UploadedPackagesKeepTheirModulesAndTheGivenRecordFields) {
  start();
  const size_t objects = stored_objects();
  const std::vector<model::config::ModuleConfig> clash = {module("a", "export {};"),
                                                          module("a.js", "export {};")};
  const auto conflict =
      catch_error([&] { (void)run(app_->upload_package(clash, std::nullopt, std::nullopt)); });
  EXPECT_EQ(conflict.tag, "CanonicalizationConflict");
  EXPECT_EQ(conflict.message, "Multiple modules canonicalize to the same name.");
  EXPECT_TRUE(conflict.bad_request);
  EXPECT_EQ(stored_objects(), objects);

  model::config::ModuleConfig mapped = module("lib/b", "export const b = 2;");
  mapped.source_map = "{\"version\":3}";
  const std::vector<model::config::ModuleConfig> modules = {module("a.js", "export const a = 1;"),
                                                            mapped};
  const model::source_packages::ExternalDepsPackageId deps_id(
      value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId()));
  model::external_packages::ExternalDepsPackage deps{common::types::ObjectKey::try_from("deps-key"),
                                                     value::Sha256::hash(std::string_view("d")),
                                                     {},
                                                     {1, 2}};
  const model::source_packages::SourcePackage package = run(app_->upload_package(
      modules, std::pair{deps_id, deps}, model::source_packages::NodeVersion::V20));
  EXPECT_EQ(package.external_deps_package_id, deps_id);
  EXPECT_EQ(package.node_version, model::source_packages::NodeVersion::V20);
  EXPECT_GT(package.package_size.zipped_size_bytes, 0u);
  EXPECT_EQ(stored_objects(), objects + 1);
  const model::source_packages::DownloadedPackage back =
      run(model::source_packages::download_package(store_, package));
  ASSERT_EQ(back.size(), 2u);
  const auto& b = back.at(sync_types::CanonicalizedModulePath::from_str("lib/b.js"));
  EXPECT_EQ(b.source.as_str(), "export const b = 2;");
  EXPECT_EQ(b.source_map, "{\"version\":3}");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StandaloneModuleTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace standalone_module_test
}  // namespace
}  // namespace quorva::application
