// Typed component records: conversions between stored and typed forms with their checks, the
// document objects they are written as, and function handles.
#include <gtest/gtest.h>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/handles/function_handle.h"
#include "common/bootstrap_model/tests/test_util.h"
#include "common/document/parsed_document.h"
#include "common/schemas/validation_error.h"
#include "common/schemas/validator_json.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "errors/error_metadata.h"
#include "value/table_mapping.h"

namespace quorva::common::components {
namespace {
namespace typed_records_test {

using bootstrap_model::testing::A;
using bootstrap_model::testing::catch_error;
using bootstrap_model::testing::I;
using bootstrap_model::testing::N;
using bootstrap_model::testing::O;
using bootstrap_model::testing::Obj;
using bootstrap_model::testing::S;
using value::QuorvaValue;

std::string string_validator() { return schemas::json_serialize(schemas::Validator::string()); }

value::DeveloperDocumentId doc_id(uint32_t table, uint8_t fill) {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes));
}

QuorvaValue leaf(std::string_view text) { return O({{"type", S("leaf")}, {"leaf", S(text)}}); }
QuorvaValue branch(std::vector<QuorvaValue> children) {
  return O({{"type", S("branch")}, {"branch", A(std::move(children))}});
}
QuorvaValue pair(std::string_view name, QuorvaValue v) { return A({S(name), std::move(v)}); }
QuorvaValue env_validator(std::string text) {
  return O({{"type", S("value")}, {"value", S(text)}});
}

value::QuorvaObject definition(std::vector<std::pair<std::string_view, QuorvaValue>> extra = {}) {
  std::vector<std::pair<std::string_view, QuorvaValue>> fields{
      {"path", S("")},
      {"definitionType", O({{"type", S("app")}})},
      {"childComponents", A({})},
      {"exports", branch({pair("api", branch({pair("f", leaf("_reference/function/m.js:f"))}))})}};
  for (auto& [k, v] : extra) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == k; });
    if (it != fields.end()) {
      it->second = std::move(v);
    } else {
      fields.emplace_back(k, std::move(v));
    }
  }
  return Obj(std::move(fields));
}

ComponentDefinitionMetadata read_definition(const value::QuorvaObject& o) {
  return definition_from_object(o);
}
std::string definition_error(const value::QuorvaObject& o) {
  return catch_error([&] { (void)read_definition(o); }).message;
}

TEST(ComponentDefinitions, ConversionOrderAndDefaults) {
  // Exports are checked first: a leaf at the top fails even with an invalid path.
  EXPECT_EQ(definition_error(
                definition({{"exports", leaf("_reference/function/m.js:f")}, {"path", S("/abs")}})),
            "Expected branch of exports at the top level");
  for (QuorvaValue env : {N(), A({})}) {
    auto d = read_definition(definition({{"envVars", env}}));
    EXPECT_TRUE(d.env_vars.empty());
    // Written back without variables: null, not an empty array.
    EXPECT_TRUE(d.to_object().get("envVars")->is_null());
  }
  auto d = read_definition(definition({{"httpMounts", N()}, {"type", S("stray")}}));
  EXPECT_TRUE(d.http_mounts.empty());
  value::QuorvaObject written = d.to_object();
  EXPECT_EQ(written.get("httpMounts")->as_object()->len(), 0u);
  EXPECT_EQ(written.get("type"), nullptr);
  EXPECT_EQ(definition_error(definition({{"httpPrefix", S("")}})),
            "Condition failed: `s.starts_with('/')`");
  EXPECT_TRUE(read_definition(definition()).is_app());

  auto child_type =
      O({{"type", S("childComponent")},
         {"name", S("chat")},
         {"args",
          A({pair("x", env_validator(string_validator())),
             pair("x", env_validator(schemas::json_serialize(schemas::Validator::int64())))})}});
  auto child = read_definition(definition({{"definitionType", child_type}}));
  EXPECT_FALSE(child.is_app());
  const auto& args =
      std::get<ComponentDefinitionType::ChildComponent>(child.definition_type.v).args;
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args.begin()->second.validator, schemas::Validator::int64());
  value::QuorvaObject child_written = child.to_object();
  auto written_args = child_written.get("definitionType")->as_object()->get("args");
  EXPECT_EQ(written_args->as_array()->len(), 1u);
}

