// The audit events system functions record: reading, writing and storing them.
#include <gtest/gtest.h>

#include "model/deployment_audit_log/events.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/testing.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {

using errors::testing::catch_error;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

TEST(DeploymentAuditLogEventTest, ReadsAndWritesTheSystemFunctionKinds) {
  DeploymentAuditLogEvent files = DeploymentAuditLogEvent::try_from(object(
      R"({"action":"delete_files","metadata":{"storage_ids":["s1"],"component":"","extra":1},"x":2})"));
  EXPECT_EQ(files.kind, DeploymentAuditLogEventKind::DeleteFiles);
  EXPECT_EQ(files.ids, std::vector<std::string>{"s1"});
  EXPECT_TRUE(files.component.is_root());
  EXPECT_FALSE(files.component_id.has_value());
  // Every field written, the extra one gone; it reads back equal.
  EXPECT_EQ(value::json_serialize(files.metadata()),
            R"({"component":null,"component_id":null,"storage_ids":["s1"]})");
  value::FieldMap again;
  again.emplace(value::FieldName::from_str("action"), value::QuorvaValue::string(files.action()));
  again.emplace(value::FieldName::from_str("metadata"), value::QuorvaValue(files.metadata()));
  EXPECT_EQ(DeploymentAuditLogEvent::try_from(value::QuorvaObject::try_from(std::move(again))),
            files);

  DeploymentAuditLogEvent table = DeploymentAuditLogEvent::try_from(object(
      R"({"action":"create_table","metadata":{"table":"notes","component":"child/inner"}})"));
  EXPECT_EQ(table.component.serialize(), "child/inner");
  EXPECT_EQ(value::json_serialize(DeploymentAuditLogEvent::try_from(
                                      object(R"({"action":"generate_upload_url","metadata":{}})"))
                                      .into_audit_log_object(5, std::nullopt, std::nullopt,
                                                             "127.0.0.1", std::nullopt)),
            R"({"action":"generate_upload_url","app_client_id":null,"client_ip":"127.0.0.1",)"
            R"("client_user_agent":null,"member_id":{"$integer":"BQAAAAAAAAA="},)"
            R"("metadata":{"component":null,"component_id":null},"token_id":null})");

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"action":"create_table"})", "expected object for metadata, got None"},
      {R"({"action":"create_table","metadata":"x"})",
       R"(expected object for metadata, got Some(String("x")))"},
      {R"({"action":"Create_table","metadata":{}})", "action Create_table unrecognized"},
      {R"({"action":"snapshot_import","metadata":{}})",
       "audit events of action snapshot_import are not read here"},
      {R"({"action":"Push_config","metadata":{}})", "action Push_config unrecognized"},
      {R"({"action":"delete_integration","metadata":{"id":"x"}})",
       "expected string for type, got None"},
      {R"({"action":"create_table","metadata":{}})", "expected string for table, got None"},
      {R"({"metadata":{}})", "expected string for action, got None"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(catch_error([&] { DeploymentAuditLogEvent::try_from(object(text)); }).message,
              message)
        << text;
  }
}

TEST(DeploymentAuditLogEventTest, DeploymentAndIntegrationEventsCarryOnlyTheirOwnFields) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"pause_deployment","metadata":{"component":"x"}})", R"({})"},
      {R"({"action":"unpause_deployment","metadata":{}})", R"({})"},
      {R"({"action":"create_integration","metadata":{"id":"abc","type":"datadog"}})",
       R"({"id":"abc","type":"datadog"})"},
      {R"({"action":"update_integration","metadata":{"id":"abc","type":"webhook"}})",
       R"({"id":"abc","type":"webhook"})"},
      {R"({"action":"delete_integration","metadata":{"id":"abc","type":"local"}})",
       R"({"id":"abc","type":"local"})"},
  };
  for (const auto& [text, metadata] : cases) {
    const DeploymentAuditLogEvent event = DeploymentAuditLogEvent::try_from(object(text));
    EXPECT_EQ(value::json_serialize(event.metadata()), metadata) << text;
    // The stored form reads back as the same event.
    value::FieldMap again;
    again.emplace(value::FieldName::from_str("action"), value::QuorvaValue::string(event.action()));
    again.emplace(value::FieldName::from_str("metadata"), value::QuorvaValue(event.metadata()));
    EXPECT_EQ(DeploymentAuditLogEvent::try_from(value::QuorvaObject::try_from(std::move(again))),
              event)
        << text;
  }
}

TEST(DeploymentAuditLogEventTest, CancelAllEventsAndTheirLogStreamForm) {
  const DeploymentAuditLogEvent cancel = DeploymentAuditLogEvent::try_from(
      object(R"({"action":"cancel_all_scheduled_functions","metadata":{"component":"tools/chat",)"
             R"("component_id":"abc"}})"));
  EXPECT_EQ(cancel.kind, DeploymentAuditLogEventKind::CancelAllScheduledFunctions);
  EXPECT_EQ(value::json_serialize(cancel.metadata()),
            R"({"component":"tools/chat","component_id":"abc"})");

  const events::log_streaming::LogEvent event = cancel.to_log_event(1700000000, 250);
  EXPECT_EQ(event.timestamp, runtime::UnixTimestamp::from_parts(1700000000, 250));
  EXPECT_EQ(json::to_string(
                json::Value(event.to_json_map(events::log_streaming::LogEventFormatVersion::V2))),
            R"({"timestamp":1700000000000,"topic":"audit_log",)"
            R"("audit_log_action":"cancel_all_scheduled_functions",)"
            R"("audit_log_metadata":"{\"component\":\"tools/chat\",\"component_id\":\"abc\"}"})");
}

class AuditLogModelTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<DeploymentAuditLogsTable>();
  }
};

TEST_F(AuditLogModelTest, RecordsTheAdminMember) {
  common::identity::Identity admin = common::identity::Identity::InstanceAdmin{
      common::identity::AdminIdentity{"app",
                                      common::identity::AdminIdentityPrincipal{
                                          common::identity::AdminIdentityPrincipal::Member{{42}}},
                                      {}}};
  database::Transaction tx = begin(admin);
  std::vector<DeploymentAuditLogEvent> events(2);
  auto ids = run(DeploymentAuditLogModel(tx).insert(events, RequestMetadata{"10.0.0.1", "agent"}));
  ASSERT_EQ(ids.size(), 2u);
  auto stored = run(tx.get(ids[1]));
  ASSERT_TRUE(stored.has_value());
  const value::QuorvaObject& o = stored->value();
  EXPECT_EQ(o.get("member_id")->as_int64(), 42);
  EXPECT_EQ(o.get("client_user_agent")->as_string()->as_str(), "agent");
  EXPECT_TRUE(o.get("token_id")->is_null());

  database::Transaction user = begin(common::identity::Identity::unknown());
  auto refused = catch_error([&] { run(DeploymentAuditLogModel(user).insert({}, {})); });
  EXPECT_EQ(refused.tag, "SystemIdentityRequired");
}

}  // namespace
}  // namespace quorva::model::deployment_audit_log
