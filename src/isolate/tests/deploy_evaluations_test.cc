#include "isolate/environment/deploy_evaluations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/environment/analyze.h"
#include "isolate/isolate.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"
#include "model/config/udf_config.h"

namespace quorva::isolate {
namespace {
namespace deploy_evaluations_test {

// A pool isolate of its own and the pieces a worker hands an evaluation.
class EvaluationTest : public ::testing::Test {
 protected:
  EvaluationTest()
      : v8_ready_((initialize_v8(), true)),
        isolate_(Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make())),
        limiter_(ConcurrencyLimiter::unlimited(rt_)) {}

  RunContext ctx() { return RunContext{rt_, *isolate_, cache_, clean_, make_client_id("app")}; }
  ConcurrencyPermit permit() { return *limiter_.try_acquire(make_client_id("app"), false); }

  // "tag: message" of the failure (the JsError's message for developer errors), or "ok".
  template <typename F>
  std::string failure(F&& f) {
    try {
      f();
      return "ok";
    } catch (const errors::Error& e) {
      if (const auto* js = e.find<errors::JsError>()) return "js: " + js->message;
      const errors::ErrorMetadata* md = errors::find_metadata(e);
      if (md == nullptr) return std::string("internal: ") + e.what();
      return std::string(md->short_msg.view()) + ": " + std::string(md->msg.view());
    }
  }

  common::schemas::DatabaseSchema schema(const std::string& bundle, uint8_t seed = 1) {
    EvaluateSchemaInputs inputs;
    inputs.bundle = bundle;
    inputs.rng_seed.fill(seed);
    inputs.unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
    return evaluate_schema_now(ctx(), std::move(inputs), permit());
  }
  common::auth::AuthConfig auth(const std::string& bundle, EnvironmentVariables vars = {}) {
    return evaluate_auth_config_now(
        ctx(), EvaluateAuthConfigInputs{bundle, std::nullopt, std::move(vars)}, permit());
  }
  ComponentArguments initialize(const std::string& bundle, const std::string& name,
                                ComponentArguments args = {}) {
    EvaluateComponentInitializerInputs inputs;
    inputs.evaluated_definitions = std::make_shared<EvaluatedDefinitions>();
    inputs.path = common::components::ComponentDefinitionPath::from_str("widget");
    inputs.definition = DefinitionModule{bundle, std::nullopt};
    inputs.name = name;
    inputs.args = std::move(args);
    return evaluate_component_initializer_now(ctx(), std::move(inputs), permit());
  }

  EvaluatedDefinitions definitions(const std::string& app,
                                   std::map<std::string, std::string> components = {},
                                   std::vector<std::pair<std::string, std::string>> uses = {}) {
    using common::components::ComponentDefinitionPath;
    EvaluateAppDefinitionsInputs inputs;
    inputs.app_definition = DefinitionModule{app, std::nullopt};
    for (auto& [path, source] : components) {
      inputs.component_definitions.emplace(ComponentDefinitionPath::from_str(path),
                                           DefinitionModule{source, std::nullopt});
    }
    for (auto& [from, to] : uses) {
      inputs.dependency_graph.emplace(
          from.empty() ? ComponentDefinitionPath() : ComponentDefinitionPath::from_str(from),
          ComponentDefinitionPath::from_str(to));
    }
    return evaluate_app_definitions_now(ctx(), std::move(inputs), permit());
  }