TEST(ComponentDefinitions, EnvVarsAndRequiredNames) {
  auto opt = O({{"type", S("value")},
                {"value", S(string_validator())},
                {"optional", bootstrap_model::testing::B(true)}});
  auto not_opt = O({{"type", S("value")},
                    {"value", S(string_validator())},
                    {"optional", bootstrap_model::testing::B(false)}});
  auto d = read_definition(definition({{"envVars", A({pair("b", env_validator(string_validator())),
                                                      pair("c", opt), pair("a", not_opt)})}}));
  EXPECT_EQ(d.required_env_var_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(d.env_vars.at(Identifier::from_str("a")).optional);
  value::QuorvaObject object = d.to_object();
  auto written = object.get("envVars")->as_array();
  ASSERT_EQ(written->len(), 3u);
  EXPECT_EQ((*(*written)[0].as_array())[0].as_string()->as_str(), "a");
  // Required: exactly type and value; optional: also optional = true.
  EXPECT_EQ((*(*written)[0].as_array())[1].as_object()->len(), 2u);
  EXPECT_EQ((*(*written)[2].as_array())[1].as_object()->len(), 3u);

  auto all_optional = read_definition(definition({{"envVars", A({pair("c", opt)})}}));
  EXPECT_TRUE(all_optional.required_env_var_names().empty());

  // A validator text that is not JSON is the developer's invalid JSON.
  auto bad = catch_error([&] {
    (void)read_definition(definition({{"envVars", A({pair("a", env_validator("{"))})}}));
  });
  ASSERT_TRUE(bad.thrown);
  EXPECT_EQ(bad.tag, std::optional<std::string>("InvalidJson"));
  EXPECT_TRUE(bad.bad_request);
  EXPECT_EQ(bad.message, "Invalid JSON");
  EXPECT_EQ(definition_error(
                definition({{"envVars", A({pair("1a", env_validator(string_validator()))})}})),
            "Invalid first character '1' in 1a: Identifiers must start with an alphabetic "
            "character or underscore");
}

TEST(ComponentDefinitions, ProvidedValues) {
  EnvVarValidator s{schemas::Validator::string(), false};
  check_provided_value(s, "");
  check_provided_value(s, "anything");
  EnvVarValidator n{schemas::Validator::float64(), false};
  auto failed = catch_error([&] { check_provided_value(n, "5"); });
  ASSERT_TRUE(failed.thrown);
  EXPECT_EQ(failed.tag, std::nullopt);
  auto expected =
      n.validator.check_value(QuorvaValue::string("5"),
                              value::TableMapping().namespace_view(value::TableNamespace::global()),
                              virtual_system_mapping::VirtualSystemMapping());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(failed.message, expected->display());
  auto union_text =
      R"({"type":"union","value":[{"type":"literal","value":"a"},{"type":"literal","value":"b"}]})";
  EnvVarValidator u = EnvVarValidator::try_from({union_text, std::nullopt});
  check_provided_value(u, "b");
  EXPECT_TRUE(catch_error([&] { check_provided_value(u, "c"); }).thrown);
}

TEST(ComponentDefinitions, ExportsAndBindings) {
  auto d =
      read_definition(definition({{"exports", branch({pair("x", leaf("_reference/function/a.js:f")),
                                                      pair("x", leaf("_reference/function/b.js:g")),
                                                      pair("a", branch({}))})}}));
  ASSERT_EQ(d.exports.size(), 2u);
  EXPECT_EQ(d.exports.begin()->first.as_str(), "a");
  EXPECT_EQ(d.exports.at(PathComponent::from_str("x")).leaf()->to_string(),
            "_reference/function/b.js:g");
  value::QuorvaObject object = d.to_object();
  auto written = object.get("exports")->as_object()->get("branch")->as_array();
  EXPECT_EQ(written->len(), 2u);
  EXPECT_EQ(
      definition_error(definition({{"exports", branch({pair("a/b", leaf("x"))})}})),
      "Path component a/b can only contain alphanumeric characters, underscores, or periods.");
  EXPECT_EQ(definition_error(definition({{"exports", branch({pair("...", leaf("x"))})}})),
            "Path component ... must have at least one alphanumeric character.");
}

TEST(ComponentDefinitions, BindingNamesAndValues) {
  auto e = catch_error([] { (void)EnvBinding::try_from({SerializedEnvBinding::EnvVar{"1ABC"}}); });
  ASSERT_TRUE(e.thrown);
  EXPECT_EQ(e.tag, std::optional<std::string>("EnvironmentVariableNameInvalid"));
  EXPECT_EQ(
      std::get<EnvBinding::Value>(EnvBinding::try_from({SerializedEnvBinding::Value{""}}).v).value,
      "");
}

TEST(ComponentDefinitions, MountPaths) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/", ""},
      {"/api/v1/x.y/", ""},
      {"", "Condition failed: `s.starts_with('/')`"},
      {"/api", "Condition failed: `s.ends_with('/')`"},
      {"/a*b/", "Condition failed: `!s.contains('*')`"},
      {"a*", "Condition failed: `s.starts_with('/')`"},
      {"/a?b/", "Condition failed: `path.query().is_none()`"},
      {"/a b/", "invalid uri character"},
  };
  for (const auto& [text, expected] : cases) {
    auto c = catch_error([&] { EXPECT_EQ(HttpMountPath::from_str(text).as_str(), text); });
    EXPECT_EQ(c.message, expected) << text;
  }
  EXPECT_EQ(HttpMountPath::from_str("/api/").debug_string(), "HttpMountPath(\"/api/\")");
}

