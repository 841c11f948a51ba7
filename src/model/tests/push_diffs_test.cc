// The audit events of a push: the push message limit, the component diffs of a staged push in
// their stored form, and both push events written and read back.
#include "model/deployment_audit_log/push_diffs.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/testing.h"
#include "model/deployment_audit_log/events.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {
namespace push_diffs_test {

namespace cc = common::components;
using errors::testing::catch_error;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

std::string repeat(std::string_view text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(PushMessageTest, LimitCountsBytes) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {repeat("\xE2\x82\xAC", 341), true},   // 1023 bytes
      {repeat("\xE2\x82\xAC", 342), false},  // 342 characters, 1026 bytes
  };
  for (const auto& c : cases) {
    const auto caught =
        catch_error([&] { EXPECT_EQ(PushMessage::try_from(c.text).as_str(), c.text); });
    EXPECT_EQ(caught.thrown, !c.accepted) << c.text.size();
    if (!c.accepted) {
      EXPECT_EQ(caught.tag, "PushMessageTooLong");
      EXPECT_TRUE(caught.bad_request);
      EXPECT_EQ(caught.message, "Push messages can be at most 1024 bytes long");
    }
  }
}

// The stored diff of a component the push created, as text.
std::string created_diff() {
  return value::json_serialize(
      components::SerializedComponentDiff::try_from(components::ComponentDiff{}).to_object());
}

std::string metadata_text(const PushComponentDiffs& diffs) {
  return value::json_serialize(
      DeploymentAuditLogEvent::push_config_with_components(diffs).metadata());
}

PushComponentDiffs read_diffs(const std::string& metadata) {
  const DeploymentAuditLogEvent event = DeploymentAuditLogEvent::try_from(
      object(R"({"action":"push_config_with_components","metadata":)" + metadata + "}"));
  EXPECT_EQ(event.kind(), DeploymentAuditLogEventKind::PushConfigWithComponents);
  return std::get<audit_events::PushConfigWithComponents>(event.payload).diffs;
}

