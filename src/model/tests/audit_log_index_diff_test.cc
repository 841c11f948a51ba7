// Index changes as audit events and component diffs record them: developer index configs, their
// named stored forms and the four-list index diff, in document values and JSON.
#include <gtest/gtest.h>

#include "model/deployment_audit_log/events.h"
#include "model/deployment_audit_log/index_diff.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "errors/testing.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {
namespace audit_log_index_diff_test {

using errors::testing::catch_error;
namespace bm = common::bootstrap_model;

value::QuorvaValue doc(std::string_view text) {
  return value::QuorvaValue(value::object_from_internal_json(json::parse(text)));
}

bm::IndexConfig database_config(std::string_view state) {
  return bm::IndexConfig::try_from(value::from_value<bm::SerializedIndexConfig>(
      doc(std::string(R"({"type":"database","fields":["author","ts"],"onDiskState":)") +
          std::string(state) + "}")));
}

TEST(AuditLogIndexDiffTest, NamedConfigsRoundTripInBothEncodings) {
  for (
      std::string_view text : {
          R"({"name":"messages.by_author","type":"database","fields":["author","ts"],"staged":false})",
          R"({"name":"messages.search_body","type":"search","searchField":"body","filterFields":["a","b"],"staged":true})",
          R"({"name":"messages.by_vec","type":"vector","dimensions":3,"vectorField":"v","filterFields":[],"staged":false})",
      }) {
    json::Value j = json::parse(text);
    auto named = value::from_json<SerializedNamedDeveloperIndexConfig>(j);
    EXPECT_EQ(json::to_string(value::to_json(named)), text);
    NamedDeveloperIndexConfig typed = value_to_index_metadata(value::to_value(named));
    EXPECT_EQ(typed.first.to_string(), named.name);
    EXPECT_EQ(
        value::from_value<SerializedNamedDeveloperIndexConfig>(index_metadata_to_value(typed)),
        named);
  }
}

TEST(AuditLogIndexDiffTest, ReadingConfigs) {
  struct Case {
    std::string json;
    std::string expected;  // the written form read back, or the error
  };
  const std::vector<Case> cases = {
      // Defaults and tolerated forms.
      {R"({"name":"t.i","type":"database","fields":["a"],"other":1})",
       R"({"name":"t.i","type":"database","fields":["a"],"staged":false})"},
      {R"({"name":"t.i","type":1,"searchField":"s","filterFields":["b","a","b"],"staged":true})",
       R"({"name":"t.i","type":"search","searchField":"s","filterFields":["a","b"],"staged":true})"},
      {R"({"name":"t.i","type":"vector","dimension":2,"vectorField":"v","filterFields":[]})",
       R"({"name":"t.i","type":"vector","dimensions":2,"vectorField":"v","filterFields":[],"staged":false})"},
      // Refusals.
      {R"({"name":"t.i","fields":["a"]})", "missing field `type`"},
      {R"({"type":"database","fields":["a"]})", "missing field `name`"},
      {R"({"name":"t.i","type":"text","searchField":"s","filterFields":[]})",
       "unknown variant `text`, expected one of `database`, `search`, `vector`"},
      {R"({"name":"t.i","type":5,"fields":["a"]})",
       "invalid value: integer `5`, expected variant index 0 <= i < 3"},
      {R"({"name":"t.i","type":"database","fields":["a"],"staged":null})",
       "invalid type: unit value, expected a boolean"},
      {R"({"name":"t.i","type":"vector","dimensions":1,"vectorField":"v","filterFields":[]})",
       "Dimensions 1 must be between 2 and 4096."},
      {R"({"name":"t.i","type":"vector","dimensions":4097,"vectorField":"v","filterFields":[]})",
       "Dimensions 4097 must be between 2 and 4096."},
      {R"({"name":"t.i","type":"vector","dimensions":-3,"vectorField":"v","filterFields":[]})",
       "out of range integral type conversion attempted"},
      {R"({"name":"t.i","type":"database"})", "missing field `fields`"},
      {R"({"name":"noperiod","type":"database","fields":["a"]})", "Insufficient components"},
      {R"({"name":"a.b.c","type":"database","fields":["a"]})", "Too many components"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto caught = catch_error([&] {
      SerializedIndexDiff diff = SerializedIndexDiff::from_json(
          json::parse(R"({"added_indexes":[)" + c.json + R"(],"removed_indexes":[]})"));
      AuditLogIndexDiff typed = AuditLogIndexDiff::try_from(diff);
      out = json::to_string(value::to_json(SerializedIndexDiff::from(typed).added_indexes.at(0)));
    });
    if (caught.thrown) out = caught.message;
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.json << "\n  gave " << out;
  }
}

TEST(AuditLogIndexDiffTest, ConfigErrorsComeBeforeNameErrorsOnlyInEventReads) {
  const std::string both_bad =
      R"({"name":"noperiod","type":"vector","dimensions":1,"vectorField":"v","filterFields":[]})";
  auto by_diff = catch_error([&] {
    (void)AuditLogIndexDiff::try_from(SerializedIndexDiff::from_json(
        json::parse(R"({"added_indexes":[)" + both_bad + R"(],"removed_indexes":[]})")));
  });
  EXPECT_NE(by_diff.message.find("noperiod"), std::string::npos) << by_diff.message;
  auto by_event = catch_error([&] {
    (void)value_to_index_metadata(value::to_value(
        value::from_json<SerializedNamedDeveloperIndexConfig>(json::parse(both_bad))));
  });
  EXPECT_EQ(by_event.message, "Dimensions 1 must be between 2 and 4096.");

  EXPECT_EQ(
      catch_error([] { (void)value_to_index_metadata(value::QuorvaValue::string("x")); }).message,
      "Value must be an Object");
  EXPECT_EQ(catch_error([] {
              (void)value_to_index_metadata(doc(R"({"type":"database","fields":["a"]})"));
            }).message,
            "expected string for name, got None");
}

TEST(AuditLogIndexDiffTest, DiffListsAndTheirDefaults) {
  // Four empty lists are all written.
  EXPECT_EQ(
      json::to_string(SerializedIndexDiff::from(AuditLogIndexDiff{}).to_json()),
      R"({"added_indexes":[],"removed_indexes":[],"disabled_indexes":[],"enabled_indexes":[]})");
  EXPECT_EQ(
      value::json_serialize(SerializedIndexDiff{}.to_object()),
      R"({"added_indexes":[],"disabled_indexes":[],"enabled_indexes":[],"removed_indexes":[]})");

  struct Case {
    std::string json;
    std::string error;  // empty: reads as an empty diff
  };
  for (const Case& c : std::vector<Case>{
           {R"({"added_indexes":[],"removed_indexes":[],"x":1})", ""},
           {R"([[],[]])", ""},
           {R"({"removed_indexes":[]})", "missing field `added_indexes`"},
           {R"({})", "missing field `added_indexes`"},
           {R"({"added_indexes":[]})", "missing field `removed_indexes`"},
           {R"({"added_indexes":[],"removed_indexes":[],"disabled_indexes":null})", "nvalid type"},
       }) {
    for (bool as_value : {false, true}) {
      if (as_value && c.json[0] == '[') continue;
      auto caught = catch_error([&] {
        SerializedIndexDiff d = as_value ? SerializedIndexDiff::from_value(doc(c.json))
                                         : SerializedIndexDiff::from_json(json::parse(c.json));
        EXPECT_TRUE(AuditLogIndexDiff::try_from(d).empty());
      });
      if (c.error.empty()) {
        EXPECT_FALSE(caught.thrown) << c.json << ": " << caught.message;
      } else {
        EXPECT_NE(caught.message.find(c.error), std::string::npos)
            << c.json << ": " << caught.message;
      }
    }
  }
  // The array form is JSON only.
  value::QuorvaValue array =
      value::QuorvaValue::array({value::QuorvaValue::array({}), value::QuorvaValue::array({})});
  EXPECT_TRUE(catch_error([&] { (void)SerializedIndexDiff::from_value(array); }).thrown);
}

TEST(AuditLogIndexDiffTest, StagedFollowsTheIndexState) {
  struct Case {
    std::string_view state;
    bool staged;
  };
  for (const Case& c : {Case{R"({"type":"Backfilled2","staged":true})", true},
                        Case{R"({"type":"Backfilled2","staged":false})", false},
                        Case{R"({"type":"Enabled"})", false}}) {
    EXPECT_EQ(DeveloperIndexConfig::from(database_config(c.state)).staged, c.staged) << c.state;
  }
  database::bootstrap_model::IndexDiff diff;
  diff.added.push_back(
      bm::DeveloperIndexMetadata{common::types::IndexName::from_str("messages.by_author"),
                                 database_config(R"({"type":"Backfilled2","staged":true})")});
  AuditLogIndexDiff audit = AuditLogIndexDiff::from(diff);
  ASSERT_EQ(audit.added_indexes.size(), 1u);
  EXPECT_EQ(
      json::to_string(value::to_json(SerializedIndexDiff::from(audit).added_indexes[0])),
      R"({"name":"messages.by_author","type":"database","fields":["author","ts"],"staged":true})");
  // Through the stored form and back.
  EXPECT_EQ(AuditLogIndexDiff::try_from(SerializedIndexDiff::from_value(
                value::QuorvaValue(SerializedIndexDiff::from(audit).to_object()))),
            audit);
}

TEST(AuditLogIndexDiffTest, BuildIndexesEventKeepsAddedAndRemovedOnly) {
  auto parsed = [](const char* name) {
    return database::bootstrap_model::ParsedDeveloperIndex(
        value::ResolvedDocumentId{
            value::TabletId{},
            value::DeveloperDocumentId(value::TableNumber::try_from(514), value::InternalId())},
        common::document::CreationTime::try_from(1.0),
        bm::DeveloperIndexMetadata{common::types::IndexName::from_str(name),
                                   database_config(R"({"type":"Enabled"})")});
  };
  database::bootstrap_model::IndexDiff diff;
  diff.added.push_back(
      bm::DeveloperIndexMetadata{common::types::IndexName::from_str("notes.by_a"),
                                 database_config(R"({"type":"Backfilled2","staged":false})")});
  diff.dropped.push_back(parsed("notes.by_b"));
  diff.enabled.push_back(parsed("notes.by_c"));
  diff.disabled.push_back(parsed("notes.by_d"));
  DeploymentAuditLogEvent event = DeploymentAuditLogEvent::from(diff);
  EXPECT_EQ(event.action(), "build_indexes");
  const auto& build = std::get<audit_events::BuildIndexes>(event.payload);
  ASSERT_EQ(build.added_indexes.size(), 1u);
  ASSERT_EQ(build.removed_indexes.size(), 1u);
  EXPECT_EQ(build.removed_indexes[0].first.to_string(), "notes.by_b");
  EXPECT_EQ(
      value::json_serialize(event.metadata()),
      R"({"added_indexes":[{"fields":["author","ts"],"name":"notes.by_a","staged":false,"type":"database"}],)"
      R"("removed_indexes":[{"fields":["author","ts"],"name":"notes.by_b","staged":false,"type":"database"}]})");
  // Stored and read back.
  value::FieldMap entry = event
                              .into_audit_log_object(std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt)
                              .into_map();
  EXPECT_EQ(DeploymentAuditLogEvent::try_from(value::QuorvaObject::try_from(std::move(entry))),
            event);
  // An empty diff: two empty lists.
  EXPECT_EQ(value::json_serialize(DeploymentAuditLogEvent::from({}).metadata()),
            R"({"added_indexes":[],"removed_indexes":[]})");
}

}  // namespace audit_log_index_diff_test
}  // namespace
}  // namespace quorva::model::deployment_audit_log