  // Analyses `path` among `modules` (path, source, optional source map).
  AnalyzeOutcome analyze(
      const std::string& path,
      std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> modules) {
    auto pushed = std::make_shared<AnalyzeModules>();
    for (auto& [p, source, map] : modules) {
      (*pushed)[sync_types::CanonicalizedModulePath::from_str(p)] = AnalyzeModule{source, map};
    }
    model::config::UdfConfig config;
    config.import_phase_rng_seed.fill(3);
    config.import_phase_unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
    AnalyzeInputs inputs{std::make_shared<const Payload>(Payload::of(std::move(config))),
                         sync_types::CanonicalizedModulePath::from_str(path),
                         pushed,
                         {}};
    return analyze_now(ctx(), std::move(inputs), permit());
  }

  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  bool v8_ready_;
  std::unique_ptr<Isolate> isolate_;
  ContextCache cache_;
  bool clean_ = false;
  ConcurrencyLimiter limiter_;
};

// A schema whose `export()` gives `text` (a JS expression).
std::string schema_module(const std::string& text) {
  return "export default { export() { return " + text + "; } };";
}
const char* kEmptySchema = R"('{"tables": [], "schemaValidation": true}')";

TEST_F(EvaluationTest, Schema) {
  EXPECT_EQ(failure([&] { schema(schema_module(kEmptySchema)); }), "ok");
  struct Case {
    std::string bundle;
    std::string expected;
  };
  const std::string invalid = "InvalidSchemaExport: ";
  const Case cases[] = {
      {"export const x = 1;", "MissingSchemaExportError"},
      {"export default null;", "MissingSchemaExportError"},
      {"export default {};", "InvalidSchemaExport"},
      {"export default { export() { throw new Error('no'); } };", "InvalidSchemaExport"},
      {schema_module("5"), "InvalidSchemaExport"},
      {schema_module("'{'"), "InvalidJson"},
      {"throw new Error('at import');", "js: Uncaught Error: at import"},
      {"import './other.js'; export default 1;", "NoImportModuleInSchema"},
      {"Quorva.syscall('1.0/get', '{}'); export default 1;",
       "js: Uncaught Error: Syscall 1.0/get unsupported when evaluating schema"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(failure([&] { schema(c.bundle); }).starts_with(c.expected))
        << c.bundle << " => " << failure([&] { schema(c.bundle); });
  }
}

TEST_F(EvaluationTest, AuthConfig) {
  const std::string provider =
      R"(export default { providers: [{ domain: "https://quorva.example", applicationID: "app" }] };)";
  common::auth::AuthConfig config = auth(provider);
  ASSERT_EQ(config.providers.size(), 1u);

  struct Case {
    std::string bundle;
    std::string expected;
  };
  const Case cases[] = {
      {"export default null;",
       "AuthConfigMissingExportError: auth config file is missing default export."},
      {"export const x = 1;", "AuthConfigMissingExportError"},
      {"export default { providers: [1n] };", "AuthConfigUnserializableError"},
      {R"(export default { providers: [{ type: "OIDC" }] };)",
       "AuthConfigNotMatchingSchemaError: auth config file must include a list of provider "
       "credentials: "
       "Provider at index 0 has unexpected 'type' value 'OIDC'"},
      {"export default { providers: 5 };", "AuthConfigNotMatchingSchemaError"},
      {"Quorva.asyncSyscall('insert', '{}'); export default { providers: [] };",
       "js: Uncaught Error: Database unsupported while evaluating auth config file"},
  };
  for (const Case& c : cases) {
    const std::string got = failure([&] { auth(c.bundle); });
    EXPECT_TRUE(got.starts_with(c.expected)) << c.bundle << " => " << got;
  }
}

TEST_F(EvaluationTest, ComponentInitializer) {
  const std::string definition = R"(
    export default {
      _onInitCallbacks: {
        widget: (args) => JSON.stringify({ ...JSON.parse(args), added: "x" }),
        thrower: () => { throw new Error("initializer failed"); },
        numeric: () => 5,
      },
    };)";
  ComponentArguments args;
  args.emplace(sync_types::Identifier::from_str("b"),
               common::components::Resource(value::QuorvaValue::float64(2)));
  args.emplace(sync_types::Identifier::from_str("a"),
               common::components::Resource(value::QuorvaValue::string("one")));
  ComponentArguments out = initialize(definition, "widget", std::move(args));
  std::vector<std::string> names;
  for (const auto& [name, resource] : out) names.push_back(name.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "added", "b"}));
  ASSERT_NE(out.begin()->second.value(), nullptr);
  EXPECT_EQ(value::json_serialize(*out.begin()->second.value()), "\"one\"");

