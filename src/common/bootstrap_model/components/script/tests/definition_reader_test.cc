// Component definitions read from script values in an in-process V8 isolate.
#include "common/bootstrap_model/components/script/definition_reader.h"

#include <gtest/gtest.h>
#include "base/v8_testing/v8_testing.h"
#include <v8.h>

#include <memory>

#include "common/bootstrap_model/components/definition/json_form.h"
#include "errors/error_metadata.h"
#include "errors/testing.h"

namespace quorva::common::components {
namespace {
namespace definition_reader_test {


class ScriptReaderTest : public ::testing::Test {
 protected:
  ScriptReaderTest() : isolate_(holder_.get()) {}

  // Runs `f(context, value)` with the value of the expression `source`.
  template <typename F>
  void with_value(const std::string& source, F&& f) {
    v8::Isolate::Scope isolate_scope(isolate_);
    v8::HandleScope handle_scope(isolate_);
    v8::Local<v8::Context> context = v8::Context::New(isolate_);
    v8::Context::Scope context_scope(context);
    v8::Local<v8::String> code =
        v8::String::NewFromUtf8(isolate_, ("(" + source + ")").c_str()).ToLocalChecked();
    v8::Local<v8::Value> value =
        v8::Script::Compile(context, code).ToLocalChecked()->Run(context).ToLocalChecked();
    f(context, value);
  }

  // "" when the definition reads, else the reading error's text.
  std::string read_error(const std::string& source) {
    std::string out;
    with_value(source, [&](v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
      out = errors::testing::catch_error([&] {
              (void)read_definition_from_script(context, v);
            }).message;
    });
    return out;
  }

