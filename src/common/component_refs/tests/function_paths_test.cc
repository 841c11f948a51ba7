// Component ids' text forms, component function paths, export paths and their stored form.
#include "common/component_refs/function_paths.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log/log.h"
#include "common/component_refs/component_id_text.h"
#include "value/value_json.h"
#include "base/error/testing.h"

namespace quorva::common::components {
namespace {
namespace function_paths_test {

using errors::testing::error_text;

using sync_types::CanonicalizedUdfPath;

value::DeveloperDocumentId doc_id(uint32_t table, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes));
}

TEST(ComponentIdTexts, RootIsAbsentAndChildrenArePublicIds) {
  EXPECT_EQ(serialize_to_string(ComponentId::root()), std::nullopt);
  EXPECT_TRUE(deserialize_from_string(std::nullopt).is_root());
  auto id = doc_id(7, 3);
  auto child = deserialize_from_string(id.encode());
  EXPECT_EQ(serialize_to_string(child), id.encode());
  EXPECT_EQ(developer_id_of(child), id);
  EXPECT_EQ(debug_string(child), "Child(" + id.encode() + ")");
  EXPECT_EQ(debug_string(ComponentId::root()), "Root");
  // The empty text is parsed as an id, and fails as one.
  try {
    deserialize_from_string(std::string());
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(e.is<value::IdDecodeError>());
  }
  EXPECT_EQ(serialize_to_string(component_definition_id_from_string(id.encode())), id.encode());
  EXPECT_EQ(debug_string(ComponentDefinitionId::root()), "Root");
}

CanonicalizedComponentFunctionPath path(std::string_view component, std::string_view udf) {
  return CanonicalizedComponentFunctionPath{ComponentPath::from_str(component),
                                            CanonicalizedUdfPath::from_str(udf)};
}

TEST(ComponentFunctionPaths, CanonicalizeAndDebugForms) {
  ComponentFunctionPath raw{ComponentPath::from_str("tools"),
                            sync_types::UdfPath::from_str("messages")};
  auto canon = raw.canonicalize();
  EXPECT_EQ(canon.udf_path.to_string(), "messages.js:default");
  EXPECT_EQ(canon.component.to_string(), "tools");
  EXPECT_EQ(canon.debug_string(),
            "CanonicalizedComponentFunctionPath { component: [ComponentName(Identifier(\"tools\"))], udf_path: "
            "messages.js:default }");
  ResolvedComponentFunctionPath resolved{ComponentId::root(), canon.udf_path, ComponentPath()};
  EXPECT_EQ(resolved.debug_string(),
            "ResolvedComponentFunctionPath { component: Root, udf_path: messages.js:default, "
            "component_path: [] }");
  EXPECT_EQ(PublicFunctionPath(ExportPath::from_str("a:b")).debug_string(),
            "RootExport(ExportPath { path: a.js:b })");
  EXPECT_EQ(PublicFunctionPath(canon).kind(), PublicFunctionPath::Kind::Component);
}

TEST(ComponentFunctionPaths, DebugStrWarnsOnlyOutsideTheRoot) {
  log::CapturedLogs logs;
  EXPECT_EQ(path("", "a:f").debug_str(), "a.js:f");
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(path("tools/chat", "a:f").debug_str(), "a.js:f");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "common::components::function_paths");
  EXPECT_EQ(records[0].message, "ComponentFunctionPath::debug_str called on non-root path");
}

TEST(ComponentFunctionPaths, EqualityOrderAndHeapSize) {
  // Canonical module paths compare by components, so a doubled slash is the same module.
  EXPECT_EQ(path("a", "x/y.js:f"), path("a", "x//y:f"));
  EXPECT_NE(path("a", "x.js:f"), path("b", "x.js:f"));
  EXPECT_LT(path("", "z.js:f"), path("a", "a.js:f"));  // the root's functions first

  auto p = path("tools/" + std::string(40, 'c'), "m:f");
  uint64_t expected = p.component.names().capacity() * sizeof(ComponentName) +
                      p.component.names_heap_bytes() + p.udf_path.heap_size();
  EXPECT_EQ(p.heap_size(), expected);
  EXPECT_GE(p.heap_size(), 40u + 2 * sizeof(ComponentName));
  ResolvedComponentFunctionPath resolved{ComponentId::root(), p.udf_path, p.component};
  EXPECT_EQ(PublicFunctionPath(p).heap_size(), p.heap_size());
  EXPECT_EQ(PublicFunctionPath(resolved).heap_size(), p.udf_path.heap_size());
}

