#include "isolate/environment/analyze.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "base/v8_testing/v8_testing.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/convert.h"

namespace quorva::isolate {
namespace {
namespace analyze_test {

using model::modules::AnalyzedFunction;
using sync_types::CanonicalizedModulePath;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVA_ANALYZE_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Modules compiled under their user URLs; imports resolve among the modules compiled so far.
std::map<std::string, v8::Global<v8::Module>>* g_modules = nullptr;

v8::MaybeLocal<v8::Module> resolve(v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
                                   v8::Local<v8::FixedArray>, v8::Local<v8::Module>) {
  std::string name = from_v8<std::string>(context, specifier);
  if (name.starts_with("./")) name = name.substr(2);
  auto it = g_modules->find(name);
  if (it == g_modules->end()) return {};
  return it->second.Get(context->GetIsolate());
}

class AnalyzeTest : public ::testing::Test {
 protected:
  AnalyzeTest()
      : locker_(isolate_.get()),
        isolate_scope_(isolate_.get()),
        handles_(isolate_.get()),
        context_(v8::Context::New(isolate_.get())),
        context_scope_(context_),
        modules_(std::make_shared<AnalyzeModules>()) {
    g_modules = &compiled_;
  }
  ~AnalyzeTest() override {
    compiled_.clear();
    g_modules = nullptr;
  }

  // Compiles, instantiates and evaluates `source` as the module at `path`.
  v8::Local<v8::Module> load(const std::string& path, const std::string& source,
                             std::optional<std::string> source_map = std::nullopt) {
    v8::Isolate* isolate = isolate_.get();
    (*modules_)[CanonicalizedModulePath::from_str(path)] = AnalyzeModule{source, source_map};
    v8::ScriptOrigin origin(isolate, make_str_val(isolate, "quorva:/" + path), 0, 0, false, -1,
                            v8::Local<v8::Value>(), false, false, true);
    v8::ScriptCompiler::Source compiled(make_str_val(isolate, source), origin);
    v8::Local<v8::Module> module =
        v8::ScriptCompiler::CompileModule(isolate, &compiled).ToLocalChecked();
    compiled_[path].Reset(isolate, module);
    EXPECT_TRUE(module->InstantiateModule(context_, resolve).FromMaybe(false)) << path;
    v8::Local<v8::Value> done;
    EXPECT_TRUE(module->Evaluate(context_).ToLocal(&done)) << path;
    isolate->PerformMicrotaskCheckpoint();
    EXPECT_EQ(module->GetStatus(), v8::Module::kEvaluated) << path;
    return module;
  }

  template <typename T>
  std::string js_error(const AnalysisOutcome<T>& r) {
    const auto* e = std::get_if<errors::JsError>(&r);
    return e == nullptr ? "no error" : e->message;
  }

  std::vector<AnalyzedFunction> functions(const std::string& path, const std::string& source,
                                          std::optional<std::string> source_map = std::nullopt) {
    auto r = udf_analyze(context_, load(path, source, std::move(source_map)),
                         CanonicalizedModulePath::from_str(path), maps());
    EXPECT_TRUE(std::holds_alternative<std::vector<AnalyzedFunction>>(r)) << js_error(r);
    return std::get<std::vector<AnalyzedFunction>>(std::move(r));
  }
  std::string udf_error(const std::string& path, const std::string& source) {
    return js_error(
        udf_analyze(context_, load(path, source), CanonicalizedModulePath::from_str(path), maps()));
  }

  AnalyzeSourceMaps& maps() {
    if (!maps_) maps_.emplace(modules_);
    return *maps_;
  }