TEST(PushComponentDiffsTest, WritesAndReadsTheStoredForm) {
  // Nothing changed: every field written, absent ones as null.
  EXPECT_EQ(metadata_text(PushComponentDiffs{}),
            R"({"auth_diff":{"added":[],"removed":[]},"component_diffs":[],"message":null,)"
            R"("node_version_diff":null})");

  PushComponentDiffs diffs;
  diffs.auth_diff.added.push_back("provider");
  components::ComponentDiff modified;
  modified.diff_type = components::ComponentDiffType::Modify;
  diffs.component_diffs.emplace(cc::ComponentPath::from_str("chat"), modified);
  diffs.component_diffs.emplace(cc::ComponentPath::root(), components::ComponentDiff{});
  diffs.message = PushMessage::try_from("");
  diffs.node_version_diff =
      source_packages::NodeVersionDiff{std::nullopt, source_packages::NodeVersion::V22};
  const std::string text = metadata_text(diffs);
  // The root first, written with a null path; the empty message kept as "".
  EXPECT_TRUE(text.starts_with(R"({"auth_diff":{"added":["provider"],"removed":[]},)"
                               R"("component_diffs":[{"component_diff":)" +
                               created_diff() + R"(,"component_path":null},)"))
      << text;
  EXPECT_NE(text.find(R"("message":"","node_version_diff":{"next_version":"22",)"
                      R"("previous_version":null}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_diffs(text), diffs);
}

TEST(PushComponentDiffsTest, ReadingRules) {
  const std::string create = created_diff();
  const auto element = [&](std::string path) {
    return R"({"component_path":)" + path + R"(,"component_diff":)" + create + "}";
  };
  // Out of order, the root by an empty path and by a missing one, a duplicate path: read in path
  // order, the later duplicate winning; no auth diff reads as empty; both Node versions null is a
  // change with neither set.
  const PushComponentDiffs read = read_diffs(
      R"({"component_diffs":[)" + element(R"("b")") + "," + element(R"("")") + "," +
      R"({"component_path":"b","component_diff":)" +
      R"({"diffType":{"type":"unmount"},"moduleDiff":{"added":[],"removed":[]},)"
      R"("cronDiff":{"added":[],"updated":[],"deleted":[]}},"extra":1}],)"
      R"("node_version_diff":{"previous_version":null,"next_version":null},"extra":true})");
  ASSERT_EQ(read.component_diffs.size(), 2u);
  EXPECT_TRUE(read.component_diffs.begin()->first.is_root());
  EXPECT_EQ(read.component_diffs.at(cc::ComponentPath::from_str("b")).diff_type,
            components::ComponentDiffType::Unmount);
  EXPECT_EQ(read.auth_diff, auth::AuthDiff{});
  EXPECT_FALSE(read.message.has_value());
  EXPECT_EQ(read.node_version_diff, source_packages::NodeVersionDiff{});
  EXPECT_EQ(read_diffs(R"({"auth_diff":null,"component_diffs":[)" + element("null") + "]}"),
            read_diffs(R"({"component_diffs":[{"component_diff":)" + create + "}]}"));

  const struct {
    std::string metadata;
    std::string message;
  } refusals[] = {
      {R"({"auth_diff":null})", "missing field `component_diffs`"},
      {R"({"component_diffs":[{"component_path":"a"}]})", "missing field `component_diff`"},
      // A broken earlier duplicate fails although a later one would win.
      {R"({"component_diffs":[{"component_path":"a","component_diff":{}},)" + element(R"("a")") +
           "]}",
       "missing field `diffType`"},
      {R"({"component_diffs":[],"message":")" + std::string(1025, 'm') + R"("})",
       "Push messages can be at most 1024 bytes long"},
      {R"({"component_diffs":[],"node_version_diff":{"previous_version":"16",)"
       R"("next_version":null}})",
       "Invalid node version: 16"},
  };
  for (const auto& c : refusals) {
    const auto caught = catch_error([&] { read_diffs(c.metadata); });
    ASSERT_TRUE(caught.thrown) << c.metadata;
    EXPECT_NE(caught.message.find(c.message), std::string::npos)
        << caught.message << "\nexpected: " << c.message;
  }
  EXPECT_EQ(
      catch_error([&] { read_diffs(R"({"component_diffs":[)" + element(R"("a/-")") + "]}"); }).tag,
      "InvalidComponentPath");
}

TEST(PushConfigEventTest, CarriesTheConfigDiff) {
  config::ConfigDiff diff;
  diff.auth.removed.push_back("old");
  diff.modules.added.push_back("a.js");
  const DeploymentAuditLogEvent event = DeploymentAuditLogEvent::push_config(diff);
  EXPECT_EQ(event.action(), "push_config");
  const std::string text = value::json_serialize(event.metadata());
  EXPECT_EQ(text, value::json_serialize(config::config_diff_to_object(diff)));
  const DeploymentAuditLogEvent read = DeploymentAuditLogEvent::try_from(
      object(R"({"action":"push_config","metadata":)" + text + "}"));
  const auto* read_diff = std::get_if<audit_events::PushConfig>(&read.payload);
  ASSERT_NE(read_diff, nullptr);
  EXPECT_EQ(read_diff->diff.auth, diff.auth);
  EXPECT_EQ(read_diff->diff.modules, diff.modules);
  // Its log-stream form carries the action and the object.
  const auto log = event.to_log_event(1700000000, 0);
  EXPECT_NE(json::to_string(
                json::Value(log.to_json_map(events::log_streaming::LogEventFormatVersion::V2)))
                .find(R"("audit_log_action":"push_config")"),
            std::string::npos);
}

}  // namespace push_diffs_test
}  // namespace
}  // namespace quorva::model::deployment_audit_log