  // A throwing initializer is the developer's error, not an internal one.
  EXPECT_EQ(failure([&] {
              initialize(definition, "thrower");
            }).rfind("js: Uncaught Error: initializer failed", 0),
            0u)
      << failure([&] { initialize(definition, "thrower"); });
  EXPECT_EQ(failure([&] { initialize(definition, "numeric"); }),
            "InvalidDefinition: Callback returned non-string value");
  EXPECT_EQ(failure([&] { initialize(definition, "other"); }),
            "InvalidDefinition: Callback is not a function");
  EXPECT_EQ(failure([&] { initialize("export const x = 1;", "widget"); }),
            "InvalidDefinition: Definition file is missing a default export");
  EXPECT_EQ(failure([&] { initialize("export default 3;", "widget"); }),
            "InvalidDefinition: Default export is not an object");
  EXPECT_EQ(failure([&] { initialize("export default {};", "widget"); }),
            "InvalidDefinition: _onInitCallbacks is not an object");
  EXPECT_TRUE(failure([&] {
                initialize("export default {_onInitCallbacks: {widget: () => '[1]'}};", "widget");
              }).starts_with("internal: Value must be an Object"))
      << failure([&] {
           initialize("export default {_onInitCallbacks: {widget: () => '[1]'}};", "widget");
         });
}

// Definitions whose `export()` gives the metadata of an app or of the component `name`.
std::string app_definition() {
  return "export default { export: () => ({ definitionType: { type: 'app' }, childComponents: [], "
         "exports: { type: 'branch', branch: [] } }) };";
}
std::string component_definition(const std::string& name) {
  return "export default { export: () => ({ definitionType: { type: 'childComponent', name: '" +
         name + "', args: [] }, childComponents: [], exports: { type: 'branch', branch: [] } }) };";
}

