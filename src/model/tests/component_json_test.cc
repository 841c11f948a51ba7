// The JSON forms a staged push carries through the command-line tool: evaluated definitions and
// the checked component tree, written and read back, with the reader's refusals as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "errors/testing.h"
#include "model/components/type_checking/json/checked_component_json.h"
#include "model/components/types/definition_configs.h"
#include "model/components/types/evaluated_definition.h"

namespace quorva::model::components {
namespace {
namespace component_json_test {

namespace cc = common::components;
using common::functions::HttpActionRoute;
using common::functions::RoutableMethod;
using errors::testing::catch_error;
using sync_types::CanonicalizedModulePath;
using sync_types::CanonicalizedUdfPath;
using sync_types::Identifier;
using sync_types::PathComponent;

std::string replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- evaluated definitions

EvaluatedComponentDefinition evaluated() {
  EvaluatedComponentDefinition d;
  d.udf_config.server_version = semver::Version::parse("1.2.3");
  d.udf_config.import_phase_rng_seed[0] = 7;
  d.udf_config.import_phase_unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
  modules::AnalyzedModule m;
  m.functions.push(modules::AnalyzedFunction::make(
      sync_types::FunctionName::from_str("send"), std::nullopt,
      common::functions::UdfType::Mutation, modules::Visibility::Public,
      modules::ArgsValidator::unvalidated(), modules::ReturnsValidator::unvalidated()));
  // Written in the map's order: a/b.js before a.js.
  d.functions.emplace(CanonicalizedModulePath::from_str("a.js"), modules::AnalyzedModule{});
  d.functions.emplace(CanonicalizedModulePath::from_str("a/b.js"), m);
  return d;
}

std::string text_of(const EvaluatedComponentDefinition& d) {
  return to_json_text(d.to_serialized());
}
EvaluatedComponentDefinition read_evaluated(std::string_view text) {
  return EvaluatedComponentDefinition::try_from(evaluated_definition_from_json_text(text));
}

TEST(EvaluatedDefinitionJson, RoundTripsInKeyOrder) {
  const EvaluatedComponentDefinition d = evaluated();
  const std::string text = text_of(d);
  EXPECT_TRUE(text.starts_with("{\"definition\":{")) << text;
  const size_t schema = text.find(",\"schema\":null,\"functions\":{\"a/b.js\":");
  ASSERT_NE(schema, std::string::npos) << text;
  EXPECT_LT(text.find("\"a/b.js\""), text.find("\"a.js\""));
  EXPECT_NE(text.find(",\"udfConfig\":{\"importPhaseRngSeed\":{\"$bytes\":"), std::string::npos)
      << text;
  EXPECT_EQ(read_evaluated(text), d);
  EXPECT_EQ(text_of(read_evaluated(text)), text);

  // With a schema, the schema survives too.
  EvaluatedComponentDefinition with_schema = d;
  with_schema.schema = common::schemas::DatabaseSchema::json_deserialize(
      R"({"tables":[{"tableName":"messages","indexes":[]}],"schemaValidation":true})");
  EXPECT_EQ(read_evaluated(text_of(with_schema)), with_schema);

  // The same four values as an array.
  const json::Value tree = json::parse(text);
  json::Array values;
  for (const json::Member& m : tree.as_object()) values.push_back(m.value);
  EXPECT_EQ(read_evaluated(json::to_string(json::Value(values))), d);
}

TEST(EvaluatedDefinitionJson, ReadingCases) {
  const std::string base = text_of(evaluated());
  const std::string definition = json::to_string(*json::parse(base).find("definition"));
  const std::string udf = json::to_string(*json::parse(base).find("udfConfig"));
  const std::string module =
      R"({"functions":[],"httpRoutes":null,"cronSpecs":null,"sourceMapped":null})";
  const auto record = [&](std::string functions, std::string extra = "") {
    return "{\"definition\":" + definition + extra + ",\"functions\":" + functions +
           ",\"udfConfig\":" + udf + "}";
  };

  // Absent and null schemas read alike; a module path without extension gets ".js"; of a and
  // a.js the value under a.js stays.
  EvaluatedComponentDefinition read = read_evaluated(record("{\"messages\":" + module + "}"));
  EXPECT_FALSE(read.schema);
  ASSERT_EQ(read.functions.size(), 1u);
  EXPECT_EQ(read.functions.begin()->first.as_str(), "messages.js");
  EXPECT_NE(text_of(read).find("\"functions\":{\"messages.js\":"), std::string::npos);
  EXPECT_EQ(read_evaluated(record("{}", ",\"schema\":null")).functions.size(), 0u);
  EXPECT_NE(text_of(read_evaluated(record("{}"))).find("\"functions\":{},"), std::string::npos);
  const std::string fn =
      R"({"functions":[{"name":"f","pos":null,"udfType":"Query","visibility":{"kind":"public"},"args":"{\"type\":\"any\"}","returns":"{\"type\":\"any\"}"}],"httpRoutes":null,"cronSpecs":null,"sourceMapped":null})";
  for (const std::string& functions : {"{\"a.js\":" + fn + ",\"a\":" + module + "}",
                                       "{\"a\":" + module + ",\"a.js\":" + fn + "}"}) {
    errors::testing::Caught caught = catch_error([&] { read = read_evaluated(record(functions)); });
    ASSERT_FALSE(caught.thrown) << caught.message;
    ASSERT_EQ(read.functions.size(), 1u);
    EXPECT_EQ(read.functions.begin()->second.functions.size(), 1u) << functions;
  }