TEST(ExportPaths, ComponentsEndWithTheFunctionName) {
  auto names = [](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& c : ExportPath::from_str(text).components()) out.push_back(c.as_str());
    return out;
  };
  EXPECT_EQ(names("messages.js:send"), (std::vector<std::string>{"messages", "send"}));
  EXPECT_EQ(names("lib/util"), (std::vector<std::string>{"lib", "util", "default"}));
  EXPECT_EQ(names("a.b/c.js:f"), (std::vector<std::string>{"a.b", "c", "f"}));
}

TEST(StoredFunctionPaths, RoundTripThroughValuesAndJson) {
  for (auto p : {path("", "messages:send"), path("tools/chat", "lib/util.js:default")}) {
    auto s = p.to_serialized();
    EXPECT_EQ(CanonicalizedComponentFunctionPath::try_from(s), p);
    EXPECT_EQ(value::from_value<SerializedComponentFunctionPath>(value::to_value(s)), s);
    EXPECT_EQ(SerializedComponentFunctionPath::from_json(s.to_json()), s);
  }
  EXPECT_EQ(path("", "m:f").to_serialized().component, "");
  EXPECT_EQ(json::to_string(path("a", "m:f").to_serialized().to_json()),
            "{\"component\":\"a\",\"udfPath\":\"m.js:f\"}");
  // A stored path without ".js" or function name is read canonicalized.
  EXPECT_EQ(CanonicalizedComponentFunctionPath::try_from({"", "m"}).udf_path.to_string(),
            "m.js:default");
  EXPECT_EQ(error_text([] {
              CanonicalizedComponentFunctionPath::try_from({"a//b", "m:f"});
            }),
            "Identifier cannot be empty");
}

TEST(StoredFunctionPaths, ReaderRefusals) {
  auto read_json = [](std::string_view text) {
    return error_text([&] { SerializedComponentFunctionPath::from_json(json::parse(text)); });
  };
  std::map<std::string, std::string> cases = {
      {R"({"udfPath":"m:f"})", "missing field `component`"},
      {R"({})", "missing field `component`"},
      {R"({"component":""})", "missing field `udfPath`"},
      {R"([])",
       "invalid length 0, expected struct SerializedComponentFunctionPath with 2 elements"},
      {R"([""])",
       "invalid length 1, expected struct SerializedComponentFunctionPath with 2 elements"},
      {R"(["","m:f",1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(null)", "invalid type: unit value, expected struct SerializedComponentFunctionPath"},
      {R"({"component":1,"udfPath":"m"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_json(text), error) << text;
  // Extra keys, in any order, are skipped; an array of two strings is accepted.
  EXPECT_EQ(SerializedComponentFunctionPath::from_json(
                json::parse(R"({"x":[1,{}],"udfPath":"m:f","component":"a"})")),
            (SerializedComponentFunctionPath{"a", "m:f"}));
  EXPECT_EQ(SerializedComponentFunctionPath::from_json(json::parse(R"(["a","m:f"])")),
            (SerializedComponentFunctionPath{"a", "m:f"}));

  // In a document value: a repeated key cannot occur, but the kinds are checked by the bridge.
  auto obj = value::json_deserialize(R"({"component":"","udfPath":"m:f","zz":1})");
  EXPECT_EQ(value::from_value<SerializedComponentFunctionPath>(obj).udf_path, "m:f");
  EXPECT_EQ(error_text([] {
              value::from_value<SerializedComponentFunctionPath>(value::QuorvaValue::boolean(true));
            }),
            "invalid type: boolean `true`, expected struct SerializedComponentFunctionPath");
}

TEST(ComponentTableKeys, BorrowedLookupAndOrder) {
  std::map<ComponentTableKey, int, ComponentTableKeyLess> tables;
  tables.emplace(ComponentTableKey{ComponentPath::from_str("a"), value::TableName::from_str("t")},
                 2);
  tables.emplace(ComponentTableKey{ComponentPath(), value::TableName::from_str("z")}, 1);
  ComponentPath a = ComponentPath::from_str("a");
  value::TableName t = value::TableName::from_str("t");
  auto it = tables.find(ComponentTableRef{a, t});
  ASSERT_NE(it, tables.end());
  EXPECT_EQ(it->second, 2);
  EXPECT_EQ(tables.begin()->second, 1);  // the root's tables sort first
}

}  // namespace function_paths_test
}  // namespace
}  // namespace quorva::common::components