TEST_F(EvaluationTest, AppDefinitions) {
  EvaluatedDefinitions only_app = definitions(app_definition());
  ASSERT_EQ(only_app.size(), 1u);
  EXPECT_EQ(only_app.begin()->first.path(), "");

  // The app uses a, a uses b: all three, each after what it uses (its import of the used
  // definition, "_componentDeps/" and the path in URL-safe base64, resolves only then).
  EvaluatedDefinitions all =
      definitions("import './_componentDeps/YQ'; " + app_definition(),
                  {{"a", "import './_componentDeps/Yg'; " + component_definition("a")},
                   {"b", component_definition("b")}},
                  {{"", "a"}, {"a", "b"}});
  std::vector<std::string> paths;
  for (const auto& [path, metadata] : all) paths.push_back(path.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "b"}));
  // Without the edge, a is not evaluated before the app, whose import then fails.
  EXPECT_NE(failure([&] {
              definitions("import './_componentDeps/YQ'; " + app_definition(),
                          {{"a", component_definition("a")}});
            }),
            "ok");

  EXPECT_EQ(failure([&] {
              definitions(app_definition(),
                          {{"a", component_definition("a")}, {"b", component_definition("b")}},
                          {{"", "a"}, {"a", "b"}, {"b", "a"}});
            }),
            "CyclicImport: Found cyclic definition dependency");
  EXPECT_EQ(failure([&] {
              definitions(app_definition(), {}, {{"", "missing"}});
            }),
            "internal: Component definition not found");

  const std::string app_prefix =
      "InvalidDefinition: The default export of `quorva.config.ts` in your app has an invalid "
      "value (";
  struct Case {
    std::string source;
    std::string reason;
  };
  const Case cases[] = {
      {"export const x = 1;", "missing default export"},
      {"export default 5;", "the default export is not an object"},
      {"export const x = 1; export default {};", "`quorva.config.ts` has more than one export"},
      {"export default {};",
       "missing `export` property on the default export of `quorva.config.ts`"},
      {"export default { export: 1 };",
       "`app.export` (where `app` is the default export of `quorva.config.ts`) is not a function"},
      {"export default { export: () => 'x' };",
       "`app.export()` (where `app` is the default export of `quorva.config.ts`) doesn\u2019t "
       "return an object"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(failure([&] { definitions(c.source); }).starts_with(app_prefix + c.reason))
        << c.source << " => " << failure([&] { definitions(c.source); });
  }
  // A component's errors name the component.
  EXPECT_TRUE(
      failure([&] {
        definitions(app_definition(), {{"widget", "export default 5;"}}, {{"", "widget"}});
      })
          .starts_with(
              "InvalidDefinition: The default export of `quorva.config.ts` in component `widget`"));
  EXPECT_TRUE(
      failure([&] { definitions("export default { export: () => ({ childComponents: 3 }) };"); })
          .starts_with(
              "InvalidDefinition: Failed to deserialize {\"childComponents\":3,\"path\":\"\"}: "))
      << failure(
             [&] { definitions("export default { export: () => ({ childComponents: 3 }) };"); });
  // Syscalls are refused in definitions.
  EXPECT_TRUE(
      failure([&] { definitions("Quorva.syscall('1.0/get', '{}'); " + app_definition()); })
          .starts_with(
              "js: Uncaught Error: Syscall 1.0/get unsupported when evaluating app definition"));
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVA_ANALYZE_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(EvaluationTest, AnalysisRun) {
  const auto functions = std::make_tuple(std::string("functions.js"), fixture("functions.js"),
                                         std::optional<std::string>(fixture("functions.js.map")));
  AnalyzeOutcome outcome = analyze("functions.js", {functions});
  ASSERT_TRUE(std::holds_alternative<Payload>(outcome))
      << std::get<errors::JsError>(outcome).message;
  auto module = std::get<Payload>(std::move(outcome)).take<model::modules::AnalyzedModule>();
  std::vector<std::string> names;
  for (const auto& f : module.functions.get()) names.push_back(f.name().as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "beta", "falseQuery"}));
  EXPECT_FALSE(module.http_routes.has_value());
  EXPECT_FALSE(module.cron_specs.has_value());
  EXPECT_EQ(module.source_index, 0u);  // functions.ts, whose text the map holds
  EXPECT_FALSE(module.reuse_context);
  EXPECT_TRUE(clean_);

  // Only the router module gets routes; only the crons module crons.
  const auto router = std::make_tuple(std::string("http.js"), fixture("http.js"),
                                      std::optional<std::string>(fixture("http.js.map")));
  auto routed =
      std::get<Payload>(analyze("http.js", {router})).take<model::modules::AnalyzedModule>();
  ASSERT_TRUE(routed.http_routes.has_value());
  EXPECT_EQ(routed.http_routes->size(), 2u);
  auto not_router =
      std::get<Payload>(analyze("other.js", {std::make_tuple(std::string("other.js"),
                                                             fixture("http.js"), std::nullopt)}))
          .take<model::modules::AnalyzedModule>();
  EXPECT_FALSE(not_router.http_routes.has_value());
  const std::string crons =
      "export default { isCrons: true, export: () => JSON.stringify({ tick: { name: 'jobs:tick', "
      "args: [], schedule: { type: 'interval', seconds: 30 } } }) }; export const "
      "experimental_reuseContext = 1;";
  auto cronned =
      std::get<Payload>(
          analyze("crons.js", {std::make_tuple(std::string("crons.js"), crons, std::nullopt)}))
          .take<model::modules::AnalyzedModule>();
  ASSERT_TRUE(cronned.cron_specs.has_value());
  EXPECT_EQ(cronned.cron_specs->get().size(), 1u);
  EXPECT_TRUE(cronned.reuse_context);

  // Developer errors: an exception while evaluating, an import that is not pushed.
  auto js_error =
      [&](const std::string& path,
          std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> modules) {
        AnalyzeOutcome o = analyze(path, std::move(modules));
        return std::holds_alternative<errors::JsError>(o) ? std::get<errors::JsError>(o).message
                                                          : std::string("no error");
      };
  EXPECT_TRUE(js_error("m.js", {std::make_tuple(std::string("m.js"),
                                                std::string("throw new Error('at import');"),
                                                std::nullopt)})
                  .starts_with("Failed to analyze m.js: Uncaught Error: at import"));
  const std::string missing = js_error(
      "m.js",
      {std::make_tuple(std::string("m.js"), std::string("import './absent.js';"), std::nullopt)});
  EXPECT_EQ(missing.find("Failed to analyze"), std::string::npos) << missing;
  EXPECT_NE(missing.find("absent.js"), std::string::npos) << missing;
  EXPECT_TRUE(
      js_error("m.js",
               {std::make_tuple(
                   std::string("m.js"),
                   std::string("export const f = { isQuery: true, exportArgs: 1, _handler() {} };"),
                   std::nullopt)})
          .starts_with("m.js:f.exportArgs is not a function"));
  // A dependency module is never analysed.
  EXPECT_EQ(failure([&] { analyze("_deps/x.js", {}); }),
            "internal: Condition failed: `!to_analyze.is_deps()`");
}