  struct Bad {
    std::string text;
    std::string message;  // found in the error text
  };
  const std::vector<Bad> bad = {
      {"{\"functions\":{},\"udfConfig\":" + udf + "}", "missing field `definition`"},
      {"{\"definition\":" + definition + ",\"udfConfig\":" + udf + "}",
       "missing field `functions`"},
      {"{\"definition\":" + definition + ",\"functions\":{}}", "missing field `udfConfig`"},
      {record("{}", ",\"definition\":" + definition), "duplicate field `definition`"},
      {record("{\"messages.ts\":" + module + "}"),
       "Module path (messages.ts) has an extension that isn't 'js'."},
      {replace(record("{}"), udf, "[1]"), "Value must be an Object"},
      {replace(record("{}"), udf, "{\"serverVersion\":\"1.2.3\"}"),
       "missing field `importPhaseRngSeed`"},
      {"[" + definition + ",null]",
       "invalid length 2, expected struct SerializedEvaluatedComponentDefinition with 4 elements"},
      {"7", "invalid type: integer `7`, expected struct SerializedEvaluatedComponentDefinition"},
  };
  for (const Bad& b : bad) {
    errors::testing::Caught caught = catch_error([&] { (void)read_evaluated(b.text); });
    EXPECT_NE(caught.message.find(b.message), std::string::npos)
        << b.message << "\n  got: " << caught.message;
  }
}

TEST(DefinitionConfigs, ModuleListings) {
  const auto module = [](std::string p) {
    return config::ModuleConfig{
        sync_types::ModulePath::from_str(p), modules::ModuleSource(p), {}, {}};
  };
  const auto paths = [](const ModuleRefs& refs) {
    std::vector<std::string> out;
    for (const config::ModuleConfig& m : refs) out.push_back(m.path.as_str());
    return out;
  };
  const std::vector<config::ModuleConfig> functions = {module("a.js"), module("b.js")};
  AppDefinitionConfig app;
  EXPECT_EQ(paths(app.all_modules(functions)), (std::vector<std::string>{"a.js", "b.js"}));
  app.schema = module("schema.js");
  EXPECT_EQ(paths(app.all_modules(functions)),
            (std::vector<std::string>{"schema.js", "a.js", "b.js"}));
  app.definition = module("quorva.config.js");
  const ModuleRefs refs = app.all_modules(functions);
  EXPECT_EQ(paths(refs),
            (std::vector<std::string>{"quorva.config.js", "schema.js", "a.js", "b.js"}));
  EXPECT_EQ(&refs[2].get(), &functions[0]);  // refers, copies nothing

  ComponentDefinitionConfig component{cc::ComponentDefinitionPath::from_str("chat"),
                                      module("chat/quorva.config.js"),
                                      {},
                                      std::nullopt,
                                      functions,
                                      {}};
  EXPECT_EQ(paths(component.modules()),
            (std::vector<std::string>{"chat/quorva.config.js", "a.js", "b.js"}));
}

// ---- the checked component tree

