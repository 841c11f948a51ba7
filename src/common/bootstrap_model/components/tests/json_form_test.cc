// The JSON form of stored component definitions: compact writing, and reading back with the
// error path of the first failure.
#include "common/bootstrap_model/components/definition/json_form.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "errors/testing.h"

namespace quorva::common::components {
namespace {
namespace json_form_test {

struct Outcome {
  bool ok = false;
  std::string message;  // the JSON reader's message, without position
  std::string path;     // the written path ("." when none was recorded)
  bool data = false;    // content error rather than syntax error
  std::string display;
};

template <typename F>
Outcome run(F&& f) {
  Outcome o;
  try {
    f();
    o.ok = true;
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    if (je == nullptr) {
      ADD_FAILURE() << "not a JSON error: " << e.display();
      return o;
    }
    o.message = je->message();
    o.path = je->path_recorded() ? json::write_path(je->path()) : ".";
    o.data = je->is_data();
    o.display = e.display();
  }
  return o;
}

Outcome read_definition(std::string_view text) {
  return run([&] { (void)definition_from_json_text(text); });
}

const std::string kExports = R"({"type":"branch","branch":[]})";
std::string definition(std::string_view child_components = "[]", std::string_view extra = "") {
  return std::string(R"({"path":"","definitionType":{"type":"app"},"childComponents":)") +
         std::string(child_components) + R"(,"exports":)" + kExports + std::string(extra) + "}";
}

SerializedComponentDefinitionMetadata sample() {
  SerializedComponentDefinitionMetadata d;
  d.path = "components/chat";
  d.definition_type = {SerializedComponentDefinitionType::ChildComponent{
      "chat", {{"limit", {R"({"type":"number"})"}}}}};
  SerializedComponentInstantiation child;
  child.name = "inner";
  child.path = "../inner";
  child.args = ArgumentPairs{{"a", {"5"}}};
  child.env = {{"KEY", {SerializedEnvBinding::EnvVar{"PARENT_KEY"}}},
               {"LIT", {SerializedEnvBinding::Value{"x"}}}};
  SerializedComponentInstantiation bare;
  bare.name = "bare";
  bare.path = "b";
  d.child_components = {child, bare};
  d.http_mounts = std::map<std::string, std::string>{{"/api/", "_reference/childComponent/inner"}};
  d.http_prefix = "/chat/";
  SerializedComponentExport::Branch api;
  api.branch.emplace_back("send", SerializedComponentExport{SerializedComponentExport::Leaf{
                                      "_reference/function/messages.js:send"}});
  SerializedComponentExport::Branch root;
  root.branch.emplace_back("api", SerializedComponentExport{api});
  d.exports = {root};
  d.env_vars = EnvVarValidatorPairs{{"REQUIRED", {R"({"type":"string"})", std::nullopt}},
                                    {"OPT", {R"({"type":"string"})", true}}};
  return d;
}

TEST(ComponentJson, WritesCompactDeclarationOrderAndReadsBack) {
  SerializedComponentDefinitionMetadata d = sample();
  std::string text = to_json_text(d);
  EXPECT_EQ(
      text,
      R"({"path":"components/chat","definitionType":{"type":"childComponent","name":"chat",)"
      R"("args":[["limit",{"type":"value","value":"{\"type\":\"number\"}"}]]},)"
      R"("childComponents":[{"type":"SerializedComponentInstantiation","name":"inner",)"
      R"("path":"../inner","args":[["a",{"type":"value","value":"5"}]],)"
      R"("env":[["KEY",{"type":"envVar","name":"PARENT_KEY"}],["LIT",{"type":"value","value":"x"}]]},)"
      R"({"type":"SerializedComponentInstantiation","name":"bare","path":"b","args":null,"env":[]}],)"
      R"("httpMounts":{"/api/":"_reference/childComponent/inner"},"httpPrefix":"/chat/",)"
      R"("exports":{"type":"branch","branch":[["api",{"type":"branch","branch":[["send",)"
      R"({"type":"leaf","leaf":"_reference/function/messages.js:send"}]]}]]},)"
      R"("envVars":[["REQUIRED",{"type":"value","value":"{\"type\":\"string\"}"}],)"
      R"(["OPT",{"type":"value","value":"{\"type\":\"string\"}","optional":true}]]})");
  EXPECT_TRUE(definition_from_json_text(text) == d);

  SerializedComponentDefinitionMetadata app;
  app.exports = {SerializedComponentExport::Branch{}};
  EXPECT_EQ(to_json_text(app),
            R"({"path":"","definitionType":{"type":"app"},"childComponents":[],"httpMounts":null,)"
            R"("httpPrefix":null,"exports":{"type":"branch","branch":[]},"envVars":null})");
  app.http_mounts.emplace();
  app.env_vars.emplace();
  EXPECT_NE(to_json_text(app).find(R"("httpMounts":{},)"), std::string::npos);
  EXPECT_NE(to_json_text(app).find(R"("envVars":[]})"), std::string::npos);
}

