// Component resources, their stored form in document values, packed values and JSON, and lists
// of named resources.
#include "common/component_refs/resource.h"

#include <gtest/gtest.h>

#include "common/component_refs/component_id_text.h"
#include "packed_value/opened_serde.h"
#include "packed_value/packed_value.h"
#include "value/value_json.h"
#include "base/error/testing.h"

namespace quorva::common::components {
namespace {
namespace resource_test {

using errors::testing::error_text;

CanonicalizedComponentFunctionPath path(std::string_view component, std::string_view udf) {
  return CanonicalizedComponentFunctionPath{ComponentPath::from_str(component),
                                            sync_types::CanonicalizedUdfPath::from_str(udf)};
}

SerializedResource from_value_text(std::string_view internal_json) {
  return value::from_value<SerializedResource>(value::json_deserialize(internal_json));
}

TEST(Resources, ConversionsToAndFromTheStoredForm) {
  auto v = value::json_deserialize(R"({"a":{"$integer":"AQAAAAAAAAA="},"b":[1.5,"x"]})");
  Resource value_resource(v);
  auto stored = SerializedResource::try_from(value_resource);
  EXPECT_EQ(std::get<SerializedResource::Value>(stored.variant()).value, value::json_serialize(v));
  EXPECT_EQ(Resource::try_from(stored), value_resource);

  Resource function(path("tools/chat", "messages:send"));
  EXPECT_EQ(Resource::try_from(SerializedResource::try_from(function)), function);

  // A resolved system function is stored like a function named by path; its id is dropped.
  std::array<uint8_t, 16> bytes;
  bytes.fill(4);
  Resource resolved(ResolvedComponentFunctionPath{
      ComponentId::child(3, bytes), sync_types::CanonicalizedUdfPath::from_str("_system/x:f"),
      ComponentPath::from_str("tools")});
  auto back = Resource::try_from(SerializedResource::try_from(resolved));
  EXPECT_EQ(back.kind(), Resource::Kind::Function);
  EXPECT_EQ(*back.function(), path("tools", "_system/x.js:f"));
  EXPECT_EQ(Resource(path("", "m:f")).debug_string(),
            "Function(CanonicalizedComponentFunctionPath { component: [], udf_path: m.js:f })");
}

TEST(Resources, StoredValueTextIsOnlyCheckedOnConversion) {
  SerializedResource broken = SerializedResource::from_json_text(R"({"type":"value","value":"{"})");
  EXPECT_NE(error_text([&] { Resource::try_from(broken); }), "<no error>");
  SerializedResource trailing(SerializedResource::Value{"1 2"});
  EXPECT_NE(error_text([&] { Resource::try_from(trailing); }).find("trailing characters"),
            std::string::npos);
  SerializedResource bad_field(SerializedResource::Value{R"({"$x":1,"y":2})"});
  EXPECT_NE(error_text([&] { Resource::try_from(bad_field); }), "<no error>");
  SerializedResource bad_path(SerializedResource::Function{{"a//b", "m:f"}});
  EXPECT_EQ(error_text([&] { Resource::try_from(bad_path); }), "Identifier cannot be empty");
}

TEST(StoredResources, WrittenTagFirst) {
  SerializedResource root_fn = SerializedResource::try_from(Resource(path("", "m:f")));
  EXPECT_EQ(root_fn.serialize(),
            R"({"type":"function","path":{"component":"","udfPath":"m.js:f"}})");
  EXPECT_EQ(json::to_string(root_fn.to_json()), root_fn.serialize());
  SerializedResource value(SerializedResource::Value{"[1.0]"});
  EXPECT_EQ(value.serialize(), R"({"type":"value","value":"[1.0]"})");
  // In a document value the fields are in name order, like any object.
  EXPECT_EQ(value::json_serialize(value::to_value(root_fn)),
            R"({"path":{"component":"","udfPath":"m.js:f"},"type":"function"})");
  for (const auto& r : {root_fn, value}) {
    EXPECT_EQ(value::from_value<SerializedResource>(value::to_value(r)), r);
    EXPECT_EQ(SerializedResource::from_json_text(r.serialize()), r);
  }
}

TEST(StoredResources, ReaderAcceptsAnyKeyOrderExtraKeysAndTheArrayForm) {
  SerializedResource expected(SerializedResource::Value{"1"});
  for (std::string text :
       {R"({"type":"value","value":"1"})", R"({"value":"1","type":"value"})",
        R"({"value":"1","path":{"x":1},"type":"value","zz":[]})", R"(["value","1"])"}) {
    EXPECT_EQ(SerializedResource::from_json_text(text), expected) << text;
  }
  EXPECT_EQ(from_value_text(R"(["function",["","m:f"]])"),
            SerializedResource(SerializedResource::Function{{"", "m:f"}}));
}

TEST(StoredResources, ReaderRefusalsInJson) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"null", "invalid type: unit value, expected internally tagged enum SerializedResource"},
      {"\"value\"",
       "invalid type: string \"value\", expected internally tagged enum SerializedResource"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"Value","value":"1"})",
       "unknown variant `Value`, expected `value` or `function`"},
      {R"(["FUNCTION"])", "unknown variant `FUNCTION`, expected `value` or `function`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"value"})", "missing field `value`"},
      {R"({"type":"function","value":"1"})", "missing field `path`"},
      {R"({"type":"value","value":5})", "invalid type: integer `5`, expected a string"},
      {R"(["value"])",
       "invalid length 0, expected struct variant SerializedResource::Value with 1 element"},
      {R"(["function"])",
       "invalid length 0, expected struct variant SerializedResource::Function with 1 element"},
      {R"(["value","1","2"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"function","path":{"component":""}})", "missing field `udfPath`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { SerializedResource::from_json_text(c.text); }), c.error) << c.text;
  }
  // A repeated key is refused by the JSON reader itself, with its position.
  EXPECT_EQ(
      error_text([] { SerializedResource::from_json_text(R"({"type":"value","type":"value"})"); }),
      "duplicate field `type` at line 1 column 23");
}