  v8_testing::TestIsolate isolate_;
  v8::Locker locker_;
  v8::Isolate::Scope isolate_scope_;
  v8::HandleScope handles_;
  v8::Local<v8::Context> context_;
  v8::Context::Scope context_scope_;
  std::shared_ptr<AnalyzeModules> modules_;
  std::optional<AnalyzeSourceMaps> maps_;
  std::map<std::string, v8::Global<v8::Module>> compiled_;
};

std::string describe(const AnalyzedFunction& f) {
  std::string out =
      f.name().as_str() + " " + std::string(common::functions::to_string(f.udf_type()));
  if (f.visibility())
    out += *f.visibility() == model::modules::Visibility::Public ? " public" : " internal";
  if (f.pos()) {
    out += " " + f.pos()->path.as_str() + ":" + std::to_string(f.pos()->start_lineno) + ":" +
           std::to_string(f.pos()->start_col);
  }
  return out;
}

TEST_F(AnalyzeTest, FunctionsWithKindsVisibilityValidatorsAndPositions) {
  log::CapturedLogs logs;
  std::vector<AnalyzedFunction> found =
      functions("functions.js", fixture("functions.js"), fixture("functions.js.map"));
  std::vector<std::string> described;
  for (const auto& f : found) described.push_back(describe(f));
  // Positions are the handlers' own in functions.ts, counted from 0 (zeta's arrow function at
  // line 9, column 68 as an editor shows it); the function object itself (beta) is a handler too.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "zeta Mutation internal functions.js:8:67",
                           "alpha Query public functions.js:21:2",
                           "beta Action functions.js:25:49",
                           "falseQuery Query functions.js:33:53",
                       }));
  const AnalyzedFunction& alpha = found[1];
  EXPECT_EQ(model::modules::json_serialize(alpha.args()),
            R"({"type":"object","value":{"n":{"fieldType":{"type":"number"},"optional":false}}})");
  EXPECT_EQ(model::modules::json_serialize(alpha.returns()), R"({"type":"string"})");
  EXPECT_EQ(model::modules::json_serialize(found[0].returns()), "null");
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "Skipping function export that is not a mutation, query, or action: "
                            "twoKinds => (true, true, false)"));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Skipping function export that is marked both public and internal: "
                            "bothVisibilities"));
}

TEST_F(AnalyzeTest, PositionsNeedTheModulesOwnSourceMap) {
  // Without a source map nothing has a position: namespace order stays.
  std::vector<std::string> names;
  for (const auto& f : functions("nomap.js", fixture("functions.js"))) {
    EXPECT_FALSE(f.pos().has_value());
    names.push_back(f.name().as_str());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "falseQuery", "zeta"}));

  // Re-exported from another module: no position either, though that module has a map.
  load("functions.js", fixture("functions.js"), fixture("functions.js.map"));
  for (const auto& f : functions("reexport.js", "export { alpha, zeta } from './functions.js';")) {
    EXPECT_FALSE(f.pos().has_value()) << f.name().as_str();
  }
  // A map that does not parse counts as none.
  for (const auto& f : functions("badmap.js", fixture("functions.js"), "{not a map")) {
    EXPECT_FALSE(f.pos().has_value());
  }
}

TEST_F(AnalyzeTest, DeveloperErrorsEndTheAnalysis) {
  const std::string q = "isQuery: true, _handler: () => 0";
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"export const f = {" + q + ", exportArgs: () => 1};",
       "Invalid exportArgs return value: m.js:f.exportArgs() didn't return a string."},
      {"export const f = {" + q + ", exportArgs: 1};",
       "m.js:f.exportArgs is not a function or `undefined`."},
      {"export const f = {" + q + ", exportReturns: () => 'nope'};",
       "Invalid JSON returned from m.js:f.exportReturns(): "},
      {"export const f = {" + q + ", exportArgs: () => { throw new Error('boom'); }};",
       "Uncaught Error: boom"},
      // The validators run before the visibility check skips the export.
      {"export const f = {" + q + ", isPublic: 1, isInternal: 1, exportArgs: () => 2};",
       "Invalid exportArgs return value: m.js:f.exportArgs() didn't return a string."},
      {"export const f = {isQuery: true, _handler: 5};", "m.js:f.handler is not a function."},
      {"export const f = {isQuery: true};", "m.js:f is not a function."},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(udf_error("m.js", c.source).starts_with(c.message)) << c.source << "\n"
                                                                    << udf_error("m.js", c.source);
  }
  // An export name that is no function name is refused with its own tag.
  try {
    udf_analyze(
        context_,
        load("n.js", "const f = {isQuery: true, _handler: () => 0}; export { f as 'a b' };"),
        CanonicalizedModulePath::from_str("n.js"), maps());
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    ASSERT_NE(errors::find_metadata(e), nullptr);
    EXPECT_EQ(errors::find_metadata(e)->short_msg.view(), "InvalidFunctionName");
  }
  // Plain values and an empty module give no functions.
  EXPECT_TRUE(functions("empty.js", "export const a = 1; export default 'x';").empty());
}