TEST(ComponentJson, EscapesTextAndBindingMapsInNameOrder) {
  SerializedComponentDefinitionMetadata d;
  d.path = "q\"b\\s\nc\x01\x7f/\xc3\xa9";
  d.exports = {SerializedComponentExport::Branch{}};
  std::string text = to_json_text(d);
  EXPECT_NE(text.find(R"("path":"q\"b\\s\nc\u0001)"
                      "\x7f/\xc3\xa9\""),
            std::string::npos)
      << text;
  EXPECT_EQ(definition_from_json_text(text).path, d.path);

  std::string out;
  json::Writer w(out);
  write_env_bindings_json(
      w, {{"B", {SerializedEnvBinding::Value{"1"}}}, {"A", {SerializedEnvBinding::EnvVar{"X"}}}});
  EXPECT_EQ(out, R"({"A":{"type":"envVar","name":"X"},"B":{"type":"value","value":"1"}})");
  std::string empty;
  json::Writer w2(empty);
  write_env_bindings_json(w2, {});
  EXPECT_EQ(empty, "{}");
}

TEST(ComponentJson, ModuleSourceQuotesPathAndNameAsLiterals) {
  SerializedComponentDefinitionMetadata d;
  d.exports = {SerializedComponentExport::Branch{}};
  // A path or name holding a quote or a line break must not end the literal or the line.
  std::string src = definition_module_source(d, "evil\"};alert(1);//", "na\nme");
  EXPECT_EQ(src,
            "export default { export: () => { return " + to_json_text(d) +
                R"( }, componentDefinitionPath: "evil\"};alert(1);//", defaultName: "na\nme"})");
}

TEST(ComponentJson, StructRecordForms) {
  std::string base = R"(["p",{"type":"app"},[],null,null,)" + kExports;
  auto six = definition_from_json_text(base + "]");
  EXPECT_EQ(six.env_vars, std::nullopt);
  EXPECT_EQ(six.path, "p");

  struct Case {
    const char* what;
    std::string text;
    std::string message;
    std::string path;
    bool data;
  };
  const std::vector<Case> cases{
      {"five elements", R"(["p",{"type":"app"},[],null,null])",
       "invalid length 5, expected struct SerializedComponentDefinitionMetadata with 7 elements",
       ".", true},
      {"eight elements", base + ",null,1]", "trailing characters", ".", false},
      {"no path no exports", R"({"definitionType":{"type":"app"},"childComponents":[]})",
       "missing field `path`", ".", true},
      {"no path bad type", R"({"definitionType":5,"childComponents":[]})",
       "invalid type: integer `5`, expected internally tagged enum "
       "SerializedComponentDefinitionType",
       "definitionType", true},
      {"not a struct", "true",
       "invalid type: boolean `true`, expected struct SerializedComponentDefinitionMetadata", ".",
       true},
      {"duplicate member", definition("[]", R"(,"path":"x")"), "duplicate field `path`", ".", true},
      {"instantiation short", definition(R"([["a","b"]])"),
       "invalid length 2, expected struct SerializedComponentInstantiation with 4 elements",
       "childComponents[0]", true},
      {"instantiation env null", definition(R"([{"name":"a","path":"b","env":null}])"),
       "invalid type: null, expected a sequence", "childComponents[0].env", true},
      {"prefix number", definition("[]", R"(,"httpPrefix":3)"),
       "invalid type: integer `3`, expected a string", "httpPrefix", true},
      {"mounts not a map", definition("[]", R"(,"httpMounts":[])"),
       "invalid type: sequence, expected a map", "httpMounts", true},
      {"mount value", definition("[]", R"(,"httpMounts":{"/a.b/":1.5})"),
       "invalid type: floating point `1.5`, expected a string", "httpMounts./a.b/", true},
      {"trailing text", definition() + " x", "trailing characters", ".", false},
      {"malformed", R"({"path":)", "EOF while parsing a value", "path", false},
  };
  for (const Case& c : cases) {
    Outcome o = read_definition(c.text);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.message, c.message) << c.what;
    EXPECT_EQ(o.path, c.path) << c.what;
    EXPECT_EQ(o.data, c.data) << c.what;
  }
  EXPECT_TRUE(read_definition(definition() + " \n\t").ok);
  auto three = definition_from_json_text(definition(R"([["a","b",null]])"));
  EXPECT_TRUE(three.child_components[0].env.empty());
  EXPECT_EQ(three.child_components[0].args, std::nullopt);
  Outcome trailing = read_definition(definition() + "x");
  EXPECT_EQ(trailing.display,
            "trailing characters at line 1 column " + std::to_string(definition().size() + 1));
}