  v8_testing::TestIsolate holder_;
  v8::Isolate* isolate_;
};

const std::string kExports = R"({type: "branch", branch: []})";
std::string def(const std::string& members) {
  return "{path: '', definitionType: {type: 'app'}, childComponents: [], exports: " + kExports +
         (members.empty() ? "" : ", " + members) + "}";
}
std::string def_type(const std::string& type) {
  return "{path: '', definitionType: " + type + ", childComponents: [], exports: " + kExports + "}";
}
std::string def_exports(const std::string& exports) {
  return "{path: '', definitionType: {type: 'app'}, childComponents: [], exports: " + exports + "}";
}
std::string def_child(const std::string& child) { return def("childComponents: [" + child + "]"); }
std::string def_env_var(const std::string& pair) { return def("envVars: [" + pair + "]"); }

TEST_F(ScriptReaderTest, ErrorWording) {
  const std::string kEnum = "internally tagged enum SerializedComponentDefinitionType";
  const std::string kKind = "script value error: ";
  const std::string kValidator = "{type: 'value', value: '{}'}";
  const std::vector<std::pair<std::string, std::string>> cases{
      {def(""), ""},
      {def("httpPrefix: undefined"), ""},
      {def("httpPrefix: null"), ""},
      {def("httpPrefix: 5"), kKind + "invalid type; expected: string, got: Number"},
      {def("httpPrefix: new String('/p/')"), ""},
      {"{path: '', definitionType: {type: 'app'}, childComponents: null}",
       kKind + "invalid type; expected: array, got: null"},
      {"{path: '', definitionType: {type: 'app'}, exports: " + kExports + "}",
       "missing field `childComponents`"},
      {"5", kKind + "invalid type; expected: object, got: Number"},
      {def_type("'app'"), "invalid type: string \"app\", expected " + kEnum},
      {def_type("null"), "invalid type: unit value, expected " + kEnum},
      {def_type("true"), "invalid type: boolean `true`, expected " + kEnum},
      {def_type("1.5"), "invalid type: floating point `1.5`, expected " + kEnum},
      {def_type("new Uint8Array(2)"), "invalid type: byte array, expected " + kEnum},
      {def_type("{type: 'app', extra: 1}"), ""},
      {def_type("['app']"), ""},
      {def_type("{type: 'App'}"), "unknown variant `App`, expected `app` or `childComponent`"},
      {def_type("{type: 1}"), kKind + "invalid type; expected: string, got: Number"},
      {def_type("{type: new String('app')}"), ""},
      {def_type("[]"), "missing field `type`"},
      {def_type("Object.create({type: 'app'})"), "missing field `type`"},
      {def_type("1n"), kKind + "unsupported type"},
      {def_type("new Map([['type', 'childComponent'], ['name', 'c'], ['args', []]])"), ""},
      {def_type("new Map([['type', 'childComponent'], [5, 'c'], ['name', 'c'], ['args', []]])"),
       "invalid type: integer `5`, expected field identifier"},
      {def_type("{type: 'app', x: undefined}"), ""},
      {def_type("{type: 'childComponent', name: 5, args: null}"),
       "invalid type: integer `5`, expected a string"},
      {def_type("{type: 'childComponent', args: null, name: 5}"),
       "invalid type: unit value, expected a sequence"},
      {def_type("{type: 'childComponent', name: new String('c'), args: []}"),
       "invalid type: map, expected a string"},
      {def_type("{type: 'childComponent', name: 'c', args: [['a', {type: 0, value: '{}'}]]}"),
       "invalid type: integer `0`, expected variant identifier"},
      {def_type("{type: 'childComponent', name: 'c', args: [['a', ['value', undefined]]]}"),
       "invalid type: unit value, expected a string"},
      {def_env_var("['A', " + kValidator + "]"), ""},
      {def_env_var("['A']"), kKind + "length mismatch, got: 1, expected: 2"},
      {def_env_var("['A', " + kValidator + ", 3]"), kKind + "length mismatch, got: 3, expected: 2"},
      {def_env_var("{0: 'A', 1: " + kValidator + "}"), ""},
      {def_env_var("{1: " + kValidator + "}"),
       kKind + "invalid type; expected: string, got: undefined"},
      {def_env_var("'x'"), kKind + "invalid type; expected: object, got: string"},
      {def_child("{name: 'a', path: 'b'}"), ""},
      {def_child("{name: 'a', path: 'b', env: null}"),
       kKind + "invalid type; expected: array, got: null"},
      {def_child("{name: 'a', path: 'b', args: null}"), ""},
      {def_child("{path: 'b'}"), "missing field `name`"},
      {def_child("[]"), "missing field `name`"},
      {def_child("'a'"), kKind + "invalid type; expected: object, got: string"},
      {def_child("{name: 'a', path: 'b', args: [['x', {type: 'value', value: 5}]]}"),
       "invalid type: integer `5`, expected a string"},
      {def_child("{name: 'a', path: 'b', args: [['x', {type: 'value', value: 1.5}]]}"),
       "invalid type: floating point `1.5`, expected a string"},
      {def_child("{name: 'a', path: 'b', args: [['x', {type: 'value', value: 2n}]]}"),
       kKind + "unsupported type"},
      {def_child("{name: 'a', path: 'b', args: [['x', {type: 'value', value: -7}]]}"),
       "invalid type: integer `-7`, expected a string"},
      {def_child("{name: 'a', path: 'b', args: [['x', {type: 'value', value: 4294967296}]]}"),
       "invalid type: floating point `4294967296.0`, expected a string"},
      {def_exports("{type: 'branch', branch: [['a', {type: 1, leaf: 'x'}]]}"),
       "invalid type: integer `1`, expected variant identifier"},
      {def_exports("{type: 1, branch: []}"), kKind + "invalid type; expected: string, got: Number"},
      {def_exports("{type: 'branch', branch: [['a', {type: 'leaf', leaf: Symbol()}]]}"),
       kKind + "unsupported type: symbol"},
      {def("httpMounts: new Map([['/api/', '_reference/childComponent/c']])"), ""},
      {def("httpMounts: 5"), kKind + "invalid type; expected: object, got: Number"},
      {def("httpMounts: {'/a/': 1}"), kKind + "invalid type; expected: string, got: Number"},
      {"{get path() { throw new Error('boom'); }}", kKind + "reading the value threw: Error: boom"},
      {def_type("new Proxy({}, {ownKeys() { throw new TypeError('trap'); }})"),
       kKind + "reading the value threw: TypeError: trap"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(read_error(source), expected) << source;
}

TEST_F(ScriptReaderTest, FieldsAndPresence) {
  with_value(
      "Object.assign(Object.create({exports: " + kExports +
          "}), {path: 'x', definitionType: ['app'], "
          "childComponents: [{name: 'a', path: 'p'}], httpMounts: {'/a/': 'r', '/b/': undefined}, "
          "envVars: null})",
      [&](v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
        auto d = read_definition_from_script(context, v);
        EXPECT_EQ(d.path, "x");
        EXPECT_TRUE(std::holds_alternative<SerializedComponentExport::Branch>(d.exports.v));
        EXPECT_EQ(d.http_mounts, (std::map<std::string, std::string>{{"/a/", "r"}}));
        EXPECT_EQ(d.env_vars, std::nullopt);
        EXPECT_TRUE(d.child_components.at(0).env.empty());
        EXPECT_EQ(d.child_components.at(0).args, std::nullopt);
      });
}

TEST_F(ScriptReaderTest, SameRecordAsJson) {
  std::string source =
      "{path: 'c', definitionType: {type: 'childComponent', name: 'c', args: [['n', ['value', "
      "'{}']]]},"
      " childComponents: [{name: 'i', path: 'p', args: [], env: [['K', {type: 'envVar', name: "
      "'P'}],"
      " ['L', ['value', 'v']]]}], httpMounts: {'/x/': 'r'}, httpPrefix: '/c/',"
      " exports: {type: 'branch', branch: [['f', ['leaf', 'l']], ['g', {leaf: 'm', type: "
      "'leaf'}]]},"
      " envVars: [['E', {type: 'value', value: '{}', optional: false}]]}";
  with_value(source, [&](v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
    auto from_script = read_definition_from_script(context, v);
    v8::Local<v8::String> json = v8::JSON::Stringify(context, v).ToLocalChecked();
    v8::String::Utf8Value text(isolate_, json);
    EXPECT_TRUE(definition_from_json_text(*text) == from_script);
    EXPECT_TRUE(definition_from_json_text(to_json_text(from_script)) == from_script);
  });
}

TEST_F(ScriptReaderTest, CyclesDepthAndEvaluatorErrors) {
  // A tree that contains itself, and one nested far too deep: a reading error, not a crash.
  std::string cycle =
      "(() => { const a = {type: 'branch', branch: []}; a.branch.push(['x', a]); return " +
      def_exports("a") + "; })()";
  EXPECT_EQ(read_error(cycle),
            "script value error: value nested too deeply (more than 128 levels)");
  std::string deep = "(() => { let v = 1; for (let i = 0; i < 100000; i++) v = [v]; return " +
                     def_type("{type: 'app', deep: v}") + "; })()";
  EXPECT_EQ(read_error(deep), "script value error: value nested too deeply (more than 128 levels)");

  auto evaluate = [&](const std::string& source) {
    errors::testing::Caught c;
    with_value(source, [&](v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
      c = errors::testing::catch_error([&] {
        auto d = definition_from_export(context, v.As<v8::Object>(),
                                        ComponentDefinitionPath::from_str("lib/x"));
        EXPECT_EQ(d.path.path(), "lib/x");
      });
    });
    return c;
  };
  EXPECT_FALSE(evaluate(def("path: 'ignored'")).thrown);
  auto bigint =
      evaluate(def_child("{name: 'a', path: 'b', args: [['x', {type: 'value', value: 1n}]]}"));
  EXPECT_EQ(bigint.tag, std::optional<std::string>("InvalidDefinition"));
  EXPECT_TRUE(bigint.bad_request);
  EXPECT_EQ(bigint.message,
            "Failed to deserialize <unknown>: script value error: unsupported type");
  auto missing = evaluate("{definitionType: {type: 'app'}, childComponents: []}");
  EXPECT_EQ(missing.message,
            "Failed to deserialize {\"definitionType\":{\"type\":\"app\"},\"childComponents\":[],"
            "\"path\":\"lib/x\"}: missing field `exports`");
  auto leaf = evaluate(def_exports("{type: 'leaf', leaf: '_reference/function/a.js:f'}"));
  EXPECT_EQ(leaf.tag, std::optional<std::string>("InvalidDefinition"));
  EXPECT_EQ(leaf.message, "Expected branch of exports at the top level");
}

TEST_F(ScriptReaderTest, TypeWords) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"new Map()", "Map"},
      {"new Set()", "Set"},
      {"[]", "array"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"({})", "unknown"},
      {"new Number(1)", "unknown"},
      {"5", "Number"},
      {"true", "Boolean"},
      {"1n", "bigint"},
      {"'s'", "string"},
      {"Symbol()", "symbol"},
      {"() => 1", "function"},
      {"async () => 1", "Async function"},
      {"function* g() {}", "Generator function"},
      {"new Date(0)", "Date"},
      {"/x/", "RegExp"},
      {"new Uint8Array(1)", "Uint8Array"},
      {"new DataView(new ArrayBuffer(1))", "DataView"},
      {"new ArrayBuffer(1)", "ArrayBuffer"},
      {"new Proxy({}, {})", "Proxy"},
      {"Promise.resolve(1)", "Promise"},
  };
  for (const auto& [source, word] : cases) {
    with_value(source, [&](v8::Local<v8::Context>, v8::Local<v8::Value> v) {
      EXPECT_EQ(script_type_word(v), word) << source;
    });
  }
}

}  // namespace definition_reader_test
}  // namespace
}  // namespace quorva::common::components