cc::Resource function(const std::string& component, const std::string& udf) {
  return cc::Resource(cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::from_str(component),
                                                             CanonicalizedUdfPath::from_str(udf)});
}

CheckedComponent tree() {
  CheckedComponent chat;
  chat.definition_path = cc::ComponentDefinitionPath::from_str("../chat");
  chat.component_path = cc::ComponentPath::from_str("chat");
  chat.http_prefix = "/chat/";
  chat.args.emplace(Identifier::from_str("limit"), cc::Resource(value::QuorvaValue::int64(10)));
  chat.args.emplace(Identifier::from_str("handler"), function("", "hooks.js:on"));
  chat.env.emplace(
      Identifier::from_str("KEY"),
      cc::EnvBinding{cc::EnvBinding::EnvVar{common::env_vars::EnvVarName::from_str("ROOT_KEY")}});
  chat.env.emplace(Identifier::from_str("MODE"), cc::EnvBinding{cc::EnvBinding::Value{"fast"}});
  chat.http_routes.http_module_routes =
      std::vector<HttpActionRoute>{HttpActionRoute(RoutableMethod::Post, "/hook"),
                                   HttpActionRoute(RoutableMethod::Get, "/api/*")};
  chat.exports.emplace(
      PathComponent::from_str("messages"),
      ResourceTree(ResourceTree::Branch{
          {PathComponent::from_str("send"), ResourceTree(function("chat", "messages.js:send"))}}));
  CheckedComponent root;
  root.http_routes.mounts = {HttpMountPath::from_str("/chat/"), HttpMountPath::from_str("/a/")};
  root.child_components.emplace(cc::ComponentName::from_str("chat"), chat);
  root.exports.emplace(PathComponent::from_str("top"), ResourceTree(function("", "top.js:f")));
  return root;
}

std::string write(const CheckedComponent& c) {
  return to_json_text(SerializedCheckedComponent::try_from(c));
}
CheckedComponent read(std::string_view text) {
  return checked_component_from_json_text(text).into_checked();
}

constexpr std::string_view kEmptyComponent =
    R"({"definitionPath":"","componentPath":"","httpPrefix":null,"args":{},"env":{},"childComponents":{},"httpRoutes":{"httpModuleRoutes":null,"mounts":[]},"exports":{}})";

