// The records of a staged push: the start-push body read with member paths and converted into
// the project config, the start-push answer written and read back, the finish diff, and the
// check of component environment variable declarations. Cases are tables of edits to one body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/deploy_config/types.h"
#include "base/json/json.h"
#include "common/http/extract/extract.h"
#include "errors/testing.h"

namespace quorva::application::deploy_config {
namespace {
namespace push_types_test {

namespace cc = common::components;
namespace mc = model::components;
namespace sp = model::source_packages;
using common::functions::ModuleEnvironment;
using errors::testing::catch_error;

std::string replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string kHash(64, 'a');

// A body with every kind of member, an unknown one among them.
const std::string kBody =
    R"({"adminKey":"key","functions":"quorva/","appDefinition":{"definition":null,)"
    R"("dependencies":["chat","chat"],"schema":{"path":"schema","source":"s"},)"
    R"("changedModules":[{"path":"a","source":"x"},{"path":"actions/b.js","source":"y",)"
    R"("sourceMap":"m"},{"path":"actions/c.js","source":"z","environment":"isolate"}],)"
    R"("unchangedModuleHashes":[{"path":"d.js","sha256":")" +
    kHash +
    R"("}],"udfServerVersion":"1.2.3"},"componentDefinitions":[{"definitionPath":"chat",)"
    R"("definition":{"path":"chat/quorva.config.js","source":"d"},"dependencies":[],)"
    R"("functions":[{"path":"chat/send.js","source":"f"}],"udfServerVersion":"1.2.3"}],)"
    R"("nodeDependencies":[{"name":"quorva-dep","version":"1.0.0"}],"extra":{"deep":[1]}})";

// The body as the request extractor reads it. A refusal is rethrown with the text the extractor
// puts after its own prefix ("Failed to deserialize the JSON body into the target type: " for a
// data error, "Failed to parse the request body as JSON: " for a syntax error), which it prepends.
StartPushRequest read_body(std::string_view body) {
  try {
    return common::http::extract_detail::read_json_body<StartPushRequest>(body);
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    if (je == nullptr) throw;
    throw errors::Error((je->is_data() ? "deserialize: " : "parse: ") + je->display());
  }
}

ProjectConfig convert(std::string_view body) { return read_body(body).into_project_config(); }

std::vector<std::string> paths(const std::vector<model::config::ModuleConfig>& modules) {
  std::vector<std::string> out;
  for (const auto& m : modules) out.push_back(m.path.as_str());
  return out;
}

TEST(StartPushRequestTest, ConvertsEveryMember) {
  const ProjectConfig config = convert(kBody);
  EXPECT_EQ(config.config.functions, "quorva/");
  EXPECT_TRUE(config.config.auth_info.empty());
  EXPECT_FALSE(config.dry_run);
  EXPECT_FALSE(config.for_codegen);
  EXPECT_FALSE(config.node_version.has_value());

  const mc::AppDefinitionConfig& app = config.app_definition;
  EXPECT_FALSE(app.definition.has_value());
  EXPECT_EQ(app.dependencies.size(), 1u);  // named twice, kept once
  ASSERT_TRUE(app.schema.has_value());
  EXPECT_EQ(app.schema->path.as_str(), "schema.js");
  EXPECT_EQ(paths(app.functions),
            (std::vector<std::string>{"a.js", "actions/b.js", "actions/c.js"}));
  // Without "environment", "actions/" runs in node; an explicit environment wins.
  EXPECT_EQ(app.functions[0].environment, ModuleEnvironment::Isolate);
  EXPECT_EQ(app.functions[1].environment, ModuleEnvironment::Node);
  EXPECT_EQ(app.functions[1].source_map, "m");
  EXPECT_EQ(app.functions[2].environment, ModuleEnvironment::Isolate);
  EXPECT_EQ(app.functions[2].source.as_str(), "z");
  ASSERT_EQ(app.unchanged_module_hashes.size(), 1u);
  EXPECT_EQ(app.unchanged_module_hashes[0].path.as_str(), "d.js");
  EXPECT_EQ(app.unchanged_module_hashes[0].sha256.as_hex(), kHash);
  EXPECT_EQ(app.udf_server_version.to_string(), "1.2.3");

  ASSERT_EQ(config.component_definitions.size(), 1u);
  const mc::ComponentDefinitionConfig& chat = config.component_definitions[0];
  EXPECT_EQ(chat.definition_path.to_string(), "chat");
  EXPECT_EQ(chat.definition.path.as_str(), "chat/quorva.config.js");
  EXPECT_EQ(paths(chat.functions), std::vector<std::string>{"chat/send.js"});
  ASSERT_EQ(config.node_dependencies.size(), 1u);
  EXPECT_EQ(config.node_dependencies[0],
            (common::functions::NodeDependency{"quorva-dep", "1.0.0"}));
}

TEST(StartPushRequestTest, OlderAndOptionalMemberForms) {
  // "functions" is the older name of "changedModules".
  const ProjectConfig older = convert(replace(kBody, "\"changedModules\"", "\"functions\""));
  EXPECT_EQ(paths(older.app_definition.functions),
            (std::vector<std::string>{"a.js", "actions/b.js", "actions/c.js"}));
  // Module hashes default to none; the flags and the Node version are read.
  const ProjectConfig minimal = convert(replace(
      replace(kBody, R"("unchangedModuleHashes":[{"path":"d.js","sha256":")" + kHash + "\"}],", ""),
      R"("extra")", R"("dryRun":true,"forCodegen":true,"nodeVersion":"22","extra")"));
  EXPECT_TRUE(minimal.app_definition.unchanged_module_hashes.empty());
  EXPECT_TRUE(minimal.dry_run);
  EXPECT_TRUE(minimal.for_codegen);
  EXPECT_EQ(minimal.node_version, sp::NodeVersion::V22);
  EXPECT_FALSE(convert(replace(kBody, R"("extra")", R"("nodeVersion":null,"extra")"))
                   .node_version.has_value());
  // "a" and "a.js" name one module: both read, the upload refuses the pair.
  const ProjectConfig twice =
      convert(replace(kBody, R"({"path":"actions/b.js")", R"({"path":"a.js")"));
  EXPECT_EQ(paths(twice.app_definition.functions),
            (std::vector<std::string>{"a.js", "a.js", "actions/c.js"}));
}