value::QuorvaObject with_child(QuorvaValue child) {
  return definition({{"childComponents", A({std::move(child)})}});
}

TEST(ComponentDefinitions, Instantiations) {
  auto base = [](std::vector<std::pair<std::string_view, QuorvaValue>> extra) {
    std::vector<std::pair<std::string_view, QuorvaValue>> f{{"name", S("chat")},
                                                            {"path", S("lib/chat")}};
    for (auto& e : extra) f.push_back(std::move(e));
    return O(std::move(f));
  };
  auto arg = [](std::string text) { return O({{"type", S("value")}, {"value", S(text)}}); };
  auto absent = read_definition(with_child(base({}))).child_components.at(0);
  EXPECT_EQ(absent.args, std::nullopt);
  EXPECT_TRUE(absent.env.empty());
  auto nulled = read_definition(with_child(base({{"args", N()}}))).child_components.at(0);
  EXPECT_EQ(nulled.args, std::nullopt);
  auto empty = read_definition(with_child(base({{"args", A({})}})));
  ASSERT_TRUE(empty.child_components.at(0).args.has_value());
  value::QuorvaObject empty_written = empty.to_object();
  auto child_obj = (*empty_written.get("childComponents")->as_array())[0].as_object();
  EXPECT_EQ(child_obj->get("args")->as_array()->len(), 0u);
  EXPECT_EQ(child_obj->get("env")->as_array()->len(), 0u);
  EXPECT_EQ(child_obj->get("type")->as_string()->as_str(), "SerializedComponentInstantiation");
  auto absent_obj =
      (*read_definition(with_child(base({}))).to_object().get("childComponents")->as_array())[0];
  EXPECT_TRUE(absent_obj.as_object()->get("args")->is_null());

  auto with_args = read_definition(
      with_child(base({{"args", A({pair("b", arg("1")), pair("a", arg("{\"x\":2}"))})}})));
  const auto& args = *with_args.child_components.at(0).args;
  EXPECT_EQ(args.begin()->first.as_str(), "a");
  EXPECT_EQ(args.at(Identifier::from_str("b")).value, QuorvaValue::float64(1));

  auto bad_arg = catch_error([&] {
    (void)read_definition(with_child(base({{"args", A({pair("a", arg("{"))})}})));
  });
  ASSERT_TRUE(bad_arg.thrown);
  EXPECT_EQ(bad_arg.tag, std::nullopt);
  auto bad_validator = catch_error([&] {
    (void)read_definition(
        definition({{"definitionType", O({{"type", S("childComponent")},
                                          {"name", S("c")},
                                          {"args", A({pair("a", arg("nope"))})}})}}));
  });
  EXPECT_EQ(bad_validator.tag, std::optional<std::string>("InvalidJson"));
  // The name is converted before the path.
  EXPECT_EQ(definition_error(with_child(O({{"name", S("")}, {"path", S("/abs")}}))),
            "Identifier cannot be empty");
}

