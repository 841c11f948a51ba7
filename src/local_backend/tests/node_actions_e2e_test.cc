// Node actions end to end: a whole application on SQLite with real isolates, its routes on a
// loopback listener, and the local Node executor running the real program under this machine's
// Node.js. An action called through the public API calls back into the server's real
// `/api/actions` routes for a mutation and a query; a dependency build runs real npm on a
// committed `npm pack` tarball (no registry) into the local module storage, and an action of a
// package that names the built archive requires the dependency; two builds run at once.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "isolate/environment/udf/udf_environment.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "model/external_packages/external_packages.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "node_executor/local.h"
#include "node_executor/node_actions.h"

namespace quorva::local_backend {
namespace {
namespace node_actions_e2e_test {

using common::components::ComponentId;
using common::functions::UdfType;
using model::config::ModuleConfig;
using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using isolate::testing::export_fn;
using isolate::testing::module;
using namespace std::chrono_literals;

// A module or source map of the Node action tests' source package, which the build makes.
std::string node_fixture(std::string_view name) {
  return fmt::format("{}/{}", QUORVA_NODE_ACTIONS_FIXTURE, name);
}
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `NodeActions` over the local executor, made once the listener's address is known (the program
// calls back to it).
class LateNodeActions final : public node_executor::NodeActions {
 public:
  std::shared_ptr<node_executor::NodeActions> inner;

  runtime::Future<node_executor::NodeActionOutcome> execute(
      node_executor::ExecuteRequest request, node_executor::LogLineSender sender,
      node_executor::SourceMapLookup lookup) override {
    return inner->execute(std::move(request), std::move(sender), std::move(lookup));
  }
  runtime::Future<node_executor::NodeAnalyzeResult> analyze(
      node_executor::AnalyzeRequest request, node_executor::SourceMaps maps) override {
    return inner->analyze(std::move(request), std::move(maps));
  }
  runtime::Future<node_executor::NodeBuildDepsResult> build_deps(
      node_executor::BuildDepsRequest request) override {
    return inner->build_deps(std::move(request));
  }
};

model::modules::AnalyzedModule node_actions_module(std::vector<std::string_view> names) {
  std::vector<model::modules::AnalyzedFunction> functions;
  for (std::string_view name : names) {
    functions.push_back(model::modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str(name), std::nullopt, UdfType::Action,
        model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
        model::modules::ReturnsValidator::unvalidated()));
  }
  model::modules::AnalyzedModule out;
  out.functions =
      value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
  return out;
}

ModuleConfig node_module(std::string_view path, std::string_view fixture_name) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      model::modules::ModuleSource(slurp(node_fixture(fixture_name))),
                      slurp(node_fixture(std::string(fixture_name) + ".map")),
                      common::functions::ModuleEnvironment::Node};
}