TEST(StartPushRequestTest, ReadFailuresNameTheMemberPath) {
  const std::string deserialize = "deserialize: ";
  const struct {
    std::string body;
    std::string message;  // up to the position
  } cases[] = {
      {replace(kBody, R"("functions":"quorva/",)", ""), deserialize + "missing field `functions`"},
      {replace(kBody, R"({"adminKey":"key",)", R"({"adminKey":"key","adminKey":"again",)"),
       deserialize + "duplicate field `adminKey`"},
      {replace(kBody, R"("changedModules")", R"("functions":[],"changedModules")"),
       deserialize + "appDefinition: duplicate field `changedModules`"},
      {replace(kBody, R"("changedModules")", R"("changedModulez")"),
       deserialize + "appDefinition: missing field `changedModules`"},
      {replace(kBody, R"("source":"z",)", ""),
       deserialize + "appDefinition.changedModules[2]: missing field `source`"},
      {replace(kBody, R"({"path":"d.js","sha256":")" + kHash + "\"}", R"({"path":"d.js"})"),
       deserialize + "appDefinition.unchangedModuleHashes[0]: missing field `sha256`"},
      {replace(kBody, R"("path":"chat/send.js")", R"("path":5)"),
       deserialize +
           "componentDefinitions[0].functions[0].path: invalid type: integer `5`, expected a "
           "string"},
      {replace(kBody, R"(,"version":"1.0.0")", ""),
       deserialize + "nodeDependencies[0]: missing field `version`"},
      {replace(kBody, R"("extra")", R"("dryRun":null,"extra")"),
       deserialize + "dryRun: invalid type: unit value, expected a boolean"},
      {replace(kBody, R"("schema":{"path":"schema","source":"s"})", R"("schema":"schema.js")"),
       deserialize + "appDefinition.schema: invalid type: string \"schema.js\", expected struct "
                     "ModuleJson"},
      {replace(kBody, R"("appDefinition":{"definition":null,)",
               R"("appDefinition":"x","unused":{"definition":null,)"),
       deserialize + "appDefinition: invalid type: string \"x\", expected struct "
                     "AppDefinitionConfigJson"},
      {replace(kBody, R"("definitionPath":"chat",)", R"("definitionPath":"chat","x":[}],)"),
       "parse: componentDefinitions[0].x"},
      {"[]", deserialize + "invalid type: sequence, expected struct StartPushRequest"},
  };
  for (const auto& c : cases) {
    const auto caught = catch_error([&] { read_body(c.body); });
    EXPECT_TRUE(caught.message.starts_with(c.message))
        << caught.message << "\nexpected: " << c.message;
    EXPECT_NE(caught.message.find(" at line 1 column "), std::string::npos) << caught.message;
  }
}