TEST(ComponentDefinitions, RoundTripsThroughEverySource) {
  auto d = read_definition(definition(
      {{"definitionType", O({{"type", S("childComponent")},
                             {"name", S("c")},
                             {"args", A({pair("a", env_validator(string_validator()))})}})},
       {"httpMounts", O({{"/api/", S("_reference/childComponent/inner")}})},
       {"httpPrefix", S("/p/")},
       {"childComponents",
        A({O({{"name", S("inner")},
              {"path", S("i")},
              {"env", A({pair("K", O({{"type", S("envVar")}, {"name", S("P")}}))})}})})},
       {"envVars", A({pair("K", env_validator(string_validator()))})}}));
  EXPECT_TRUE(ComponentDefinitionMetadata::from_serialized(d.to_serialized()) == d);
  value::QuorvaObject object = d.to_object();
  EXPECT_TRUE(definition_from_object(object) == d);
  auto packed = packed_value::PackedValue::pack_object(object);
  auto from_packed = packed.parse([](value::serde::Deserializer& de) {
    return ComponentDefinitionMetadata::from_serialized(
        value::read<SerializedComponentDefinitionMetadata>(de));
  });
  EXPECT_TRUE(from_packed == d);
  // Copies are deep and independent.
  ComponentDefinitionMetadata copy = d;
  copy.child_components.clear();
  copy.http_mounts.clear();
  EXPECT_EQ(d.child_components.size(), 1u);
  EXPECT_EQ(d.http_mounts.size(), 1u);
}

TEST(ComponentDefinitions, WrittenObjects) {
  auto d = read_definition(definition());
  value::QuorvaObject o = d.to_object();
  std::vector<std::string> names;
  for (const auto& [k, v] : o.fields()) names.emplace_back(k.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"childComponents", "definitionType", "envVars",
                                             "exports", "httpMounts", "httpPrefix", "path"}));
  EXPECT_EQ(o.get("definitionType")->as_object()->len(), 1u);
  EXPECT_EQ(o.get("childComponents")->as_array()->len(), 0u);

  SerializedComponentDefinitionMetadata s = d.to_serialized();
  s.http_mounts = std::map<std::string, std::string>{{"/a\x01/", "x"}};
  EXPECT_EQ(
      catch_error([&] { (void)to_object(s); }).message,
      "Invalid field /a\x01/ for Quorva object: Field name /a\x01/ has invalid character '\\u{1}': "
      "Field names can only contain non-control ASCII characters");
  s.http_mounts.reset();
  EXPECT_TRUE(to_object(s).get("httpMounts")->is_null());

  SerializedComponentInstantiation child{"c", "p", std::nullopt, {}};
  s.child_components.assign(8192, child);
  EXPECT_EQ(to_object(s).get("childComponents")->as_array()->len(), 8192u);
  s.child_components.push_back(child);
  EXPECT_EQ(catch_error([&] { (void)to_object(s); }).message,
            "Array length is too long (8193 > maximum length 8192)");
}