TEST_F(AnalyzeTest, HttpRoutes) {
  log::CapturedLogs logs;
  auto r = http_analyze(context_, load("http.js", fixture("http.js"), fixture("http.js.map")),
                        CanonicalizedModulePath::from_str("http.js"), maps());
  ASSERT_TRUE(std::holds_alternative<model::modules::AnalyzedHttpRoutes>(r)) << js_error(r);
  const auto& routes = std::get<model::modules::AnalyzedHttpRoutes>(r).routes();
  ASSERT_EQ(routes.size(), 2u);
  // In position order: "/b" is written first.
  EXPECT_EQ(routes[0].route.to_string(), "POST /b");
  EXPECT_EQ(routes[1].route.to_string(), "GET /a");
  ASSERT_TRUE(routes[0].pos && routes[1].pos);
  EXPECT_LT(*routes[0].pos, *routes[1].pos);

  const std::string router = "export default {isRouter: true, getRoutes: () => ";
  const std::string prefix =
      "The `getRoutes()` method of Router did not return the expected type. `getRoutes()` should "
      "be a function returning an array of entries of the form [path: string, method: string, "
      "handler: HttpAction] (";
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"export const x = 1;", "`quorva/http.js` must have a default export of a Router."},
      {"export default null;", "The default export of `quorva/http.js` is not a Router."},
      {"export default {isRouter: 'true', getRoutes() {}};",
       "The default export of `quorva/http.js` is not a Router."},
      {"export default {isRouter: true};", ".getRoutes property on Router not found"},
      {router + "5};", prefix + "return value is not an array)"},
      {router + "[null]};", prefix + "arr[0] is not an object)"},
      {router + "[[1, 'GET', () => 0]]};", prefix + "arr[0][0] is not a string)"},
      {router + "[['/a', 'get', () => 0]]};",
       prefix +
           "'get' is not not a routable method (one of GET, POST, PUT, DELETE, PATCH, OPTIONS))"},
      {router + "[['/a', 'HEAD', () => 0]]};",
       prefix +
           "'HEAD' is not not a routable method (one of GET, POST, PUT, DELETE, PATCH, OPTIONS))"},
      {router + "[['/a', 'GET', 3]]};", prefix + "arr[0][2] not an HttpAction)"},
      {router + "[['/a', 'GET', {_handler: 1}]]};", "arr[0][2].handler is not a function"},
      {router + "[['/a', 'GET', {}]]};", "arr[0][2] is not an HttpAction"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "r" + std::to_string(n++) + ".js";
    EXPECT_EQ(js_error(http_analyze(context_, load(path, c.source),
                                    CanonicalizedModulePath::from_str(path), maps())),
              c.message)
        << c.source;
  }
  // Handlers without a position are still routes, logged.
  auto plain = http_analyze(context_, load("r.js", router + "[['/z', 'PUT', () => 0]]};"),
                            CanonicalizedModulePath::from_str("r.js"), maps());
  ASSERT_TRUE(std::holds_alternative<model::modules::AnalyzedHttpRoutes>(plain));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Failed to resolve r.js:/z"));
}