TEST(StartPushRequestTest, ConversionFailures) {
  const struct {
    std::string body;
    std::optional<std::string> tag;  // none: an internal error
    std::string message;
  } cases[] = {
      {replace(kBody, R"("extra")", R"("nodeVersion":"18","extra")"), "NodeVersionNotSupported",
       "Node 18 is no longer supported. Upgrade to a newer Node version"},
      {replace(kBody, R"("extra")", R"("nodeVersion":"16","extra")"), std::nullopt,
       "Invalid node version: 16"},
      {replace(kBody, R"({"path":"a",)", R"({"path":"a.ts",)"), "BadQuorvaModuleIdentifier",
       "a.ts is not a valid path to a Quorva module. Module path (a.ts) has an extension that "
       "isn't 'js'."},
      {replace(kBody, R"("environment":"isolate")", R"("environment":"browser")"), std::nullopt,
       "Invalid environment browser"},
      {replace(kBody, kHash, std::string(62, 'a')), std::nullopt, "sha256 not 32 bytes"},
      {replace(kBody, kHash, std::string(66, 'a')), std::nullopt, "sha256 not 32 bytes"},
      {replace(kBody, kHash, "g" + std::string(63, 'a')), std::nullopt, "Invalid hex in sha256"},
      {replace(kBody, R"("chat/send.js","source":"f"})",
               R"("chat/send.js","source":"f"},{"path":"actions/x","source":"n"},)"
               R"({"path":"actions/y","source":"n"})"),
       "NodeActionsNotSupported",
       "Node actions are not supported in components. Remove `\"use node;\" from actions/x.js"},
      {replace(kBody, R"("definitionPath":"chat")", R"("definitionPath":"/chat")"), std::nullopt,
       "Component paths must be relative (/chat is absolute)."},
      {replace(kBody, R"("dependencies":["chat","chat"])", R"("dependencies":["/x"])"),
       std::nullopt, "Component paths must be relative (/x is absolute)."},
  };
  for (const auto& c : cases) {
    const auto caught = catch_error([&] { convert(c.body); });
    ASSERT_TRUE(caught.thrown) << c.body;
    EXPECT_EQ(caught.tag, c.tag) << caught.message;
    EXPECT_EQ(caught.message, c.message);
  }
  // The hex decoder's complaint is kept as the cause.
  EXPECT_NE(catch_error([&] {
              convert(replace(kBody, kHash, "g" + std::string(63, 'a')));
            }).chain.find("Invalid character 'g' at position 0"),
            std::string::npos);
  // The version parser's own error, without a code.
  const auto version = catch_error([&] {
    convert(replace(kBody, R"("udfServerVersion":"1.2.3"},"compo)",
                    R"("udfServerVersion":"1.2"},"compo)"));
  });
  EXPECT_EQ(version.message, R"(invalid semantic version "1.2": expected MAJOR.MINOR.PATCH)");
  EXPECT_FALSE(version.tag.has_value());
}

TEST(ModuleJsonTest, WritesAllFourMembers) {
  const model::config::ModuleConfig module =
      model::config::ModuleConfig::try_from(model::config::ModuleJson{"dir/a", "src", {}, {}});
  EXPECT_EQ(json::to_string(model::config::ModuleJson::from(module).to_json()),
            R"({"path":"dir/a.js","source":"src","sourceMap":null,"environment":"isolate"})");
  model::config::ModuleConfig node = module;
  node.source_map = "map";
  node.environment = ModuleEnvironment::Node;
  EXPECT_EQ(json::to_string(model::config::ModuleJson::from(node).to_json()),
            R"({"path":"dir/a.js","source":"src","sourceMap":"map","environment":"node"})");
}

// ---- the start-push answer

value::DeveloperDocumentId document_id(uint8_t seed) {
  std::array<uint8_t, value::InternalId::kLen> bytes{};
  bytes[0] = seed;
  return value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId(bytes));
}

