// The per-component diff of a push: its JSON form, its stored form and reading that back.
#include "model/components/config/component_diff.h"

#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "errors/testing.h"
#include "value/value_json.h"

namespace quorva::model::components {
namespace {
namespace component_diff_test {

using errors::testing::catch_error;

value::QuorvaValue doc(std::string_view text) {
  return value::QuorvaValue(value::object_from_internal_json(json::parse(text)));
}

ComponentDiff modify_diff() {
  ComponentDiff d;
  d.diff_type = ComponentDiffType::Modify;
  d.module_diff = model::config::ModuleDiff{{"a.js"}, {"b.js"}};
  d.udf_config_diff = model::config::UdfServerVersionDiff{"1.0.0", "1.1.0"};
  d.cron_diff = model::config::CronDiff::make({"c"}, {}, {"d"});
  d.index_diff.added_indexes.push_back(
      {common::types::IndexName::from_str("notes.by_title"),
       deployment_audit_log::DeveloperIndexConfig::try_from(
           value::from_json<deployment_audit_log::SerializedDeveloperIndexConfig>(
               json::parse(R"({"type":"database","fields":["title"]})")))});
  d.schema_diff = database::bootstrap_model::SchemaDiff{};
  return d;
}

TEST(ComponentDiffTest, UnmountJsonWritesEveryKey) {
  ComponentDiff unmount;
  unmount.diff_type = ComponentDiffType::Unmount;
  unmount.cron_diff = model::config::CronDiff::make({}, {}, {"nightly"});
  EXPECT_EQ(
      json::to_string(SerializedComponentDiff::try_from(unmount).to_json()),
      R"({"diffType":{"type":"unmount"},"moduleDiff":{"added":[],"removed":[]},"udfConfigDiff":null,)"
      R"("cronDiff":{"added":[],"updated":[],"deleted":["nightly"]},)"
      R"("indexDiff":{"added_indexes":[],"removed_indexes":[],"disabled_indexes":[],"enabled_indexes":[]},)"
      R"("schemaDiff":null})");
}

TEST(ComponentDiffTest, StoredFormRoundTrips) {
  for (ComponentDiffType t : {ComponentDiffType::Create, ComponentDiffType::Modify,
                              ComponentDiffType::Unmount, ComponentDiffType::Remount}) {
    ComponentDiff d = modify_diff();
    d.diff_type = t;
    SerializedComponentDiff s = SerializedComponentDiff::try_from(d);
    SerializedComponentDiff back =
        SerializedComponentDiff::from_value(value::QuorvaValue(s.to_object()));
    EXPECT_EQ(back, s) << component_diff_type_tag(t);
    EXPECT_EQ(back.to_diff(), d) << component_diff_type_tag(t);
  }
}

TEST(ComponentDiffTest, ReadingStoredDiffs) {
  const std::string rest =
      R"("moduleDiff":{"added":[],"removed":[]},"cronDiff":{"added":[],"updated":[],"deleted":[]})";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"diffType":{"type":"create"},)" + rest + "}", ""},
          {R"({"diffType":{"type":"remount"},"udfConfigDiff":null,"indexDiff":null,"schemaDiff":null,"extra":3,)" +
               rest + "}",
           ""},
          {R"({"diffType":{"type":"Create"},)" + rest + "}",
           "unknown variant `Create`, expected one of `create`, `modify`, `unmount`, `remount`"},
          {R"({"diffType":{},)" + rest + "}", "missing field `type`"},
          {R"({"diffType":"create",)" + rest + "}", "invalid type"},
          {R"({"diffType":{"type":"create"},"moduleDiff":{"added":[],"removed":[]}})",
           "missing field `cronDiff`"},
          {R"({)" + rest + "}", "missing field `diffType`"},
      }) {
    std::optional<ComponentDiff> read;
    auto caught =
        catch_error([&] { read = SerializedComponentDiff::from_value(doc(c.text)).to_diff(); });
    if (c.error.empty()) {
      ASSERT_FALSE(caught.thrown) << c.text << ": " << caught.message;
      EXPECT_TRUE(read->index_diff.empty());
      EXPECT_FALSE(read->udf_config_diff || read->schema_diff);
    } else {
      EXPECT_NE(caught.message.find(c.error), std::string::npos)
          << c.text << ": " << caught.message;
    }
  }
  EXPECT_TRUE(catch_error([] {
                (void)SerializedComponentDiff::from_value(value::QuorvaValue::string("x"));
              }).thrown);
}

TEST(ComponentDiffTest, DiffMapsAreKeyedByText) {
  namespace cc = common::components;
  std::map<cc::ComponentPath, SerializedComponentDiff> diffs;
  ComponentDiff create;
  for (const char* p : {"b", "", "a/c", "a"}) {
    diffs.emplace(cc::ComponentPath::from_str(p), SerializedComponentDiff::try_from(create));
  }
  json::Value j = component_diffs_to_json(diffs);
  std::vector<std::string> keys;
  for (const auto& m : j.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "a/c", "b"}));

  std::map<cc::ComponentDefinitionPath, ComponentDefinitionDiff> defs;
  defs.emplace(cc::ComponentDefinitionPath::from_str("chat"), ComponentDefinitionDiff{});
  defs.emplace(cc::ComponentDefinitionPath::from_str(""), ComponentDefinitionDiff{});
  EXPECT_EQ(json::to_string(definition_diffs_to_json(defs)), R"({"":{},"chat":{}})");
  EXPECT_EQ(json::to_string(definition_diffs_to_json(
                std::map<cc::ComponentDefinitionPath, ComponentDefinitionDiff>{})),
            "{}");
}

}  // namespace component_diff_test
}  // namespace
}  // namespace quorva::model::components