TEST(StoredResources, ReaderRefusalsInDocumentValues) {
  // Kinds asked for by shape are checked by the value bridge.
  EXPECT_EQ(error_text([] { from_value_text(R"({"type":{"$integer":"AQAAAAAAAAA="}})"); }),
            "Invalid type: received Int64, expected String");
  EXPECT_EQ(error_text([] { from_value_text(R"({"type":"value","value":true})"); }),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(error_text([] { from_value_text("12.5"); }),
            "invalid type: floating point `12.5`, expected internally tagged enum "
            "SerializedResource");
}

TEST(NamedResources, ValueFormRoundTripsAndRefusals) {
  NamedResources list = {
      {"limit", SerializedResource(SerializedResource::Value{"5.0"})},
      {"limit", SerializedResource(SerializedResource::Function{{"a", "m.js:f"}})},
  };
  value::QuorvaValue v = named_resources_to_value(list);
  EXPECT_EQ(named_resources_from_value(v), list);  // order and repeats kept
  EXPECT_TRUE(named_resources_to_value(std::nullopt).is_null());
  value::QuorvaValue empty = named_resources_to_value(NamedResources{});
  ASSERT_NE(empty.as_array(), nullptr);
  EXPECT_EQ(empty.as_array()->len(), 0u);
  EXPECT_TRUE(named_resources_from_value(empty).empty());

  struct Case {
    std::string internal_json;
    std::string error;
  };
  std::vector<Case> cases = {
      {"null", "Invalid type: received Null, expected Array"},
      {"[1.0]", "Invalid type: received Float64, expected Array"},
      {"[[]]", "invalid length 0, expected a tuple of size 2"},
      {R"([["x"]])", "invalid length 1, expected a tuple of size 2"},
      {R"([[true,["value","1"]]])", "Invalid type: received Boolean, expected String"},
      {R"([["x",["value","1"],"extra"]])", "Items remaining after deserialization"},
      {R"([["x",{"type":"nope"}]])", "unknown variant `nope`, expected `value` or `function`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_text([&] { named_resources_from_value(value::json_deserialize(c.internal_json)); }),
        c.error)
        << c.internal_json;
  }
}

TEST(NamedResources, WrittenAsAFieldOfAnObjectBeingBuilt) {
  value::ValueSerializer s;
  auto m = s.serialize_map(2);
  serialize_named_resources(*m, "args", NamedResources{{"n", SerializedResource()}});
  serialize_named_resources(*m, "none", std::nullopt);
  m->end();
  EXPECT_EQ(value::json_serialize(s.take()),
            R"({"args":[["n",{"type":"value","value":""}]],"none":null})");
  value::ValueSerializer bad;
  auto m2 = bad.serialize_map(1);
  EXPECT_THROW(serialize_named_resources(*m2, "$args", std::nullopt), errors::Error);
}

// A record holding the list, as a component instance record does.
struct ArgsRecord {
  NamedResources args;
  static constexpr std::string_view kRecordName = "ArgsRecord";
  static constexpr auto record_fields() {
    return std::tuple(value::field("args", &ArgsRecord::args));
  }
};

TEST(NamedResources, ReadInPlaceFromPackedValues) {
  NamedResources list = {{"a", SerializedResource(SerializedResource::Value{"1.0"})},
                         {"b", SerializedResource(SerializedResource::Function{{"", "m.js:f"}})}};
  value::QuorvaObject record = value::QuorvaValue::object({}).into_object().insert(
      value::FieldName::from_str("args"), named_resources_to_value(list));
  auto packed = packed_value::PackedValue::pack_object(record);
  auto read = packed.parse(
      [](value::serde::Deserializer& d) { return value::Serde<ArgsRecord>::deserialize(d).args; });
  EXPECT_EQ(read, list);
}

TEST(ResourceMaps, JsonObjectsInNameOrder) {
  ResourceMap map = {{"b", SerializedResource(SerializedResource::Value{"2.0"})},
                     {"a", SerializedResource(SerializedResource::Function{{"", "m.js:f"}})}};
  std::string text = json::to_string(resource_map_to_json(map));
  EXPECT_EQ(text, R"({"a":{"type":"function","path":{"component":"","udfPath":"m.js:f"}},)"
                  R"("b":{"type":"value","value":"2.0"}})");
  EXPECT_EQ(resource_map_from_json_text(text), map);
  EXPECT_EQ(resource_map_from_json(json::parse(text)), map);

  // The later of two equal names wins.
  auto twice = resource_map_from_json_text(
      R"({"x":{"type":"value","value":"1"},"x":{"type":"value","value":"2"}})");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.at("x"), SerializedResource(SerializedResource::Value{"2"}));

  // Errors name the member and its position.
  std::string error =
      error_text([] { resource_map_from_json_text(R"({"ok":["value","1"],"bad":{"type":3}})"); });
  EXPECT_NE(error.find("bad"), std::string::npos) << error;
  EXPECT_NE(error.find("expected variant identifier"), std::string::npos) << error;
  EXPECT_NE(error.find("line 1 column"), std::string::npos) << error;
  // A tree reader names the member too.
  EXPECT_EQ(error_text([] { resource_map_from_json(json::parse(R"({"a":{"type":"value"}})")); }),
            "a: missing field `value`");
  EXPECT_EQ(error_text([] { resource_map_from_json_text("[]"); }),
            "invalid type: sequence, expected a map at line 1 column 0");
}

}  // namespace resource_test
}  // namespace
}  // namespace quorva::common::components