TEST_F(AnalyzeTest, Crons) {
  const std::string crons =
      "export default {isCrons: true, export() { return JSON.stringify(this.specs); }, specs: ";
  auto r = cron_analyze(
      context_,
      load(
          "crons.js",
          crons +
              R"({"daily report": {"name": "jobs:report", "args": [], "schedule": {"type": "daily", "hourUTC": 9}},
                                      "tick": {"name": "jobs", "args": [{"n": 1}], "schedule": {"type": "interval", "minutes": 5}}}};)"));
  using Crons = std::map<model::cron_jobs::CronIdentifier, model::cron_jobs::CronSpec>;
  ASSERT_TRUE(std::holds_alternative<Crons>(r)) << js_error(r);
  const Crons& found = std::get<Crons>(r);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.begin()->first.as_str(), "daily report");
  EXPECT_EQ(found.begin()->second.cron_schedule,
            (model::cron_jobs::CronSchedule(model::cron_jobs::CronDaily{9, {}})));
  EXPECT_EQ(found.rbegin()->second.udf_path.to_string(), "jobs.js:default");

  struct Case {
    std::string source;
    std::string message;
  };
  const Case js_errors[] = {
      {"export const x = 1;", "`quorva/crons.js` must have a default export of a Crons object."},
      {"export default null;", "The default export of `quorva/crons.js` is not a Crons object."},
      {"export default {isCrons: 'true', export() {}};",
       "The default export of `quorva/crons.js` is not a Crons object."},
      {"export default {isCrons: true, export: 1};", ".export property on Crons object not found"},
  };
  int n = 0;
  for (const Case& c : js_errors) {
    EXPECT_EQ(js_error(cron_analyze(context_, load("c" + std::to_string(n++) + ".js", c.source))),
              c.message)
        << c.source;
  }
  // The identifier is judged before its spec.
  try {
    cron_analyze(context_, load("c9.js", crons + R"({"tab\there": {"name": 1}}};)"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    ASSERT_NE(errors::find_metadata(e), nullptr);
    EXPECT_EQ(errors::find_metadata(e)->short_msg.view(), "InvalidCron");
    EXPECT_TRUE(std::string(e.what()).starts_with("CronIdentifier tab\there has invalid character"))
        << e.what();
  }
  try {
    cron_analyze(
        context_,
        load(
            "c10.js",
            crons +
                R"({"ok": {"name": "a:b", "args": [], "schedule": {"type": "hourly", "minuteUTC": 99}}}};)"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::find_metadata(e)->short_msg.view(), "InvalidCron");
    EXPECT_TRUE(std::string(e.what()).starts_with("minuteUTC must be 0-59 in {")) << e.what();
  }
}

TEST_F(AnalyzeTest, SourceIndexReuseContextAndConsoleLines) {
  auto map = [](const std::string& json) { return sourcemap::SourceMap::parse(json); };
  const std::string mappings = R"("names": [], "mappings": "")";
  sourcemap::SourceMap with_content = map(
      R"({"version": 3, "sources": ["../src/functions.ts", "other.ts"], "sourcesContent": ["x", null], )" +
      mappings + "}");
  EXPECT_EQ(source_index(&with_content, "quorva:/functions.js"), 0u);
  sourcemap::SourceMap second = map(
      R"({"version": 3, "sources": ["lib.ts", "functions.ts"], "sourcesContent": ["x", "y"], )" +
      mappings + "}");
  EXPECT_EQ(source_index(&second, "quorva:/functions.js"), 1u);
  sourcemap::SourceMap without_content =
      map(R"({"version": 3, "sources": ["functions.ts"], )" + mappings + "}");
  EXPECT_EQ(source_index(&without_content, "quorva:/functions.js"), std::nullopt);
  EXPECT_EQ(source_index(&with_content, "quorva:/other_name.js"), std::nullopt);
  EXPECT_EQ(source_index(nullptr, "quorva:/functions.js"), std::nullopt);

  EXPECT_TRUE(
      reuse_context(context_, load("a.js", "export const experimental_reuseContext = true;")));
  EXPECT_FALSE(
      reuse_context(context_, load("b.js", "export const experimental_reuseContext = 0;")));
  EXPECT_FALSE(reuse_context(context_, load("c.js", "export const x = 1;")));

  errors::JsError e("Failed to analyze m.js: Uncaught Error: x");
  append_console_lines(e, {});
  EXPECT_EQ(e.message, "Failed to analyze m.js: Uncaught Error: x");
  append_console_lines(e, {"one", "two"});
  EXPECT_EQ(e.message, "Failed to analyze m.js: Uncaught Error: x\n\none\ntwo");
}

}  // namespace analyze_test
}  // namespace
}  // namespace quorva::isolate
