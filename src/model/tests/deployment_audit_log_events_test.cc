// Audit events: every kind written and read back, the reader's refusals, and the log-stream form.
#include <gtest/gtest.h>

#include "model/deployment_audit_log/types.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/testing.h"
#include "value/value_json.h"

namespace quorva::model::deployment_audit_log {
namespace {
namespace deployment_audit_log_events_test {

using errors::testing::catch_error;
namespace ev = audit_events;
namespace si = snapshot_imports;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

value::QuorvaObject stored(const DeploymentAuditLogEvent& e) {
  return e.into_audit_log_object(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
}

usage_limits::UsageLimitConfig limit(uint64_t n) {
  usage_limits::UsageLimitConfig c;
  c.limit = n;
  return c;
}

ComponentPath path(std::string_view text) { return ComponentPath::from_str(text); }
value::TableName table(std::string_view text) { return value::TableName::from_str(text); }
EnvVarName env(std::string_view text) { return EnvVarName::from_str(text); }

// One event of every kind, in kind order, with values that exercise each field's form.
std::vector<DeploymentAuditLogEvent> one_of_each() {
  using common::http::RequestDestination;
  using common::types::OldBackendState;
  using backend_state::UsageLimitStopState;
  config::ConfigDiff config;
  config.auth.added.push_back("{}");
  config.modules.added.push_back("app.js");
  // Read back, absent cron and index diffs are empty ones.
  config.crons = config::CronDiff{};
  config.indexes = config::ConfigIndexDiff{};
  PushComponentDiffs push;
  push.message = PushMessage::try_from("ship it");
  ev::SnapshotImport import;
  import.table_names = {{path(""), {table("notes"), table("tags")}}, {path("chat"), {table("rooms")}}};
  import.table_count = 3;
  import.import_mode = si::ImportMode::ReplaceAll;
  import.import_format = si::ImportFormat{si::ImportFormat::Csv{table("notes")}};
  import.requestor = si::ImportRequestor{si::ImportRequestor::CloudRestore{7}};
  import.table_names_deleted = {{path("chat/inner"), {}}};
  import.table_count_deleted = 1;
  ev::BuildIndexes build;
  build.added_indexes.push_back(value_to_index_metadata(value::QuorvaValue(object(
      R"({"name":"notes.by_author","type":"database","fields":["author"],"staged":false})"))));
  return {
      {ev::CreateEnvironmentVariable{env("API_KEY")}},
      {ev::UpdateEnvironmentVariable{env("API_KEY")}},
      {ev::DeleteEnvironmentVariable{env("API_KEY")}},
      {ev::CreateUsageLimit{"limit1", limit(10)}},
      {ev::UpdateUsageLimit{"limit1", limit(10), limit(20)}},
      {ev::DeleteUsageLimit{"limit1", limit(20)}},
      {ev::UsageLimitExceeded{"limit1", limit(20)}},
      {ev::ReplaceEnvironmentVariable{env("NEW_NAME"), env("OLD_NAME")}},
      {ev::UpdateCanonicalUrl{RequestDestination::QuorvaSite, "https://app.example"}},
      {ev::DeleteCanonicalUrl{RequestDestination::QuorvaCloud}},
      {ev::PushConfig{config}},
      {ev::PushConfigWithComponents{push}},
      {build},
      {ev::ChangeDeploymentState{OldBackendState::Running, OldBackendState::Paused}},
      {ev::PauseDeployment{}},
      {ev::UnpauseDeployment{}},
      {ev::ClearTables{}},
      {import},
      {ev::DeleteScheduledJobsTable{"c1", path("chat")}},
      {ev::DeleteTables{std::nullopt, path(""), {table("notes"), table("tags")}}},
      {ev::DeleteComponent{"c1", path("chat/inner")}},
      {ev::CancelAllScheduledFunctions{std::nullopt, path("")}},
      {ev::CancelScheduledFunction{"c1", path("chat"), "job1", std::nullopt}},
      {ev::RequestExport{"export1", std::nullopt, path(""), "zip", "snapshotExport"}},
      {ev::CancelExport{"export1"}},
      {ev::SetExportExpiration{"export1", 1700000000000}},
      {ev::CreateIntegration{"sink1", "datadog"}},
      {ev::UpdateIntegration{"sink1", "webhook"}},
      {ev::DeleteIntegration{"sink1", "axiom"}},
      {ev::AddDocuments{"c1", path("chat"), "messages", {"d1", "d2"}}},
      {ev::DeleteDocuments{std::nullopt, path(""), "notes", {}}},
      {ev::UpdateDocuments{std::nullopt, path(""), "notes", {"d3"}}},
      {ev::CreateTable{std::nullopt, path(""), "notes"}},
      {ev::DeleteFiles{"c1", path("chat"), {"s1"}}},
      {ev::GenerateUploadUrl{std::nullopt, path("")}},
      {ev::CreateDataSync{"sync1"}},
      {ev::ChangeUsageLimitStopState{UsageLimitStopState::None, UsageLimitStopState::Disabled}},
  };
}

TEST(DeploymentAuditLogEventTest, EveryKindWritesAndReadsBackInKindOrder) {
  const std::vector<std::string_view> actions = {
      "create_environment_variable", "update_environment_variable", "delete_environment_variable",
      "create_usage_limit", "update_usage_limit", "delete_usage_limit", "usage_limit_exceeded",
      "replace_environment_variable", "update_canonical_url", "delete_canonical_url",
      "push_config", "push_config_with_components", "build_indexes", "change_deployment_state",
      "pause_deployment", "unpause_deployment", "clear_tables", "snapshot_import",
      "delete_scheduled_jobs_table", "delete_tables", "delete_component",
      "cancel_all_scheduled_functions", "cancel_scheduled_function", "request_export",
      "cancel_export", "set_export_expiration", "create_integration", "update_integration",
      "delete_integration", "add_documents", "delete_documents", "update_documents",
      "create_table", "delete_files", "generate_upload_url", "create_data_sync",
      "change_usage_limit_stop_state"};
  const auto& kinds = all_deployment_audit_log_event_kinds();
  const std::vector<DeploymentAuditLogEvent> events = one_of_each();
  ASSERT_EQ(kinds.size(), actions.size());
  ASSERT_EQ(events.size(), actions.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(action_name(kinds[i]), actions[i]);
    EXPECT_EQ(kind_from_action(actions[i]), kinds[i]);
    EXPECT_EQ(events[i].kind(), kinds[i]) << actions[i];
    // Stored as an entry (other fields beside action and metadata) and read back equal.
    EXPECT_EQ(DeploymentAuditLogEvent::try_from(stored(events[i])), events[i]) << actions[i];
  }
}

TEST(DeploymentAuditLogEventTest, MetadataForms) {
  const std::vector<DeploymentAuditLogEvent> events = one_of_each();
  const std::pair<size_t, std::string> cases[] = {
      {7, R"({"previous_variable_name":"OLD_NAME","variable_name":"NEW_NAME"})"},
      {4,
       R"({"current":{"enabled":true,"limit":{"$integer":"FAAAAAAAAAA="},"limitType":"disable",)"
       R"("metric":"functionCalls","window":"day"},"id":"limit1","previous":{"enabled":true,)"
       R"("limit":{"$integer":"CgAAAAAAAAA="},"limitType":"disable","metric":"functionCalls",)"
       R"("window":"day"}})"},
      {8, R"({"request_destination":"quorvaSite","url":"https://app.example"})"},
      {13, R"({"new_state":"paused","old_state":"running"})"},
      {16, R"({})"},
      // Component table lists in path order, the root as Null; counts as Int64.
      {17,
       R"({"import_format":{"format":"csv","table":"notes"},"import_mode":"ReplaceAll",)"
       R"("requestor":{"sourceCloudBackupId":{"$integer":"BwAAAAAAAAA="},"type":"cloudRestore"},)"
       R"("table_count":{"$integer":"AwAAAAAAAAA="},"table_count_deleted":{"$integer":"AQAAAAAAAAA="},)"
       R"("table_names":[{"component":null,"table_names":["notes","tags"]},)"
       R"({"component":"chat","table_names":["rooms"]}],)"
       R"("table_names_deleted":[{"component":"chat/inner","table_names":[]}]})"},
      {19, R"({"component":null,"component_id":null,"table_names":["notes","tags"]})"},
      {22,
       R"({"component":"chat","component_id":"c1","function_path":null,)"
       R"("scheduled_function_id":"job1"})"},
      {23,
       R"({"component":null,"component_id":null,"format":"zip","id":"export1",)"
       R"("requestor":"snapshotExport"})"},
      {25, R"({"expiration_ts_ms":{"$integer":"AGjlz4sBAAA="},"id":"export1"})"},
      {36, R"({"new_state":"disabled","old_state":"none"})"},
  };
  for (const auto& [i, json] : cases) {
    EXPECT_EQ(value::json_serialize(events[i].metadata()), json) << events[i].action();
  }
}

TEST(DeploymentAuditLogEventTest, ReaderAcceptsWhatTheStoredFormAllows) {
  // Extra fields are ignored and gone once written again; the root may be missing, Null or "";
  // payload-less kinds ignore whatever their metadata holds.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"create_table","metadata":{"table":"t","extra":1},"member_id":null})",
       R"({"component":null,"component_id":null,"table":"t"})"},
      {R"({"action":"create_table","metadata":{"table":"t","component":""}})",
       R"({"component":null,"component_id":null,"table":"t"})"},
      {R"({"action":"clear_tables","metadata":{"component":7}})", R"({})"},
      {R"({"action":"snapshot_import","metadata":{"table_names":[{"table_names":["a"],"x":1},)"
       R"({"component":"","table_names":["b"]}],"table_names_deleted":[],)"
       R"("table_count":{"$integer":"AAAAAAAAAAA="},"import_mode":"Append",)"
       R"("import_format":{"format":"zip","table":"ignored"},"requestor":{"type":"snapshotImport"},)"
       R"("table_count_deleted":{"$integer":"AAAAAAAAAAA="}}})",
       // Two elements for the root: the later wins.
       R"({"import_format":{"format":"zip"},"import_mode":"Append","requestor":{"type":"snapshotImport"},)"
       R"("table_count":{"$integer":"AAAAAAAAAAA="},"table_count_deleted":{"$integer":"AAAAAAAAAAA="},)"
       R"("table_names":[{"component":null,"table_names":["b"]}],"table_names_deleted":[]})"},
  };
  for (const auto& [text, metadata] : cases) {
    EXPECT_EQ(value::json_serialize(DeploymentAuditLogEvent::try_from(object(text)).metadata()),
              metadata)
        << text;
  }
}

TEST(DeploymentAuditLogEventTest, ReaderRefusals) {
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"metadata":{}})", "expected string for action, got None"},
      {R"({"action":"create_table"})", "expected object for metadata, got None"},
      {R"({"action":"create_table","metadata":"x"})",
       R"(expected object for metadata, got Some(String("x")))"},
      {R"({"action":"Push_config","metadata":{}})", "action Push_config unrecognized"},
      {R"({"action":"create_table","metadata":{}})", "expected string for table, got None"},
      {R"({"action":"change_deployment_state","metadata":{"old_state":"Running","new_state":"paused"}})",
       "Matching variant not found"},
      {R"({"action":"change_usage_limit_stop_state","metadata":{"old_state":"none","new_state":"paused"}})",
       "Matching variant not found"},
      {R"({"action":"update_canonical_url","metadata":{"request_destination":"cloud","url":"u"}})",
       "Invalid request destination: cloud"},
      {R"({"action":"create_usage_limit","metadata":{"id":"x","config":"y"}})",
       R"(expected object for config, got Some(String("y")))"},
      // The replacement reads the previous name first.
      {R"({"action":"replace_environment_variable","metadata":{}})",
       "expected string for previous_variable_name, got None"},
      {R"({"action":"set_export_expiration","metadata":{"id":"x","expiration_ts_ms":1.5}})",
       "expected int for expiration_ts_ms, got Some(Float64(1.5))"},
      {R"({"action":"add_documents","metadata":{"table":"t","document_ids":["a",1]}})",
       "expected string in array at document_ids, got Float64(1.0)"},
      {R"({"action":"delete_tables","metadata":{"table_names":["1bad"]}})",
       "Invalid first character '1' in 1bad: Identifiers must start with an alphabetic character "
       "or underscore"},
      {R"({"action":"snapshot_import","metadata":{"table_names":["x"]}})", "Value must be an Object"},
      {R"({"action":"snapshot_import","metadata":{"table_names":[{"component":null}]}})",
       "expected array for table_names, got None"},
      {R"({"action":"snapshot_import","metadata":{"table_names":[],"table_names_deleted":[],)"
       R"("table_count":{"$integer":"AAAAAAAAAAA="},"import_mode":"replaceAll"}})",
       "Matching variant not found"},
      {R"({"action":"snapshot_import","metadata":{"table_names":[],"table_names_deleted":[],)"
       R"("table_count":{"$integer":"AAAAAAAAAAA="},"import_mode":"Append"}})",
       "expected object for import_format, got None"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(catch_error([&] { (void)DeploymentAuditLogEvent::try_from(object(text)); }).message,
              message)
        << text;
  }
  // A component path that is no path is the BadRequest of the path parser.
  EXPECT_EQ(catch_error([&] {
              (void)DeploymentAuditLogEvent::try_from(
                  object(R"({"action":"delete_component","metadata":{"component":"a//b"}})"));
            }).tag,
            "InvalidComponentPath");
}

TEST(DeploymentAuditLogEventTest, LogEventRenderings) {
  const DeploymentAuditLogEvent update = one_of_each()[4];
  const ::quorva::events::log_streaming::LogEvent log =
      update.to_log_event(runtime::UnixTimestamp::from_parts(1700000000, 5'000'000));
  const std::string metadata =
      R"({"current":{"enabled":true,"limit":{"$integer":"FAAAAAAAAAA="},"limitType":"disable",)"
      R"("metric":"functionCalls","window":"day"},"id":"limit1","previous":{"enabled":true,)"
      R"("limit":{"$integer":"CgAAAAAAAAA="},"limitType":"disable","metric":"functionCalls",)"
      R"("window":"day"}})";
  EXPECT_EQ(json::to_string(
                json::Value(log.to_json_map(::quorva::events::log_streaming::LogEventFormatVersion::V2))),
            R"({"timestamp":1700000000005,"topic":"audit_log","audit_log_action":"update_usage_limit",)"
            R"("audit_log_metadata":)" +
                json::to_string(json::Value(metadata)) + "}");
  EXPECT_EQ(json::to_string(
                json::Value(log.to_json_map(::quorva::events::log_streaming::LogEventFormatVersion::V1))),
            R"({"_timestamp":1700000000005,"_topic":"_audit_log","action":"update_usage_limit",)"
            R"("actionMetadata":)" +
                metadata + "}");
}

}  // namespace deployment_audit_log_events_test
}  // namespace
}  // namespace quorva::model::deployment_audit_log