std::string with_type(std::string_view definition_type) {
  return std::string(R"({"path":"","definitionType":)") + std::string(definition_type) +
         R"(,"childComponents":[],"exports":)" + kExports + "}";
}
std::string with_exports(std::string_view exports) {
  return std::string(
             R"({"path":"","definitionType":{"type":"app"},"childComponents":[],"exports":)") +
         std::string(exports) + "}";
}
std::string with_env(std::string_view env) {
  return definition(std::string(R"([{"name":"a","path":"b"},{"name":"c","path":"d","env":)") +
                    std::string(env) + "}]");
}

TEST(ComponentJson, TaggedRecordsAndPairs) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // "" when it reads
    std::string path;
  };
  const std::string kList = "`app` or `childComponent`";
  const std::vector<Case> cases{
      {"capital tag", with_type(R"({"type":"App"})"), "unknown variant `App`, expected " + kList,
       "definitionType.type"},
      {"app array", with_type(R"(["app"])"), "", ""},
      {"app array extra", with_type(R"(["app",1])"),
       "invalid length 1, expected 0 elements in sequence", "definitionType"},
      {"child no args", with_type(R"({"name":"c","type":"childComponent"})"),
       "missing field `args`", "definitionType"},
      {"tag number", with_type(R"({"type":0})"),
       "invalid type: integer `0`, expected variant identifier", "definitionType.type"},
      {"tag in array number", with_type(R"([0])"),
       "invalid type: integer `0`, expected variant identifier", "definitionType[0]"},
      {"no tag", with_type(R"({"name":"c"})"), "missing field `type`", "definitionType"},
      {"two tags", with_type(R"({"type":"app","type":"app"})"), "duplicate field `type`",
       "definitionType"},
      {"validator position tag",
       with_type(R"({"type":"childComponent","name":"c","args":[["a",[0,"{}"]]]})"), "", ""},
      {"validator position 1",
       with_type(R"({"type":"childComponent","name":"c","args":[["a",[1,"{}"]]]})"),
       "invalid value: integer `1`, expected variant index 0 <= i < 1", "definitionType"},
      {"root export tag 1", with_exports(R"({"type":1,"branch":[]})"),
       "invalid type: integer `1`, expected variant identifier", "exports.type"},
      {"nested export tag 1",
       with_exports(R"({"type":"branch","branch":[["a",{"type":1,"leaf":"x"}]]})"), "", ""},
      {"nested export tag 2",
       with_exports(R"({"type":"branch","branch":[["a",{"type":2,"leaf":"x"}]]})"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2", "exports"},
      {"nested export tag -1", with_exports(R"({"type":"branch","branch":[["a",{"type":-1}]]})"),
       "invalid type: integer `-1`, expected variant identifier", "exports"},
      {"nested null leaf",
       with_exports(R"({"type":"branch","branch":[["a",{"type":"leaf","leaf":null}]]})"),
       "invalid type: null, expected a string", "exports"},
      {"pair one element",
       with_env(
           R"([["A",{"type":"value","value":"1"}],["B",["value","2"]],["C",["envVar","X"]],["D"]])"),
       "invalid length 1, expected a tuple of size 2", "childComponents[1].env[3]"},
      {"pair three elements", with_env(R"([["A",{"type":"value","value":"1"},3]])"),
       "trailing characters", "childComponents[1].env[0]"},
      {"pair name number", with_env(R"([[7,{"type":"value","value":"1"}]])"),
       "invalid type: integer `7`, expected a string", "childComponents[1].env[0][0]"},
      {"pair not array", with_env(R"([{"a":1}])"), "invalid type: map, expected a tuple of size 2",
       "childComponents[1].env[0]"},
      {"binding value twice", with_env(R"([["A",{"type":"value","value":"1","value":"2"}]])"),
       "duplicate field `value`", "childComponents[1].env[0][1]"},
      {"binding string", with_env(R"([["A","x"]])"),
       "invalid type: string \"x\", expected internally tagged enum SerializedEnvBinding",
       "childComponents[1].env[0][1]"},
      {"unreadable member name", with_type(R"({"type":"app","\q":1})"), "invalid escape",
       "definitionType.?"},
      {"dotted member name", definition("[]", R"(,"a.b":{"x":1,})"), "trailing comma", "a.b"},
  };
  for (const Case& c : cases) {
    Outcome o = read_definition(c.text);
    EXPECT_EQ(o.ok, c.message.empty()) << c.what << ": " << o.display;
    EXPECT_EQ(o.message, c.message) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(o.path, c.path) << c.what;
    }
  }
  auto leaf = definition_from_json_text(
      with_exports(R"({"type":"branch","branch":[["a",{"type":1,"leaf":"x"}]]})"));
  const auto& child =
      std::get<SerializedComponentExport::Branch>(leaf.exports.v).branch.at(0).second;
  EXPECT_EQ(std::get<SerializedComponentExport::Leaf>(child.v).leaf, "x");
}