TEST(CheckedComponentJson, WritesCompactlyAndReadsBack) {
  EXPECT_EQ(write(CheckedComponent{}), kEmptyComponent);
  const CheckedComponent root = tree();
  const std::string text = write(root);
  EXPECT_EQ(
      text,
      R"({"definitionPath":"","componentPath":"","httpPrefix":null,"args":{},"env":{},"childComponents":{"chat":)"
      R"({"definitionPath":"../chat","componentPath":"chat","httpPrefix":"/chat/","args":{"handler":)"
      R"({"type":"function","path":{"component":"","udfPath":"hooks.js:on"}},"limit":{"type":"value","value":"{\"$integer\":\"CgAAAAAAAAA=\"}"}},)"
      R"("env":{"KEY":{"type":"envVar","name":"ROOT_KEY"},"MODE":{"type":"value","value":"fast"}},"childComponents":{},)"
      R"("httpRoutes":{"httpModuleRoutes":[{"method":"POST","path":"/hook"},{"method":"GET","path":"/api/*"}],"mounts":[]},)"
      R"("exports":{"messages":{"type":"branch","children":{"send":{"type":"leaf","resource":)"
      R"({"type":"function","path":{"component":"chat","udfPath":"messages.js:send"}}}}}}}},)"
      R"("httpRoutes":{"httpModuleRoutes":null,"mounts":["/a/","/chat/"]},)"
      R"("exports":{"top":{"type":"leaf","resource":{"type":"function","path":{"component":"","udfPath":"top.js:f"}}}}})");
  EXPECT_EQ(read(text), root);
  EXPECT_EQ(write(read(text)), text);

  // The same records as arrays of their values, a tree node as its tag and its field.
  const std::string as_arrays =
      R"(["", "", null, {}, {}, {}, [null, ["/b/", "/a/"]], {"x": ["leaf", {"type":"function","path":{"component":"","udfPath":"x.js:f"}}]}])";
  const CheckedComponent arrays = read(as_arrays);
  EXPECT_EQ(arrays.http_routes.mounts.size(), 2u);
  EXPECT_EQ(arrays.exports.at(PathComponent::from_str("x")), ResourceTree(function("", "x.js:f")));

  // A resolved system function is written as a function and comes back as one.
  CheckedComponent system;
  const cc::ComponentId child = cc::ComponentId::child(10001, {});
  system.args.emplace(Identifier::from_str("sys"),
                      cc::Resource(cc::ResolvedComponentFunctionPath{
                          child, CanonicalizedUdfPath::from_str("_system/x.js:f"),
                          cc::ComponentPath::from_str("chat")}));
  EXPECT_EQ(read(write(system)).args.at(Identifier::from_str("sys")),
            function("chat", "_system/x.js:f"));
}

TEST(CheckedComponentJson, ReadingCases) {
  const std::string base(kEmptyComponent);
  const auto with = [&](std::string_view from, std::string_view to) {
    return replace(base, from, to);
  };
  const std::string leaf =
      R"({"type":"leaf","resource":{"type":"function","path":{"component":"","udfPath":"a.js:f"}}})";
  const std::string other_leaf =
      R"({"type":"leaf","resource":{"type":"function","path":{"component":"","udfPath":"b.js:g"}}})";

  // Optional keys: missing or null is absent; an empty route list stays a list.
  EXPECT_FALSE(read(with(R"("httpPrefix":null,)", "")).http_prefix);
  EXPECT_FALSE(read(with(R"("httpModuleRoutes":null,)", "")).http_routes.http_module_routes);
  const CheckedComponent empty_routes =
      read(with(R"("httpModuleRoutes":null)", R"("httpModuleRoutes":[])"));
  ASSERT_TRUE(empty_routes.http_routes.http_module_routes);
  EXPECT_NE(write(empty_routes).find(R"("httpModuleRoutes":[])"), std::string::npos);
  EXPECT_TRUE(read(with(R"("env":{},)", "")).env.empty());
  EXPECT_EQ(read(with(R"("args":{},)", R"("args":{},"later":{"deep":[1,{"x":null}]},)")),
            CheckedComponent{});
  // Repeated mounts read once, and are written back sorted; a repeated name keeps the later value.
  const CheckedComponent mounts = read(with(R"("mounts":[])", R"("mounts":["/b/","/a/","/b/"])"));
  EXPECT_NE(write(mounts).find(R"("mounts":["/a/","/b/"])"), std::string::npos);
  const CheckedComponent twice =
      read(with(R"("exports":{})", "\"exports\":{\"e\":" + leaf + ",\"e\":" + other_leaf + "}"));
  EXPECT_EQ(twice.exports.at(PathComponent::from_str("e")), ResourceTree(function("", "b.js:g")));
  // The tag of a tree node may follow its field; a HEAD route comes back as GET.
  const CheckedComponent late_tag = read(with(
      R"("exports":{})",
      R"("exports":{"e":{"resource":{"type":"function","path":{"component":"","udfPath":"a.js:f"}},"extra":[],"type":"leaf"}})"));
  EXPECT_EQ(late_tag.exports.at(PathComponent::from_str("e")),
            ResourceTree(function("", "a.js:f")));
  const CheckedComponent late_branch =
      read(with(R"("exports":{})",
                "\"exports\":{\"e\":{\"children\":{\"f\":" + leaf + "},\"type\":\"branch\"}}"));
  EXPECT_EQ(late_branch.exports.at(PathComponent::from_str("e")),
            ResourceTree(ResourceTree::Branch{
                {PathComponent::from_str("f"), ResourceTree(function("", "a.js:f"))}}));
  const CheckedComponent head = read(
      with(R"("httpModuleRoutes":null)", R"("httpModuleRoutes":[{"path":"/x","method":"HEAD"}])"));
  EXPECT_NE(write(head).find(R"({"method":"GET","path":"/x"})"), std::string::npos);
  // Each field is checked by itself: a child's path is not compared with its place.
  const CheckedComponent misplaced =
      read(with(R"("childComponents":{})",
                "\"childComponents\":{\"a\":" +
                    replace(base, R"("componentPath":"")", R"("componentPath":"b/c")") + "}"));
  EXPECT_EQ(misplaced.child_components.at(cc::ComponentName::from_str("a")).component_path,
            cc::ComponentPath::from_str("b/c"));

  struct Bad {
    std::string text;
    std::string message;  // found in the error text
  };
  const std::vector<Bad> bad = {
      {with(R"("args":{},)", R"("args":{},"args":{},)"), "duplicate field `args`"},
      {with(R"(,"exports":{})", ""), "missing field `exports`"},
      {with(R"("env":{})", R"("env":null)"), "invalid type: unit value, expected a map"},
      {"[]", "invalid length 0, expected struct SerializedCheckedComponent with 8 elements"},
      {"\"x\"", "expected struct SerializedCheckedComponent"},
      {with(R"("exports":{})", R"("exports":{"e":{"type":"Leaf","resource":{}}})"),
       "unknown variant `Leaf`, expected `branch` or `leaf`"},
      {with(R"("exports":{})", R"("exports":{"e":{"resource":{}}})"), "missing field `type`"},
      {with(R"("exports":{})", R"("exports":{"e":{"type":"leaf","type":"leaf"}})"),
       "duplicate field `type`"},
      {with(R"("exports":{})", R"("exports":{"e":{"type":"branch"}})"), "missing field `children`"},
      {with(R"("exports":{})", R"("exports":{"e":7})"),
       "invalid type: integer `7`, expected internally tagged enum SerializedResourceTree"},
      {with(R"("mounts":[])", R"("mounts":["/a"])"), "Condition failed: `s.ends_with('/')`"},
      {with(R"("args":{})", R"("args":{"1a":{"type":"value","value":"1"}})"),
       "Invalid first character '1' in 1a: Identifiers must start with an alphabetic character or "
       "underscore"},
      {with(R"("args":{})",
            "\"args\":{\"" + std::string(65, 'a') + "\":{\"type\":\"value\",\"value\":\"1\"}}"),
       "Identifier is too long (65 > maximum 64)"},
      {with(R"("httpModuleRoutes":null)", R"("httpModuleRoutes":[{"method":"TRACE","path":"/"}])"),
       "Expected routable HTTP method, got \"TRACE\""},
      {with(R"("componentPath":"")", R"("componentPath":"a//b")"), "Identifier cannot be empty"},
  };
  for (const Bad& b : bad) {
    errors::testing::Caught caught = catch_error([&] { (void)read(b.text); });
    EXPECT_NE(caught.message.find(b.message), std::string::npos)
        << b.message << "\n  got: " << caught.message;
  }

  // A reading error names where in the tree it happened.
  errors::testing::Caught deep = catch_error([&] {
    (void)read(with(R"("childComponents":{})",
                    "\"childComponents\":{\"chat\":" +
                        with(R"("exports":{})", R"("exports":{"e":{"type":"Leaf"}})") + "}"));
  });
  EXPECT_NE(deep.message.find("childComponents.chat.exports.e"), std::string::npos) << deep.message;
}

TEST(CheckedComponentJson, NestingDeeperThanTheReaderAllowsFails) {
  // Each level of children costs two levels of JSON.
  const auto nested = [](size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) {
      text += R"({"definitionPath":"","componentPath":"","args":{},"childComponents":{"c":)";
    }
    text += kEmptyComponent;
    for (size_t i = 0; i < levels; ++i) {
      text += R"(},"httpRoutes":{"httpModuleRoutes":null,"mounts":[]},"exports":{}})";
    }
    return text;
  };
  EXPECT_EQ(catch_error([&] { (void)read(nested(60)); }).message, "");
  EXPECT_NE(catch_error([&] { (void)read(nested(64)); }).message.find("recursion limit exceeded"),
            std::string::npos);

  // Held tree nodes (tag after the field) count their depth where they stand.
  std::string branch =
      R"({"type":"leaf","resource":{"type":"function","path":{"component":"","udfPath":"a.js:f"}}})";
  for (int i = 0; i < 70; ++i) branch = "{\"children\":{\"x\":" + branch + "},\"type\":\"branch\"}";
  EXPECT_NE(catch_error([&] {
              (void)read(replace(std::string(kEmptyComponent), R"("exports":{})",
                                 "\"exports\":{\"e\":" + branch + "}"));
            }).message.find("recursion limit exceeded"),
            std::string::npos);
}

}  // namespace component_json_test
}  // namespace
}  // namespace quorva::model::components
