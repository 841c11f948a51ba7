// Stored component records read from document values, packed and in memory: the same content
// gives the same record or the same failure text on both roads.
#include <gtest/gtest.h>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/serialized_records.h"
#include "common/bootstrap_model/components/handles/function_handle.h"
#include "common/bootstrap_model/tests/test_util.h"
#include "common/document/parsed_document.h"
#include "packed_value/opened_serde.h"

namespace quorva::common::components {
namespace {
namespace stored_records_test {

using bootstrap_model::testing::A;
using bootstrap_model::testing::B;
using bootstrap_model::testing::Bytes;
using bootstrap_model::testing::catch_error;
using bootstrap_model::testing::F;
using bootstrap_model::testing::I;
using bootstrap_model::testing::N;
using bootstrap_model::testing::O;
using bootstrap_model::testing::Obj;
using bootstrap_model::testing::S;
using value::QuorvaValue;

// Reads T from `v` in memory and from the packed form of {"x": v}; both must agree. Returns ""
// on success, else the failure text.
template <typename T>
std::string read_both(const QuorvaValue& v, std::optional<T>* out = nullptr) {
  std::optional<T> owned;
  auto a = catch_error([&] { owned.emplace(value::from_value<T>(v)); });
  auto packed = packed_value::PackedValue::pack_object(Obj({{"x", v}}));
  std::optional<T> from_packed;
  auto b = catch_error([&] {
    std::array<std::string_view, 1> path{"x"};
    packed_value::OpenedValueDeserializer d(*packed.open_path(path));
    from_packed.emplace(value::read<T>(d));
  });
  EXPECT_EQ(a.message, b.message);
  if (owned && from_packed) {
    EXPECT_TRUE(*owned == *from_packed);
  }
  if (out != nullptr) *out = std::move(owned);
  return a.message;
}

template <typename T>
std::string read_record(const value::QuorvaObject& object) {
  auto a = catch_error([&] { (void)value::from_value<T>(QuorvaValue(object)); });
  auto packed = packed_value::PackedValue::pack_object(object);
  auto b = catch_error(
      [&] { (void)packed.parse([](value::serde::Deserializer& d) { return value::read<T>(d); }); });
  EXPECT_EQ(a.message, b.message);
  return a.message;
}

struct Case {
  const char* what;
  QuorvaValue value;
  std::string expected;  // "" when the read succeeds
};

QuorvaValue child_type(QuorvaValue name, QuorvaValue args) {
  return O({{"type", S("childComponent")}, {"name", std::move(name)}, {"args", std::move(args)}});
}
QuorvaValue validator(std::string_view text) {
  return O({{"type", S("value")}, {"value", S(text)}});
}

TEST(StoredRecords, DefinitionTypeWording) {
  const std::string kList = "`app` or `childComponent`";
  const std::string kEnum = "internally tagged enum SerializedComponentDefinitionType";
  std::vector<Case> cases;
  cases.push_back({"app object", O({{"type", S("app")}, {"extra", I(1)}}), ""});
  cases.push_back({"app array", A({S("app")}), ""});
  cases.push_back({"capital", O({{"type", S("App")}}), "unknown variant `App`, expected " + kList});
  cases.push_back({"upper", O({{"type", S("CHILDCOMPONENT")}}),
                   "unknown variant `CHILDCOMPONENT`, expected " + kList});
  cases.push_back({"empty tag", O({{"type", S("")}}), "unknown variant ``, expected " + kList});
  cases.push_back({"no tag", O({{"name", S("x")}}), "missing field `type`"});
  cases.push_back({"empty array", A({}), "missing field `type`"});
  cases.push_back(
      {"int tag", O({{"type", I(0)}}), "Invalid type: received Int64, expected String"});
  cases.push_back({"null tag", O({{"type", N()}}), "Invalid type: received Null, expected String"});
  cases.push_back(
      {"bytes tag", O({{"type", Bytes("app")}}), "Invalid type: received Bytes, expected String"});
  cases.push_back({"array int tag", A({I(1)}), "Invalid type: received Int64, expected String"});
  cases.push_back({"string", S("app"), "invalid type: string \"app\", expected " + kEnum});
  cases.push_back(
      {"escaped string", S("a\"b\n"), "invalid type: string \"a\\\"b\\n\", expected " + kEnum});
  cases.push_back({"app with element", A({S("app"), I(1)}),
                   "invalid length 1, expected 0 elements in sequence"});
  cases.push_back({"child ok", child_type(S("c"), A({})), ""});
  cases.push_back({"child no args", O({{"type", S("childComponent")}, {"name", S("c")}}),
                   "missing field `args`"});
  cases.push_back({"child nothing", O({{"type", S("childComponent")}}), "missing field `name`"});
  // Stored objects deliver args before name, so args is the field met first.
  cases.push_back({"child field order", child_type(I(1), N()),
                   "invalid type: unit value, expected a sequence"});
  cases.push_back(
      {"child name int", child_type(I(1), A({})), "invalid type: integer `1`, expected a string"});
  cases.push_back({"child array", A({S("childComponent"), S("c"), A({})}), ""});
  cases.push_back({"child array short", A({S("childComponent"), S("c")}),
                   "invalid length 1, expected struct variant "
                   "SerializedComponentDefinitionType::ChildComponent with 2 elements"});
  cases.push_back({"child array long", A({S("childComponent"), S("c"), A({}), N()}),
                   "invalid length 3, expected 2 elements in sequence"});
  cases.push_back({"arg pair", child_type(S("c"), A({A({S("a"), validator("{}")})})), ""});
  cases.push_back({"arg pair array validator",
                   child_type(S("c"), A({A({S("a"), A({S("value"), S("{}")})})})), ""});
  cases.push_back(
      {"arg bytes name", child_type(S("c"), A({A({Bytes("a"), validator("{}")})})), ""});
  cases.push_back({"arg name only", child_type(S("c"), A({A({S("a")})})),
                   "invalid length 1, expected a tuple of size 2"});
  cases.push_back({"arg empty", child_type(S("c"), A({A({})})),
                   "invalid length 0, expected a tuple of size 2"});
  cases.push_back({"arg three", child_type(S("c"), A({A({S("a"), validator("{}"), N()})})),
                   "invalid length 3, expected 2 elements in sequence"});
  cases.push_back({"arg object", child_type(S("c"), A({O({})})),
                   "invalid type: map, expected a tuple of size 2"});
  cases.push_back({"arg name bad bytes",
                   child_type(S("c"), A({A({Bytes("\xff"), validator("{}")})})),
                   "invalid value: byte array, expected a string"});
  cases.push_back(
      {"validator no tag", child_type(S("c"), A({A({S("a"), O({})})})), "missing field `type`"});
  cases.push_back({"validator tag", child_type(S("c"), A({A({S("a"), O({{"type", S("Value")}})})})),
                   "unknown variant `Value`, expected `value`"});
  cases.push_back({"validator int tag",
                   child_type(S("c"), A({A({S("a"), O({{"type", I(0)}, {"value", S("")}})})})),
                   "invalid type: integer `0`, expected variant identifier"});
  cases.push_back(
      {"validator bytes tag",
       child_type(S("c"), A({A({S("a"), O({{"type", Bytes("value")}, {"value", S("")}})})})), ""});
  cases.push_back({"validator bad bytes tag",
                   child_type(S("c"), A({A({S("a"), O({{"type", Bytes("v\xff")}})})})),
                   "unknown variant `v\xEF\xBF\xBD`, expected `value`"});
  cases.push_back({"validator string", child_type(S("c"), A({A({S("a"), S("v")})})),
                   "invalid type: string \"v\", expected internally tagged enum "
                   "SerializedComponentArgumentValidator"});
  cases.push_back({"validator no value",
                   child_type(S("c"), A({A({S("a"), O({{"type", S("value")}})})})),
                   "missing field `value`"});
  cases.push_back({"validator array short", child_type(S("c"), A({A({S("a"), A({S("value")})})})),
                   "invalid length 0, expected struct variant "
                   "SerializedComponentArgumentValidator::Value with 1 element"});
  for (const Case& c : cases) {
    std::optional<SerializedComponentDefinitionType> out;
    EXPECT_EQ(read_both(c.value, &out), c.expected) << c.what;
  }
}

TEST(StoredRecords, ChildComponentKeepsArgumentOrderAndRepeats) {
  std::optional<SerializedComponentDefinitionType> out;
  ASSERT_EQ(
      read_both(child_type(S("c"), A({A({S("b"), validator("1")}), A({S("a"), validator("2")}),
                                      A({S("b"), A({S("value"), S("3")})})})),
                &out),
      "");
  auto& child = std::get<SerializedComponentDefinitionType::ChildComponent>(out->v);
  EXPECT_EQ(child.name, "c");
  ASSERT_EQ(child.args.size(), 3u);
  EXPECT_EQ(child.args[0].first, "b");
  EXPECT_EQ(child.args[1].first, "a");
  EXPECT_EQ(child.args[2].second.value, "3");
}

TEST(StoredRecords, BindingsValidatorsAndArgumentsWording) {
  const std::string kBinding = "internally tagged enum SerializedEnvBinding";
  std::vector<std::pair<Case, int>> cases;  // record: 0 binding, 1 env validator, 2 argument
  auto add = [&](int record, const char* what, QuorvaValue v, std::string expected) {
    cases.push_back({Case{what, std::move(v), std::move(expected)}, record});
  };
  add(0, "null", N(), "invalid type: unit value, expected " + kBinding);
  add(0, "int", I(5), "invalid type: integer `5`, expected " + kBinding);
  add(0, "float", F(1), "invalid type: floating point `1.0`, expected " + kBinding);
  add(0, "bool", B(true), "invalid type: boolean `true`, expected " + kBinding);
  add(0, "bytes", Bytes("x"), "invalid type: byte array, expected " + kBinding);
  add(0, "env_var", O({{"type", S("env_var")}}),
      "unknown variant `env_var`, expected `value` or `envVar`");
  add(0, "envVar no name", O({{"type", S("envVar")}, {"value", S("x")}}), "missing field `name`");
  add(0, "envVar bytes name", O({{"type", S("envVar")}, {"name", Bytes("NAME")}}), "");
  add(0, "envVar bad bytes", O({{"type", S("envVar")}, {"name", Bytes("\xc3")}}),
      "invalid value: byte array, expected a string");
  add(0, "value array", A({S("value"), S("x")}), "");
  add(0, "value array long", A({S("value"), S("x"), S("y")}),
      "invalid length 2, expected 1 element in sequence");
  add(0, "envVar array short", A({S("envVar")}),
      "invalid length 0, expected struct variant SerializedEnvBinding::EnvVar with 1 element");
  add(1, "optional tag", O({{"type", S("optional")}}),
      "unknown variant `optional`, expected `value`");
  add(1, "no optional", O({{"type", S("value")}, {"value", S("{}")}, {"extra", I(3)}}), "");
  add(1, "optional null", O({{"type", S("value")}, {"value", S("{}")}, {"optional", N()}}), "");
  add(1, "optional int", O({{"type", S("value")}, {"value", S("{}")}, {"optional", I(1)}}),
      "invalid type: integer `1`, expected a boolean");
  add(1, "array with false", A({S("value"), S("{}"), B(false)}), "");
  add(1, "array too long", A({S("value"), S("{}"), B(false), I(1)}),
      "invalid length 3, expected 2 elements in sequence");
  add(1, "array too short", A({S("value")}),
      "invalid length 0, expected struct variant SerializedEnvVarValidator::Value with 2 elements");
  add(2, "float value", O({{"type", S("value")}, {"value", F(1)}}),
      "invalid type: floating point `1.0`, expected a string");
  add(2, "empty value", O({{"type", S("value")}, {"value", S("")}}), "");
  add(2, "optional tag", O({{"type", S("optional")}}),
      "unknown variant `optional`, expected `value`");
  for (const auto& [c, record] : cases) {
    std::string got = record == 0   ? read_both<SerializedEnvBinding>(c.value)
                      : record == 1 ? read_both<SerializedEnvVarValidator>(c.value)
                                    : read_both<SerializedComponentArgument>(c.value);
    EXPECT_EQ(got, c.expected) << c.what;
  }
  std::optional<SerializedEnvVarValidator> v;
  read_both(A({S("value"), S("{}"), B(false)}), &v);
  EXPECT_EQ(v->optional, std::optional<bool>(false));
  read_both(O({{"type", S("value")}, {"value", S("{}")}, {"optional", N()}}), &v);
  EXPECT_EQ(v->optional, std::nullopt);
}

TEST(StoredRecords, UnknownVariantLists) {
  EXPECT_EQ(json::unknown_variant("x", json::expected_names({"a"})),
            "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", json::expected_names({"a", "b"})),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", json::expected_names({"a", "b", "c"})),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

value::QuorvaObject minimal_definition(
    std::vector<std::pair<std::string_view, QuorvaValue>> extra = {}) {
  std::vector<std::pair<std::string_view, QuorvaValue>> fields{
      {"path", S("")},
      {"definitionType", O({{"type", S("app")}})},
      {"childComponents", A({})},
      {"exports", O({{"type", S("branch")}, {"branch", A({})}})}};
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

value::QuorvaObject without(value::QuorvaObject o, std::vector<std::string_view> names) {
  value::FieldMap m;
  for (const auto& [k, v] : o.fields()) {
    if (std::find(names.begin(), names.end(), k.as_str()) == names.end()) m.insert_or_assign(k, v);
  }
  return value::QuorvaObject::try_from(std::move(m));
}

TEST(StoredRecords, DefinitionFieldRules) {
  using D = SerializedComponentDefinitionMetadata;
  EXPECT_EQ(read_record<D>(minimal_definition()), "");
  auto d =
      value::from_value<D>(QuorvaValue(minimal_definition({{"httpPrefix", N()}, {"other", I(1)}})));
  EXPECT_EQ(d.http_prefix, std::nullopt);
  EXPECT_EQ(d.http_mounts, std::nullopt);
  EXPECT_EQ(d.env_vars, std::nullopt);
  const std::vector<std::pair<value::QuorvaObject, std::string>> cases{
      {minimal_definition({{"httpPrefix", I(1)}}), "Invalid type: received Int64, expected String"},
      {without(minimal_definition(), {"definitionType", "exports"}),
       "missing field `definitionType`"},
      {without(minimal_definition({{"Path", S("")}}), {"path"}), "missing field `path`"},
      {minimal_definition({{"childComponents", N()}}),
       "Invalid type: received Null, expected Array"},
      {without(minimal_definition(), {"childComponents"}), "missing field `childComponents`"},
      {minimal_definition({{"httpMounts", A({})}}),
       "Invalid type: received Array, expected Object"},
      {minimal_definition({{"httpMounts", O({{"/a/", I(1)}})}}),
       "Invalid type: received Int64, expected String"},
      {minimal_definition({{"envVars", A({O({})})}}),
       "Invalid type: received Object, expected Array"},
      {minimal_definition({{"envVars", A({A({I(1)})})}}),
       "Invalid type: received Int64, expected String"},
      {minimal_definition({{"envVars", A({A({Bytes("A"), N()})})}}),
       "Invalid type: received Bytes, expected String"},
      {minimal_definition({{"envVars", A({A({})})}}),
       "invalid length 0, expected a tuple of size 2"},
      {minimal_definition({{"envVars", A({A({S("A")})})}}),
       "invalid length 1, expected a tuple of size 2"},
      {minimal_definition({{"envVars", A({A({S("A"), validator("{}"), I(1)})})}}),
       "Items remaining after deserialization"},
      {minimal_definition({{"envVars", A({A({S("A"), O({}), I(1)})})}}), "missing field `type`"},
      {minimal_definition({{"envVars", A({A({S("A"), validator("{}")}), I(2)})}}),
       "Invalid type: received Int64, expected Array"},
      {minimal_definition(
           {{"childComponents", A({O({{"name", S("a")}, {"path", S("p")}, {"env", N()}})})}}),
       "Invalid type: received Null, expected Array"},
      {minimal_definition({{"childComponents", A({O({})})}}), "missing field `name`"},
      {minimal_definition({{"definitionType", N()}}),
       "invalid type: unit value, expected internally tagged enum "
       "SerializedComponentDefinitionType"},
  };
  for (const auto& [object, expected] : cases) EXPECT_EQ(read_record<D>(object), expected);
  EXPECT_EQ(read_record<D>(minimal_definition()), "");
  auto arr = catch_error([] { (void)value::from_value<D>(A({})); });
  EXPECT_EQ(arr.message, "Invalid type: received Array, expected Object");
}

TEST(StoredRecords, InstantiationEnvAbsentNullAndArgs) {
  using D = SerializedComponentDefinitionMetadata;
  auto read = [](QuorvaValue child) {
    return value::from_value<D>(
               QuorvaValue(minimal_definition({{"childComponents", A({std::move(child)})}})))
        .child_components.at(0);
  };
  auto c = read(
      O({{"name", S("a")}, {"path", S("p")}, {"type", S("SerializedComponentInstantiation")}}));
  EXPECT_TRUE(c.env.empty());
  EXPECT_EQ(c.args, std::nullopt);
  c = read(O({{"name", S("a")}, {"path", S("p")}, {"args", A({})}}));
  ASSERT_TRUE(c.args.has_value());
  EXPECT_TRUE(c.args->empty());
  c = read(O({{"name", S("a")},
              {"path", S("p")},
              {"env", A({A({S("X"), O({{"type", S("envVar")}, {"name", S("Y")}})}),
                         A({S("X"), A({S("value"), S("v")})})})}}));
  ASSERT_EQ(c.env.size(), 2u);
  EXPECT_EQ(std::get<SerializedEnvBinding::Value>(c.env[1].second.v).value, "v");
}

TEST(StoredRecords, ComponentAndHandleRecords) {
  EXPECT_EQ(read_record<SerializedComponentMetadata>(Obj({{"definitionId", S("x")}})), "");
  EXPECT_EQ(read_record<SerializedComponentMetadata>(Obj({{"definitionId", N()}})),
            "Invalid type: received Null, expected String");
  EXPECT_EQ(read_record<SerializedComponentMetadata>(Obj({{"_id", S("x")}})),
            "missing field `definitionId`");
  EXPECT_EQ(read_record<SerializedComponentMetadata>(
                Obj({{"definitionId", S("x")}, {"env", A({A({S("A"), O({{"type", I(1)}})})})}})),
            "Invalid type: received Int64, expected String");
  auto m = value::from_value<SerializedComponentMetadata>(
      QuorvaValue(Obj({{"definitionId", S("x")}, {"env", N()}, {"args", A({})}})));
  EXPECT_EQ(m.env, std::nullopt);
  EXPECT_TRUE(m.args.has_value() && m.args->empty());
  EXPECT_EQ(read_record<SerializedFunctionHandleMetadata>(
                Obj({{"path", S("a.js:f")}, {"deletedTs", F(1)}})),
            "Invalid type: received Float64, expected Int64");
  EXPECT_EQ(read_record<SerializedFunctionHandleMetadata>(Obj({{"path", S("a.js:f")}})), "");
  EXPECT_EQ(read_record<SerializedFunctionHandleMetadata>(Obj({{"component", N()}})),
            "missing field `path`");
}

QuorvaValue leaf(std::string_view text) { return O({{"type", S("leaf")}, {"leaf", S(text)}}); }
QuorvaValue branch(std::vector<QuorvaValue> children) {
  return O({{"type", S("branch")}, {"branch", A(std::move(children))}});
}

TEST(StoredRecords, ExportTreeReading) {
  const std::string kEnum = "internally tagged enum SerializedComponentExport";
  std::vector<Case> cases;
  cases.push_back({"leaf", leaf("_reference/function/a.js:f"), ""});
  cases.push_back(
      {"leaf with branch", O({{"type", S("leaf")}, {"leaf", S("x")}, {"branch", I(1)}}), ""});
  cases.push_back({"empty branch", branch({}), ""});
  cases.push_back({"capital", O({{"type", S("Leaf")}, {"leaf", S("x")}}),
                   "unknown variant `Leaf`, expected `branch` or `leaf`"});
  cases.push_back(
      {"twig", O({{"type", S("twig")}}), "unknown variant `twig`, expected `branch` or `leaf`"});
  cases.push_back({"no leaf", O({{"type", S("leaf")}}), "missing field `leaf`"});
  cases.push_back({"root bytes tag", O({{"type", Bytes("leaf")}, {"leaf", S("x")}}),
                   "Invalid type: received Bytes, expected String"});
  cases.push_back({"array root", A({S("leaf"), S("x")}), ""});
  cases.push_back({"array no field", A({S("branch")}),
                   "invalid length 0, expected struct variant SerializedComponentExport::Branch "
                   "with 1 element"});
  cases.push_back({"array two fields", A({S("leaf"), S("x"), S("y")}),
                   "invalid length 2, expected 1 element in sequence"});
  cases.push_back({"null", N(), "invalid type: unit value, expected " + kEnum});
  cases.push_back({"child bytes tag",
                   branch({A({S("a"), O({{"type", Bytes("leaf")}, {"leaf", S("x")}})})}), ""});
  cases.push_back({"child array node", branch({A({S("a"), A({S("leaf"), S("x")})})}), ""});
  cases.push_back({"child three", branch({A({S("a"), leaf("x"), N()})}),
                   "invalid length 3, expected 2 elements in sequence"});
  cases.push_back({"child int tag", branch({A({S("a"), O({{"type", I(1)}, {"leaf", S("x")}})})}),
                   "invalid type: integer `1`, expected variant identifier"});
  cases.push_back({"child string", branch({A({S("a"), S("x")})}),
                   "invalid type: string \"x\", expected " + kEnum});
  cases.push_back({"branch not seq", O({{"type", S("branch")}, {"branch", O({})}}),
                   "invalid type: map, expected a sequence"});
  cases.push_back({"leaf not text", O({{"type", S("leaf")}, {"leaf", I(3)}}),
                   "invalid type: integer `3`, expected a string"});
  for (const Case& c : cases)
    EXPECT_EQ(read_both<SerializedComponentExport>(c.value), c.expected) << c.what;

  std::optional<SerializedComponentExport> tree;
  read_both(branch({A({S("b"), leaf("1")}), A({S("a"), branch({})}), A({S("b"), leaf("2")})}),
            &tree);
  const auto& children = std::get<SerializedComponentExport::Branch>(tree->v).branch;
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].first, "b");
  EXPECT_EQ(children[2].first, "b");
  EXPECT_EQ(std::get<SerializedComponentExport::Leaf>(children[2].second.v).leaf, "2");
  // Written back: exactly two fields per node, and reading the written value gives the tree.
  QuorvaValue written = to_value(*tree);
  EXPECT_EQ(written.as_object()->len(), 2u);
  EXPECT_TRUE(value::from_value<SerializedComponentExport>(written) == *tree);
  std::optional<SerializedComponentExport> again;
  read_both(written, &again);
  EXPECT_TRUE(*again == *tree);
}

TEST(StoredRecords, ParseRestoresParentBuffer) {
  auto inner = packed_value::PackedValue::pack_object(minimal_definition());
  auto outer = packed_value::PackedValue::pack_object(Obj({{"definitionId", S("x")}}));
  const auto* before = packed_value::parent_buffer();
  outer.parse([&](value::serde::Deserializer&) {
    const auto* during = packed_value::parent_buffer();
    EXPECT_EQ(during, &outer.buffer());
    auto failed = catch_error([&] {
      inner.parse([](value::serde::Deserializer& d) {
        return value::read<SerializedComponentMetadata>(d);
      });
    });
    EXPECT_EQ(failed.message, "missing field `definitionId`");
    EXPECT_EQ(packed_value::parent_buffer(), during);
    return 0;
  });
  EXPECT_EQ(packed_value::parent_buffer(), before);
}

}  // namespace stored_records_test
}  // namespace
}  // namespace quorva::common::components