TEST(ComponentJson, NestingLimitAndSkippedMembers) {
  // definition object (1) + exports node (2) + per level: children array, pair, node (3 each).
  auto nested_exports = [](size_t levels) {
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) {
      open += R"({"type":"branch","branch":[["n",)";
      close = "]]}" + close;
    }
    return with_exports(open + R"({"type":"leaf","leaf":"x"})" + close);
  };
  // 1 + 3 * 41 + 1 = 125 open, then the leaf node object makes 126... check both sides of 127.
  int ok_levels = -1;
  for (size_t levels = 40; levels <= 43; ++levels) {
    Outcome o = read_definition(nested_exports(levels));
    if (o.ok) {
      ok_levels = static_cast<int>(levels);
    } else {
      EXPECT_EQ(o.message, "recursion limit exceeded");
      EXPECT_FALSE(o.data);
    }
  }
  EXPECT_EQ(ok_levels, 41);  // 1 + 41 * 3 + 2 = 126 open at the deepest leaf; 42 levels give 129

  // An unknown member of a struct record is skipped at any depth; of a tagged record it counts.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(read_definition(definition("[]", R"(,"other":)" + deep)).ok);
  Outcome in_tagged = read_definition(with_type(R"({"type":"app","other":)" + deep + "}"));
  EXPECT_EQ(in_tagged.message, "recursion limit exceeded");

  // Exactly 127 open at once is accepted, 128 is not (1 definition + 1 unknown tagged member).
  auto tagged_depth = [](size_t arrays) {
    return with_type(R"({"type":"app","x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
                     "}");
  };
  EXPECT_TRUE(read_definition(tagged_depth(125)).ok);
  EXPECT_EQ(read_definition(tagged_depth(126)).message, "recursion limit exceeded");
}

TEST(ComponentJson, PathsThroughEnclosingReadersAndLongNames) {
  // An enclosing reader hands each definition the step of its member, as the push protocol does.
  std::string body = R"({"startPush":{"analysis":{"a/b":{"definition":)" +
                     definition(R"([{"name":"x","path":"y"},{"name":"z","path":"w","args":5}])") +
                     "}}}}";
  Outcome o = run([&] {
    json::Reader r(body);
    json::PathStep root;
    std::string key;
    r.begin_object();
    ASSERT_TRUE(r.next_member(key));
    json::PathStep start = root.name("startPush");
    r.begin_object();
    ASSERT_TRUE(r.next_member(key));
    json::PathStep analysis = start.name("analysis");
    r.begin_object();
    ASSERT_TRUE(r.next_member(key));
    std::string path = key;
    json::PathStep def_path = analysis.name(path);
    r.begin_object();
    ASSERT_TRUE(r.next_member(key));
    json::PathStep def = def_path.name("definition");
    (void)read_definition_json(r, def);
  });
  EXPECT_EQ(o.path, "startPush.analysis.a/b.definition.childComponents[1].args");
  EXPECT_EQ(o.message, "invalid type: integer `5`, expected a sequence");
  EXPECT_TRUE(
      o.display.starts_with("startPush.analysis.a/b.definition.childComponents[1].args: "
                            "invalid type: integer `5`, expected a sequence at line 1 column "));

  std::string long_name(5000, 'n');
  Outcome l = read_definition(definition("[]", ",\"" + long_name + "\":[1,]"));
  EXPECT_EQ(l.path, std::string(128, 'n') + "...");
  EXPECT_LT(l.display.size(), 300u);
}

TEST(ComponentJson, EnvBindingMaps) {
  auto env = env_bindings_from_json_text(
      R"({"B":{"type":"value","value":"1"},"A":["envVar","X"],"B":{"value":"2","type":"value"}})");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env.begin()->first, "A");
  EXPECT_EQ(std::get<SerializedEnvBinding::Value>(env.at("B").v).value, "2");
  Outcome bad = run([] { (void)env_bindings_from_json_text(R"({"A":{"type":"envVar"}})"); });
  EXPECT_EQ(bad.message, "missing field `name`");
  EXPECT_EQ(bad.path, "A");
  Outcome not_map = run([] { (void)env_bindings_from_json_text("[]"); });
  EXPECT_EQ(not_map.message, "invalid type: sequence, expected a map");
}

}  // namespace json_form_test
}  // namespace
}  // namespace quorva::common::components
