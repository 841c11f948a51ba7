// The direct reader of component instance records from packed documents against the generic
// record reader: for every document, the same record or the same failure text, whether the
// direct reader takes the document or hands it back.
#include "common/bootstrap_model/components/packed_component_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/tests/test_util.h"
#include "packed_value/opened_serde.h"

namespace quorva::common::components {
namespace {
namespace packed_component_reader_test {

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

QuorvaValue value_resource(std::string_view json) {
  return O({{"type", S("value")}, {"value", S(json)}});
}
QuorvaValue env_var(std::string_view name) { return O({{"type", S("envVar")}, {"name", S(name)}}); }

// A child instance as this system writes it, with `changes` applied over its fields.
value::QuorvaObject child(std::vector<std::pair<std::string_view, QuorvaValue>> changes = {}) {
  std::vector<std::pair<std::string_view, QuorvaValue>> fields{
      {"_id", S("jd7aaaaaaaaaaaaaaaaaaaaaaaaaaaa1")},
      {"_creationTime", F(1.7e12)},
      {"definitionId", S("kg2bbbbbbbbbbbbbbbbbbbbbbbbbbbb1")},
      {"parent", S("kh5cccccccccccccccccccccccccccc1")},
      {"name", S("component_1")},
      {"args", A({A({S("limit"), value_resource("{\"$integer\":\"ZAAAAAAAAAA=\"}")}),
                  A({S("mode"), value_resource("\"fast\"")})})},
      {"env", A({A({S("API_KEY"), env_var("PARENT_API_KEY")}),
                 A({S("REGION"), O({{"type", S("value")}, {"value", S("eu-west-1")}})})})},
      {"state", S("active")},
      {"httpPrefix", N()},
  };
  for (auto& [name, v] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == name; });
    if (it == fields.end()) {
      fields.emplace_back(name, std::move(v));
    } else {
      it->second = std::move(v);
    }
  }
  return Obj(std::move(fields));
}

struct Case {
  const char* what;
  value::QuorvaObject document;
  bool direct;           // taken by the direct reader (not handed back)
  std::string expected;  // "" when the read succeeds
};

TEST(PackedComponentReader, AgreesWithTheGenericReader) {
  const QuorvaValue function_resource =
      O({{"type", S("function")}, {"path", O({{"component", S("")}, {"udfPath", S("a.js:f")}})}});
  std::vector<Case> cases;
  cases.push_back({"child", child(), true, ""});
  cases.push_back({"root",
                   Obj({{"definitionId", S("kg2x")},
                        {"parent", N()},
                        {"name", N()},
                        {"args", N()},
                        {"env", N()},
                        {"state", S("unmounted")},
                        {"httpPrefix", S("/api/")}}),
                   true, ""});
  cases.push_back({"only the id", Obj({{"definitionId", S("x")}}), true, ""});
  cases.push_back(
      {"unknown fields",
       child({{"extra", O({{"a", A({I(1), O({{"b", B(true)}})})}})}, {"more", Bytes("\x01")}}),
       true, ""});
  cases.push_back(
      {"function resource",
       child({{"args", A({A({S("f"), function_resource}), A({S("v"), value_resource("1")})})}}),
       true, ""});
  cases.push_back(
      {"array resource", child({{"args", A({A({S("a"), A({S("value"), S("2")})})})}}), true, ""});
  cases.push_back(
      {"resource extra key",
       child(
           {{"args", A({A({S("a"), O({{"type", S("value")}, {"value", S("3")}, {"x", I(1)}})})})}}),
       true, ""});
  cases.push_back(
      {"array binding", child({{"env", A({A({S("A"), A({S("envVar"), S("B")})})})}}), true, ""});
  cases.push_back({"repeated names",
                   child({{"env", A({A({S("A"), env_var("B")}), A({S("A"), env_var("C")})})}}),
                   true, ""});
  cases.push_back(
      {"bytes binding name",
       child({{"env", A({A({S("A"), O({{"type", S("envVar")}, {"name", Bytes("B")}})})})}}), false,
       ""});
  cases.push_back({"empty lists", child({{"args", A({})}, {"env", A({})}}), true, ""});
  // Failures: every one is handed back and worded by the generic reader.
  cases.push_back(
      {"no definition id", Obj({{"parent", N()}}), false, "missing field `definitionId`"});
  cases.push_back({"null definition id", child({{"definitionId", N()}}), false,
                   "Invalid type: received Null, expected String"});
  cases.push_back({"parent number", child({{"parent", I(3)}}), false,
                   "Invalid type: received Int64, expected String"});
  cases.push_back({"state boolean", child({{"state", B(false)}}), false,
                   "Invalid type: received Boolean, expected String"});
  cases.push_back({"args object", child({{"args", O({})}}), false,
                   "Invalid type: received Object, expected Array"});
  cases.push_back({"short pair", child({{"args", A({A({S("a")})})}}), false,
                   "invalid length 1, expected a tuple of size 2"});
  cases.push_back({"long pair", child({{"env", A({A({S("a"), env_var("B"), N()})})}}), false,
                   "Items remaining after deserialization"});
  cases.push_back({"pair name number", child({{"args", A({A({I(1), value_resource("1")})})}}),
                   false, "Invalid type: received Int64, expected String"});
  cases.push_back(
      {"resource tag",
       child({{"args", A({A({S("a"), O({{"type", S("Value")}, {"value", S("1")}})})})}}), false,
       "unknown variant `Value`, expected `value` or `function`"});
  cases.push_back({"resource text number",
                   child({{"args", A({A({S("a"), O({{"type", S("value")}, {"value", I(1)}})})})}}),
                   false, "invalid type: integer `1`, expected a string"});
  cases.push_back({"binding tag number",
                   child({{"env", A({A({S("A"), O({{"type", I(1)}, {"value", S("v")}})})})}}),
                   false, "Invalid type: received Int64, expected String"});
  cases.push_back({"binding value named",
                   child({{"env", A({A({S("A"), O({{"type", S("value")}, {"name", S("v")}})})})}}),
                   false, "missing field `value`"});
  cases.push_back({"binding string", child({{"env", A({A({S("A"), S("v")})})}}), false,
                   "invalid type: string \"v\", expected internally tagged enum "
                   "SerializedEnvBinding"});

  for (const Case& c : cases) {
    auto packed = packed_value::PackedValue::pack_object(c.document);
    std::optional<SerializedComponentMetadata> generic;
    auto g = catch_error(
        [&] { generic.emplace(value::from_view<SerializedComponentMetadata>(packed.open())); });
    std::optional<SerializedComponentMetadata> parsed;
    auto p = catch_error([&] {
      parsed.emplace(packed.parse([](value::serde::Deserializer& d) {
        return value::read<SerializedComponentMetadata>(d);
      }));
    });
    std::optional<SerializedComponentMetadata> owned;
    auto o = catch_error([&] {
      owned.emplace(value::from_value<SerializedComponentMetadata>(QuorvaValue(c.document)));
    });
    EXPECT_EQ(g.message, c.expected) << c.what;
    EXPECT_EQ(p.message, c.expected) << c.what;
    EXPECT_EQ(o.message, c.expected) << c.what;
    std::optional<SerializedComponentMetadata> direct =
        read_packed_component_metadata(packed.open());
    EXPECT_EQ(direct.has_value(), c.direct) << c.what;
    if (generic) {
      ASSERT_TRUE(parsed && owned) << c.what;
      EXPECT_TRUE(*parsed == *generic) << c.what;
      EXPECT_TRUE(*owned == *generic) << c.what;
      if (direct) {
        EXPECT_TRUE(*direct == *generic) << c.what;
      }
    }
  }
}

TEST(PackedComponentReader, ReadsEveryPartOfTheRecord) {
  auto packed = packed_value::PackedValue::pack_object(child());
  auto r = packed.parse(
      [](value::serde::Deserializer& d) { return value::read<SerializedComponentMetadata>(d); });
  EXPECT_EQ(r.definition_id, "kg2bbbbbbbbbbbbbbbbbbbbbbbbbbbb1");
  EXPECT_EQ(r.parent, std::optional<std::string>("kh5cccccccccccccccccccccccccccc1"));
  EXPECT_EQ(r.name, std::optional<std::string>("component_1"));
  EXPECT_EQ(r.state, std::optional<std::string>("active"));
  EXPECT_EQ(r.http_prefix, std::nullopt);
  ASSERT_TRUE(r.args && r.args->size() == 2);
  EXPECT_EQ((*r.args)[1].first, "mode");
  EXPECT_TRUE((*r.args)[1].second == SerializedResource(SerializedResource::Value{"\"fast\""}));
  ASSERT_TRUE(r.env && r.env->size() == 2);
  EXPECT_EQ((*r.env)[0].first, "API_KEY");
  EXPECT_EQ(std::get<SerializedEnvBinding::EnvVar>((*r.env)[0].second.v).name, "PARENT_API_KEY");
  EXPECT_EQ(std::get<SerializedEnvBinding::Value>((*r.env)[1].second.v).value, "eu-west-1");
}

// Damaged bytes: a failure met by the direct reader is handed back, and the generic reader
// reports its own.
TEST(PackedComponentReader, DamagedBytesFailAsOnTheGenericRoad) {
  auto packed = packed_value::PackedValue::pack_object(child(
      {{"zzz", S("marker-text")}, {"args", A({A({S("a"), value_resource("marker-json")})})}}));
  for (std::string_view marker : {"marker-text", "marker-json"}) {
    std::vector<uint8_t> bytes(packed.bytes().begin(), packed.bytes().end());
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    *at = 0xFF;  // no longer UTF-8
    packed_value::OpenedValue root = packed_value::open_root(bytes);
    EXPECT_EQ(read_packed_component_metadata(root), std::nullopt) << marker;
    auto generic = catch_error([&] { (void)value::from_view<SerializedComponentMetadata>(root); });
    auto rooted = catch_error([&] {
      packed_value::OpenedRootDeserializer d(root);
      (void)value::read<SerializedComponentMetadata>(d);
    });
    EXPECT_EQ(generic.message, "invalid UTF-8 in a packed string at byte 0") << marker;
    EXPECT_EQ(rooted.message, generic.message) << marker;
  }
}

}  // namespace packed_component_reader_test
}  // namespace
}  // namespace quorva::common::components