SerializedComponentExport chain(size_t levels) {
  SerializedComponentExport node{SerializedComponentExport::Leaf{"x"}};
  for (size_t i = 0; i < levels; ++i) {
    SerializedComponentExport::Branch b;
    b.branch.emplace_back("n", std::move(node));
    node = SerializedComponentExport{std::move(b)};
  }
  return node;
}

TEST(ComponentDefinitions, ExportTreeLimits) {
  EXPECT_FALSE(catch_error([] { (void)to_value(chain(21)); }).thrown);
  EXPECT_EQ(catch_error([] { (void)to_value(chain(22)); }).message,
            "Value is too nested (nested 65 levels deep > maximum nesting 64)");
  SerializedComponentExport::Branch wide;
  for (size_t i = 0; i < 8193; ++i)
    wide.branch.emplace_back("n", SerializedComponentExport{SerializedComponentExport::Leaf{""}});
  EXPECT_EQ(catch_error([&] { (void)to_value(SerializedComponentExport{wide}); }).message,
            "Array length is too long (8193 > maximum length 8192)");
  wide.branch.pop_back();
  QuorvaValue ok = to_value(SerializedComponentExport{wide});
  EXPECT_TRUE(value::from_value<SerializedComponentExport>(ok) == SerializedComponentExport{wide});
}

// ---------------------------------------------------------------------------------------------
// Component instances

ComponentMetadata read_component(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  return component_from_object(Obj(std::move(fields)));
}
std::string component_error(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  return catch_error([&] { (void)read_component(std::move(fields)); }).message;
}

TEST(ComponentInstances, TypeStateAndOrder) {
  std::string def = doc_id(10, 1).encode();
  std::string parent = doc_id(11, 2).encode();
  auto resource = [](std::string json) { return O({{"type", S("value")}, {"value", S(json)}}); };
  EXPECT_EQ(component_error({{"definitionId", S(def)}, {"parent", N()}, {"name", S("a")}}),
            "Invalid component type");
  EXPECT_EQ(component_error(
                {{"definitionId", S(def)}, {"parent", S(parent)}, {"name", S("a")}, {"args", N()}}),
            "Invalid component type");
  EXPECT_EQ(component_error({{"parent", N()}}), "missing field `definitionId`");
  EXPECT_EQ(component_error({{"definitionId", S(def)}, {"state", S("Unmounted")}}),
            "Invalid component state: Unmounted");
  EXPECT_EQ(component_error({{"definitionId", S(def)}, {"name", S("a")}, {"state", S("bad")}}),
            "Invalid component type");
  auto bad_parent = catch_error([&] {
    (void)read_component({{"definitionId", S(def)},
                          {"parent", S("nope")},
                          {"name", S("a")},
                          {"args", A({})},
                          {"state", S("bad")}});
  });
  EXPECT_TRUE(bad_parent.message.starts_with("Unable to decode ID")) << bad_parent.message;

  auto app = read_component({{"definitionId", S(def)},
                             {"env", A({pair("X", O({{"type", S("value")}, {"value", S("v")}}))})},
                             {"httpPrefix", S("not a mount path")}});
  EXPECT_TRUE(std::holds_alternative<ComponentType::App>(app.component_type.v));
  EXPECT_EQ(app.state, ComponentState::Active);
  EXPECT_EQ(app.parent_and_name(), std::nullopt);
  value::QuorvaObject written = app.to_object();
  for (std::string_view k : {"parent", "name", "args", "env"})
    EXPECT_TRUE(written.get(k)->is_null()) << k;
  EXPECT_EQ(written.get("state")->as_string()->as_str(), "active");
  EXPECT_EQ(written.get("httpPrefix")->as_string()->as_str(), "not a mount path");

  auto child = read_component(
      {{"definitionId", S(def)},
       {"parent", S(parent)},
       {"name", S("chat")},
       {"args", A({pair("b", resource("1")), pair("a", resource("2")), pair("b", resource("3"))})},
       {"state", S("unmounted")}});
  EXPECT_EQ(child.state, ComponentState::Unmounted);
  auto pn = child.parent_and_name();
  ASSERT_TRUE(pn.has_value());
  EXPECT_EQ(pn->first, doc_id(11, 2));
  EXPECT_EQ(pn->second.as_str(), "chat");
  const auto& c = std::get<ComponentType::ChildComponent>(child.component_type.v);
  EXPECT_EQ(*c.args.at(Identifier::from_str("b")).value(), QuorvaValue::float64(3));
  value::QuorvaObject cw = child.to_object();
  EXPECT_EQ(cw.get("env")->as_array()->len(), 0u);
  auto written_args = cw.get("args")->as_array();
  ASSERT_EQ(written_args->len(), 2u);
  EXPECT_EQ((*(*written_args)[0].as_array())[0].as_string()->as_str(), "a");
  EXPECT_TRUE(ComponentMetadata::from_serialized(child.to_serialized()) == child);
}