// The request ops at deploy time: each environment refuses the request, but only once the op's
// own preparation has passed; where streams cannot be made, that refusal comes first.
TEST_F(EvaluationTest, RequestOpsAreRefusedAtDeployTime) {
  // Runs `calls` (one per line) at import and throws what each gave.
  const auto probe = [](const std::string& calls) {
    return R"(
      const attempt = (f) => { try { f(); return 'ok'; } catch (e) { return e.message; } };
      // A fresh record per call, with its abort stream, as the runtime's fetch makes it.
      const rec = () => ({ url: 'https://quorva.example/', method: 'GET', headerPairs: [],
                           streamId: null, signal: Quorva.op('stream/create') });
      const out = [];
      )" + calls +
           R"(
      throw new Error(out.join(' | '));)";
  };
  const std::string schema_calls = R"(
      const id = Quorva.op('stream/create');
      out.push(attempt(() => Quorva.asyncOp('form/parseMultiPart', 'multipart/form-data', id)));
      out.push(attempt(() => Quorva.asyncOp('storage/store', null, '', null, null)));
      out.push(attempt(() => Quorva.asyncOp('storage/get', 'a')));
      out.push(attempt(() => Quorva.asyncOp('fetch', rec())));
      out.push(attempt(() => Quorva.asyncOp('sleep', 'setTimeout', 5)));)";
  EXPECT_EQ(failure([&] { schema(probe(schema_calls)); }),
            "js: Uncaught Error: formData() unsupported while evaluating schema | storage.store() "
            "unsupported while evaluating schema | storage.get() unsupported while evaluating "
            "schema | fetch() unsupported while evaluating schema | setTimeout unsupported while "
            "evaluating schema");

  const std::string no_streams = R"(
      out.push(attempt(() => Quorva.op('stream/create')));
      out.push(attempt(() => Quorva.asyncOp('fetch', rec())));
      out.push(attempt(() => Quorva.asyncOp('storage/get', 'a')));
      out.push(attempt(() => Quorva.asyncOp('storage/store', null, null, null, null)));)";
  EXPECT_EQ(failure([&] { auth(probe(no_streams)); }),
            "js: Uncaught Error: Math.random unsupported when evaluating auth config file | "
            "Math.random unsupported when evaluating auth config file | Math.random unsupported "
            "when evaluating auth config file | storage.store() unsupported while evaluating auth "
            "config file");
  EXPECT_EQ(failure([&] { definitions(probe(no_streams)); }),
            "js: Uncaught Error: Math.random unsupported when evaluating app definition | "
            "Math.random unsupported when evaluating app definition | Math.random unsupported "
            "when evaluating app definition | storage.store() unsupported while evaluating app "
            "definition");

  const std::string analysis_calls = R"(
      const body = Quorva.op('stream/create');
      out.push(attempt(() => Quorva.asyncOp('fetch', { ...rec(), streamId: body })));
      out.push(attempt(() => Quorva.asyncOp('storage/get', 'a')));)";
  AnalyzeOutcome analyzed =
      analyze("m.js", {std::make_tuple(std::string("m.js"), probe(analysis_calls), std::nullopt)});
  ASSERT_TRUE(std::holds_alternative<errors::JsError>(analyzed));
  EXPECT_EQ(std::get<errors::JsError>(analyzed).message.substr(0, 124),
            "Failed to analyze m.js: Uncaught Error: fetch() unsupported at import time | "
            "storage.get() unsupported at import time");

  // A refused request keeps the body reader it registered: the body cannot be read again.
  const std::string read_again = R"(
      const id = Quorva.op('stream/create');
      out.push(attempt(() => Quorva.asyncOp('form/parseMultiPart', 'multipart/form-data', id)));
      Quorva.asyncOp('stream/readPart', id);)";
  const std::string again = failure([&] { schema(probe(read_again)); });
  EXPECT_NE(again.find("cannot read from the same stream twice"), std::string::npos) << again;
}

}  // namespace deploy_evaluations_test
}  // namespace
}  // namespace quorva::isolate