StartPushResponse sample_response() {
  StartPushResponse r;
  r.environment_variables.emplace(common::env_vars::EnvVarName::from_str("QUORVA_NAME"),
                                  common::env_vars::EnvVarValue::from_str("app"));
  r.external_deps_id = sp::ExternalDepsPackageId(document_id(1));
  std::array<uint8_t, 32> digest{};
  digest[31] = 9;
  r.component_definition_packages.emplace(
      cc::ComponentDefinitionPath(),
      sp::SourcePackage{common::types::ObjectKey::try_from("app-package"),
                        value::Sha256Digest(digest), r.external_deps_id, sp::PackageSize{100, 300},
                        sp::NodeVersion::V20});
  r.component_definition_packages.emplace(
      cc::ComponentDefinitionPath::from_str("chat"),
      sp::SourcePackage{common::types::ObjectKey::try_from("chat-package"),
                        value::Sha256Digest(digest), std::nullopt, sp::PackageSize{1, 2},
                        std::nullopt});
  r.app_auth.push_back(
      common::auth::AuthInfo::from_serialized(common::auth::SerializedAuthInfo::from_json_text(
          R"({"applicationID":"app","domain":"https://auth.quorva.test"})")));
  mc::EvaluatedComponentDefinition root;
  root.udf_config.server_version = semver::Version::parse("1.2.3");
  r.analysis.emplace(cc::ComponentDefinitionPath(), root);
  r.app.definition_path = cc::ComponentDefinitionPath();
  r.app.component_path = cc::ComponentPath::root();
  r.schema_change.allocated_component_ids.emplace(cc::ComponentPath::from_str("chat"),
                                                  document_id(2));
  r.schema_change.schema_ids.emplace(cc::ComponentPath::root(), std::nullopt);
  return r;
}

std::string text_of(const StartPushResponse& r) {
  return SerializedStartPushResponse::from(r).to_json_text();
}
StartPushResponse read_response(std::string_view text) {
  return StartPushResponse::try_from(SerializedStartPushResponse::from_json_text(text));
}

TEST(StartPushResponseTest, RoundTripsThroughItsJson) {
  const StartPushResponse r = sample_response();
  const std::string text = text_of(r);
  // Keys in the written order; the app's entries under the empty path.
  const std::vector<std::string> keys = {
      R"({"environmentVariables":{"QUORVA_NAME":"app"},"externalDepsId":")",
      R"(","componentDefinitionPackages":{"":{)",
      R"("appAuth":[{"applicationID":"app")",
      R"("analysis":{"":{"definition":)",
      R"("app":{"definitionPath":"","componentPath":"")",
      R"("schemaChange":{"allocatedComponentIds":{"chat":")"};
  size_t at = 0;
  for (const std::string& key : keys) {
    const size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << "\n" << text;
    at = found;
  }
  EXPECT_EQ(read_response(text), r);
  EXPECT_EQ(text_of(read_response(text)), text);
  // The seven values as an array read the same.
  const json::Value parsed = json::parse(text);
  json::Array values;
  for (const json::Member& member : parsed.as_object()) values.push_back(member.value);
  EXPECT_EQ(read_response(json::to_string(json::Value(std::move(values)))), r);

  // Without an external package the id is written as null; missing and null read alike.
  StartPushResponse bare = r;
  bare.external_deps_id.reset();
  const std::string bare_text = text_of(bare);
  EXPECT_NE(bare_text.find(R"("externalDepsId":null)"), std::string::npos);
  EXPECT_EQ(read_response(bare_text), bare);
  EXPECT_EQ(read_response(replace(bare_text, R"("externalDepsId":null,)", "")), bare);
}

TEST(StartPushResponseTest, RefusesWhatTheClientChanged) {
  const std::string text = text_of(sample_response());
  const std::string id = document_id(1).encode();
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {replace(text, R"("QUORVA_NAME")", R"("1NAME")"), "1NAME"},
      {replace(text, "\"externalDepsId\":\"" + id, R"("externalDepsId":"nope)"),
       "Unable to decode ID"},
      {replace(text, R"("componentDefinitionPackages":{"":)",
               R"("componentDefinitionPackages":{"/abs":)"),
       "Component paths must be relative (/abs is absolute)."},
      {replace(text, R"("componentDefinitionPackages":{"":{)",
               R"("componentDefinitionPackages":{"":{"x":1},"y":{)"),
       "missing field `storageKey`"},
      {replace(text, R"("componentDefinitionPackages":{"":{)",
               R"("componentDefinitionPackages":{"":"package","z":{)"),
       "Value must be an Object"},
      {replace(text, R"("analysis":{"":)", R"("analysis":{"/abs":)"),
       "Component paths must be relative (/abs is absolute)."},
  };
  for (const auto& c : cases) {
    const auto caught = catch_error([&] { read_response(c.text); });
    ASSERT_TRUE(caught.thrown) << c.text;
    EXPECT_NE(caught.message.find(c.message), std::string::npos)
        << caught.message << "\nexpected: " << c.message;
  }
  // Several faults: the first field in conversion order is the one reported.
  const std::string both = replace(replace(text, R"("analysis":{"":)", R"("analysis":{"/abs":)"),
                                   R"("QUORVA_NAME")", R"("1NAME")");
  EXPECT_NE(catch_error([&] { read_response(both); }).message.find("1NAME"), std::string::npos);
  // A missing required key names it.
  const auto missing = catch_error(
      [&] { SerializedStartPushResponse::from_json_text(R"({"externalDepsId":null})"); });
  EXPECT_NE(missing.message.find("missing field `environmentVariables`"), std::string::npos)
      << missing.message;
}

// ---- the finish diff

TEST(FinishPushDiffTest, EmptyAndFilledJson) {
  EXPECT_EQ(SerializedFinishPushDiff::try_from(FinishPushDiff{}).to_json_text(),
            R"({"authDiff":{"added":[],"removed":[]},"definitionDiffs":{},"componentDiffs":{}})");
  FinishPushDiff diff;
  diff.auth_diff.added.push_back("p");
  diff.definition_diffs.emplace(cc::ComponentDefinitionPath::from_str("chat"),
                                mc::ComponentDefinitionDiff{});
  diff.component_diffs.emplace(cc::ComponentPath::from_str("chat"), mc::ComponentDiff{});
  const std::string text = SerializedFinishPushDiff::try_from(diff).to_json_text();
  EXPECT_TRUE(text.starts_with(R"({"authDiff":{"added":["p"],"removed":[]},)"
                               R"("definitionDiffs":{"chat":{}},"componentDiffs":{"chat":)"
                               R"({"diffType":{"type":"create"},)"))
      << text;
}

// ---- environment variable declarations

TEST(EnvVarDeclarationsTest, OnlyStringLikeValidators) {
  using common::schemas::LiteralValidator;
  using common::schemas::Validator;
  const auto declare = [](Validator v) {
    mc::EvaluatedComponentDefinition d;
    d.definition.env_vars.emplace(sync_types::Identifier::from_str("QUORVA_VAR"),
                                  common::components::EnvVarValidator{std::move(v), false});
    return d;
  };
  mc::EvaluatedComponentDefinitions fine;
  fine.emplace(cc::ComponentDefinitionPath(), declare(Validator::string()));
  fine.emplace(
      cc::ComponentDefinitionPath::from_str("a"),
      declare(Validator::union_of(
          {Validator::literal(LiteralValidator::string(value::QuorvaString::try_from("x"))),
           Validator::string()})));
  EXPECT_FALSE(catch_error([&] { validate_env_var_declarations(fine); }).thrown);

  const std::string rest =
      " has a non-string validator. Component env vars must be declared with `v.string()`, "
      "`v.literal(\"...\")`, or a union of those.";
  mc::EvaluatedComponentDefinitions component = fine;
  component.emplace(cc::ComponentDefinitionPath::from_str("b"), declare(Validator::float64()));
  const auto caught = catch_error([&] { validate_env_var_declarations(component); });
  EXPECT_EQ(caught.tag, "InvalidEnvVarDeclaration");
  EXPECT_EQ(caught.message, "Env var `QUORVA_VAR` on component b" + rest);

  mc::EvaluatedComponentDefinitions app = component;
  app.insert_or_assign(cc::ComponentDefinitionPath(), declare(Validator::int64()));
  EXPECT_EQ(catch_error([&] { validate_env_var_declarations(app); }).message,
            "Env var `QUORVA_VAR` on the app" + rest);
}

}  // namespace push_types_test
}  // namespace
}  // namespace quorva::application::deploy_config