class NodeActionsEndToEnd : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    application::ApplicationStorage storage = storages();
    // One module store for both sides: the isolates load modules from the runner's, the Node
    // executor gets URLs of the application's.
    storage.modules = store_;
    modules_storage_ = store_;
    auto files = std::make_shared<file_storage::TransactionalFileStorage>(
        od_->rt, storage.files, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"});
    application::ApplicationInputs in = inputs(storage, files);
    in.node_actions = node_actions_;
    state_.emplace(LocalAppState{run(application::Application::create(std::move(in))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211", "app-test",
                                 ShutdownBroadcast()});
    server_.emplace(router(*state_));
    node_actions_->inner = std::make_shared<node_executor::NodeActions>(
        node_executor::LocalNodeExecutor::make(od_->rt, 65s), server_->url(""),
        node_executor::DeploymentMetadata{"app", std::nullopt,
                                          common::types::DeploymentClass::S16},
        60s, od_->rt);
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  }
  void TearDown() override {
    server_.reset();
    if (state_) {
      try {
        run(state_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    state_.reset();
    node_actions_->inner.reset();
    ApplicationFixture::TearDown();
  }

  // Pushes the isolate module "messages.js" beside the Node modules, in a package that names
  // the external dependency package `deps` when given.
  void push_app(std::vector<ModuleConfig> node_modules, model::modules::AnalyzeResults analysis,
                std::optional<model::source_packages::ExternalDepsPackageId> deps = std::nullopt,
                std::optional<common::types::ObjectKey> deps_key = std::nullopt) {
    const std::string messages =
        "import { call } from './syscalls';\n" +
        export_fn("add", "mutation",
                  "const id = await call('1.0/insert', { table: 'messages', value: { text: "
                  "args.text } }); return id;") +
        export_fn("list", "query",
                  "const p = await call('1.0/queryPage', { query: { source: { type: "
                  "'FullTableScan', tableName: 'messages', order: 'asc' }, operators: [] }, "
                  "pageSize: 100 }); return p.page;");
    std::vector<ModuleConfig> modules = std::move(node_modules);
    modules.push_back(module("messages.js", messages));
    analysis.emplace(sync_types::ModulePath::from_str("messages.js").canonicalize(),
                     analyze(messages));
    push(std::move(modules), std::move(analysis), ComponentId::root(), deps, std::move(deps_key));
  }

  ClientResponse call_action(std::string body) {
    ClientRequest req;
    req.method = "POST";
    req.body = std::move(body);
    req.headers = {"Content-Type: application/json"};
    return common::http::testing::fetch(server_->url("/api/action"), req);
  }
  // The value of a successful public action call, as compact JSON; the body otherwise.
  std::string action_value(std::string body) {
    const ClientResponse r = call_action(std::move(body));
    const json::Value v = json::parse(r.body);
    const json::Value* status = v.find("status");
    if (r.status != 200 || status == nullptr || !status->is_string() ||
        status->as_string() != "success") {
      return r.body;
    }
    return json::to_string(*v.find("value"));
  }

  std::shared_ptr<LateNodeActions> node_actions_ = std::make_shared<LateNodeActions>();
  storage::StoragePtr modules_storage_;
  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
};

TEST_P(NodeActionsEndToEnd, AnActionCallsBackThroughTheActionRoutes) {
  model::modules::AnalyzeResults analysis;
  analysis.emplace(sync_types::ModulePath::from_str("actions/callbacks.js").canonicalize(),
                   node_actions_module({"roundTrip"}));
  push_app({node_module("actions/callbacks.js", "callbacks.js")}, std::move(analysis));
  const std::string first =
      action_value(R"({"path": "actions/callbacks:roundTrip", "args": {"text": "quorva"}})");
  const json::Value v = json::parse(first);
  ASSERT_TRUE(v.is_object() && v.find("count") != nullptr && v.find("id") != nullptr) << first;
  EXPECT_EQ(json::to_string(*v.find("count")), "1.0") << first;
  // The inserted document's id, as the mutation returned it.
  EXPECT_FALSE(v.find("id")->is_null()) << first;
  // The mutation committed: a second run sees both rows.
  const json::Value again = json::parse(
      action_value(R"({"path": "actions/callbacks:roundTrip", "args": {"text": "app"}})"));
  ASSERT_TRUE(again.is_object() && again.find("count") != nullptr);
  EXPECT_EQ(json::to_string(*again.find("count")), "2.0");
}

TEST_P(NodeActionsEndToEnd, ABuiltDependencyPackageIsRequiredByAnAction) {
  const std::string tarball = fmt::format(
      "file:{}/js/node-executor/test/fixtures/quorva-sample-dep-1.0.0.tgz",
      std::getenv("QUORVA_SOURCE_DIR"));
  const std::vector<common::functions::NodeDependency> deps{{"quorva-sample-dep", tarball}};
  auto runner = state_->application.runner();
  // Two builds at once, each in a directory of its own, each into an object of its own.
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = run([&]() -> runtime::Future<
                             std::tuple<node_executor::BuildDepsResult, node_executor::BuildDepsResult>> {
    auto both = runner->build_deps(deps) && runner->build_deps(deps);
    co_return co_await std::move(both);
  }());
  for (const node_executor::BuildDepsResult* built : {&a, &b}) {
    if (const auto* js = std::get_if<errors::JsError>(built)) FAIL() << js->message;
  }
  const auto& first = std::get<node_executor::BuiltDependencies>(a);
  const auto& second = std::get<node_executor::BuiltDependencies>(b);
  EXPECT_NE(first.key.as_str(), second.key.as_str());
  EXPECT_GT(first.package_size.zipped_size_bytes, 0u);
  // The archive is in module storage under its key, with the digest the build reported.
  std::optional<storage::ObjectAttributes> stored =
      run(modules_storage_->get_object_attributes(first.key));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size, first.package_size.zipped_size_bytes);

  model::source_packages::ExternalDepsPackageId deps_id = [&] {
    database::Transaction tx = begin();
    auto id = run(model::external_packages::ExternalPackagesModel(tx).put(
        model::external_packages::ExternalDepsPackage{first.key, first.sha256, deps,
                                                      first.package_size}));
    commit(std::move(tx));
    return id;
  }();
  model::modules::AnalyzeResults analysis;
  analysis.emplace(sync_types::ModulePath::from_str("actions/deps.js").canonicalize(),
                   node_actions_module({"hello"}));
  push_app({node_module("actions/deps.js", "deps.js")}, std::move(analysis), deps_id, first.key);
  EXPECT_EQ(action_value(R"({"path": "actions/deps:hello", "args": {"name": "quorva"}})"),
            R"("hello, quorva")");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeActionsEndToEnd,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace node_actions_e2e_test
}  // namespace
}  // namespace quorva::local_backend