TEST(ComponentInstances, ParsedThroughDocumentSources) {
  std::string def = doc_id(10, 1).encode();
  value::QuorvaObject body = Obj({{"definitionId", S(def)}});
  auto packed = packed_value::PackedValue::pack_object(body);
  auto from_packed = packed.parse([](value::serde::Deserializer& d) {
    return ComponentMetadata::from_serialized(value::read<SerializedComponentMetadata>(d));
  });
  EXPECT_TRUE(from_packed == component_from_object(body));
  EXPECT_EQ(from_packed.debug_string(),
            "ComponentMetadata { definition_id: " + def +
                ", component_type: App, state: Active, http_prefix: None }");
}

// ---------------------------------------------------------------------------------------------
// Function handles

TEST(FunctionHandles, TextForm) {
  std::string id = doc_id(12, 3).encode();
  auto named =
      FunctionHandle(doc_id(12, 3), sync_types::CanonicalizedUdfPath::from_str("messages.js:send"));
  EXPECT_EQ(named.to_string(), "function://" + id + "#messages:send");
  auto def =
      FunctionHandle(doc_id(12, 3), sync_types::CanonicalizedUdfPath::from_str("folder/jobs.js"));
  EXPECT_EQ(def.to_string(), "function://" + id + "#folder/jobs");
  EXPECT_TRUE(FunctionHandle::from_str(named.to_string()) == named);
  EXPECT_TRUE(FunctionHandle::from_str(def.to_string()) == def);
  EXPECT_EQ(FunctionHandle(doc_id(12, 3), std::nullopt).to_string(), "function://" + id);

  auto daily = FunctionHandle(doc_id(12, 3),
                              sync_types::CanonicalizedUdfPath::from_str("jobs.daily.js:run"));
  auto back = FunctionHandle::from_str(daily.to_string());
  EXPECT_EQ(back.id(), daily.id());
  // The short form drops ".js", so the path read back differs; the id, the handle's meaning, does
  // not.
  EXPECT_NE(back.path(), daily.path());

  for (std::string fragment : {"", "#", "#a b:c", "#x#y"}) {
    auto h = FunctionHandle::from_str("function://" + id + fragment);
    EXPECT_EQ(h.id(), doc_id(12, 3)) << fragment;
  }
  EXPECT_EQ(FunctionHandle::from_str("function://" + id + "#").path(), std::nullopt);
  EXPECT_EQ(catch_error([] { (void)FunctionHandle::from_str("function:/"); }).message,
            "Invalid function handle function:/");
  EXPECT_EQ(catch_error([&] { (void)FunctionHandle::from_str("Function://" + id); }).message,
            "Invalid function handle Function://" + id);
  EXPECT_TRUE(catch_error([] {
                (void)FunctionHandle::from_str("function://");
              }).message.starts_with("Unable to decode ID"));
}

TEST(FunctionHandles, Records) {
  auto root = FunctionHandleMetadata::from_serialized({std::nullopt, "m.js:f", std::nullopt});
  EXPECT_TRUE(root.component.is_root());
  EXPECT_EQ(root.deleted_ts, std::nullopt);
  value::QuorvaObject o = root.to_object();
  EXPECT_EQ(o.len(), 3u);
  EXPECT_TRUE(o.get("component")->is_null());
  EXPECT_TRUE(o.get("deletedTs")->is_null());
  EXPECT_EQ(catch_error([] {
              (void)FunctionHandleMetadata::from_serialized({std::nullopt, "m.js:f", -1});
            }).message,
            "out of range integral type conversion attempted");
  auto deleted = FunctionHandleMetadata::from_serialized({doc_id(5, 9).encode(), "m:f", 42});
  EXPECT_EQ(deleted.to_object().get("deletedTs")->as_int64(), std::optional<int64_t>(42));
  EXPECT_EQ(deleted.to_object().get("path")->as_string()->as_str(), "m.js:f");
  EXPECT_TRUE(FunctionHandleMetadata::from_serialized(deleted.to_serialized()) == deleted);
}

}  // namespace typed_records_test
}  // namespace
}  // namespace quorva::common::components

namespace quorva::common::components {
namespace {
namespace typed_records_test {

static_assert(document::SystemRecord<ComponentDefinitionMetadata>);
static_assert(document::SystemRecord<ComponentMetadata>);
static_assert(document::SystemRecord<FunctionHandleMetadata>);

// The three document sources (owned, borrowed, packed) give the same record, and a conversion
// failure is reported under the document id, except on the packed road, which passes it as is.
TEST(ComponentDocuments, ParsedFromEverySource) {
  value::TabletId tablet;
  tablet.bytes.fill(4);
  value::ResolvedDocumentId id{tablet, doc_id(3, 5)};
  auto make = [&](value::QuorvaObject o) {
    return document::ResolvedDocument::make(id, document::CreationTime::try_from(1000.0),
                                            std::move(o));
  };
  auto check_all = [&]<typename T>(const value::QuorvaObject& body, const T& expected) {
    document::ResolvedDocument doc = make(body);
    EXPECT_TRUE(document::parse_document<T>(doc).value() == expected);
    EXPECT_TRUE(document::parse_document<T>(document::ResolvedDocument(doc)).value() == expected);
    EXPECT_TRUE(document::parse_document<T>(document::PackedDocument::pack(doc)).value() ==
                expected);
  };
  ComponentMetadata component{
      doc_id(10, 1), {ComponentType::App{}}, ComponentState::Active, std::nullopt};
  check_all(component.to_object(), component);
  FunctionHandleMetadata handle{ComponentId::root(),
                                sync_types::CanonicalizedUdfPath::from_str("a.js:f"),
                                sync_types::Timestamp::from_i64(7)};
  check_all(handle.to_object(), handle);
  auto definition_record = definition_from_object(definition());
  check_all(definition_record.to_object(), definition_record);

  // A conversion failure: the state text.
  document::ResolvedDocument bad =
      make(Obj({{"definitionId", S(doc_id(10, 1).encode())}, {"state", S("gone")}}));
  EXPECT_EQ(catch_error([&] { (void)document::parse_document<ComponentMetadata>(bad); }).chain,
            "Failed to parse document id: " + id.developer_id.encode() +
                ": Invalid component state: gone");
  EXPECT_EQ(
      catch_error([&] {
        (void)document::parse_document<ComponentMetadata>(document::PackedDocument::pack(bad));
      }).message,
      "Invalid component state: gone");
  // A reading failure passes unchanged on the borrowed road.
  document::ResolvedDocument unreadable = make(Obj({{"definitionId", I(1)}}));
  EXPECT_EQ(
      catch_error([&] { (void)document::parse_document<ComponentMetadata>(unreadable); }).chain,
      "Invalid type: received Int64, expected String");
}

}  // namespace typed_records_test
}  // namespace
}  // namespace quorva::common::components
