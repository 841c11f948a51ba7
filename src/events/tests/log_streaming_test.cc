#include "events/log_streaming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorva::events::log_streaming {
namespace {
namespace log_streaming_test {

using common::components::ComponentPath;
using common::execution_context::ExecutionContext;
using common::execution_context::ExecutionId;
using common::execution_context::RequestId;
using common::functions::UdfType;
using runtime::UnixTimestamp;
using testing::HasSubstr;

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

UnixTimestamp ms(uint64_t v) { return UnixTimestamp::from_parts(v / 1000, (v % 1000) * 1000000); }

FunctionEventSource source(UdfType type = UdfType::Query, std::string_view component = "") {
  ExecutionId::Bytes id{};
  return FunctionEventSource{
      .component_path =
          component.empty() ? ComponentPath::root() : ComponentPath::from_str(component),
      .udf_path = "messages.js:list",
      .udf_type = type,
      .cached = true,
      .context = ExecutionContext{RequestId("req1"), ExecutionId(id), std::nullopt, true, {}},
      .mutation_queue_length = std::nullopt,
      .mutation_retry_count = std::nullopt,
  };
}

constexpr std::string_view kSource =
    R"({"path":"messages.js:list","type":"query","cached":true,"request_id":"req1","mutation_queue_length":null,"mutation_retry_count":null})";

// The object form's text; the writer form gives the same text, here twice inside an array.
std::string render(const LogEvent& e, LogEventFormatVersion v) {
  std::string built = json::to_string(json::Value(e.to_json_map(v)));
  std::string direct;
  json::Writer w(direct);
  w.begin_array();
  e.to_json_serializer(v, w);
  e.to_json_serializer(v, w);
  w.end_array();
  EXPECT_EQ(direct, "[" + built + "," + built + "]");
  return built;
}

FunctionExecution execution(UdfType type) {
  FunctionExecution e{.source = source(type)};
  e.execution_time = std::chrono::milliseconds(12) + std::chrono::microseconds(900);
  e.database_read_bytes = 1;
  e.database_write_bytes = 2;
  e.database_io_read_bytes = 3;
  e.database_io_write_bytes = 4;
  e.database_read_documents = 5;
  e.database_write_documents = 6;
  e.database_write_index_rows = 7;
  e.file_storage_read_bytes = 8;
  e.file_storage_write_bytes = 9;
  e.vector_storage_read_bytes = 10;
  e.vector_storage_write_bytes = 11;
  e.text_search_query_bytes = 12;
  e.text_search_write_query_bytes = 13;
  e.vector_search_query_bytes = 14;
  e.vector_search_write_query_bytes = 15;
  e.network_egress_bytes = 16;
  e.memory_used_mb = 17;
  e.audit_log_egress_bytes = 18;
  e.run_reason = FunctionRunReason::HttpApi;
  return e;
}

// Every kind in both wire versions, byte for byte.
TEST(LogEventWireTest, EveryKindInBothVersions) {
  using enum LogEventFormatVersion;
  const std::string src(kSource);
  auto console_line = log_lines::LogLineStructured::new_developer_log_line(
      log_lines::LogLevel::Log, {"a", std::string(32768, 'b')}, ms(1000));
  ASSERT_TRUE(console_line.is_truncated);
  const std::string cut_b(32766, 'b');

  FunctionExecution failed = execution(UdfType::Mutation);
  errors::FrameData frame;
  frame.function_name = "handler";
  frame.file_name = "quorva:/user/messages.js";
  frame.line_number = 3;
  frame.column_number = 5;
  frame.is_top_level = true;
  failed.error = errors::JsError("boom");
  failed.error->frames = errors::JsFrames({frame});
  failed.user_execution_time = std::chrono::milliseconds(4);
  failed.occ_info = errors::OccInfo{"messages", "abc", "mutation", std::nullopt, 2};
  failed.will_retry = true;
  failed.scheduler_info = SchedulerInfo{"job9"};
  failed.function_args_bytes = 30;
  failed.run_reason = FunctionRunReason::Scheduler;
  failed.source.cached = std::nullopt;
  failed.source.mutation_queue_length = 4;
  failed.source.mutation_retry_count = 1;

  CurrentStorageUsage storage{1, 2, 3, 4, 5, 6, {{"_storage", 9}, {"_files", 8}}};

  struct Case {
    const char* name;
    LogEventPayload payload;
    std::string v2;
    std::string v1;
  } cases[] = {
      {"verification", Verification{},
       R"({"timestamp":5000,"topic":"verification","message":"Quorva connection test"})",
       R"({"_timestamp":5000,"_topic":"_verification","message":"Quorva connection test"})"},
      {"console", Console{source(), console_line},
       R"({"timestamp":1000,"topic":"console","function":)" + src +
           R"(,"log_level":"LOG","message":"a )" + cut_b +
           R"(","is_truncated":true,"system_code":null})",
       R"({"_timestamp":5000,"_topic":"_console","_functionPath":"messages.js:list","_functionType":"query","_functionCached":true,"message":"[LOG] a )" +
           cut_b + R"j( (truncated due to length)"})j"},
      {"query success", execution(UdfType::Query),
       R"({"timestamp":5000,"topic":"function_execution","function":)" + src +
           R"(,"execution_time_ms":12,"user_execution_time_ms":null,"status":"success","error_message":null,"occ_info":null,"will_retry":false,"scheduler_info":null,"run_reason":"httpApi","usage":{"database_read_bytes":1,"database_write_bytes":2,"database_io_read_bytes":3,"database_io_write_bytes":4,"database_read_documents":5,"database_write_documents":6,"database_write_index_rows":7,"file_storage_read_bytes":8,"file_storage_write_bytes":9,"vector_storage_read_bytes":10,"vector_storage_write_bytes":11,"text_search_query_bytes":12,"text_search_write_query_bytes":13,"vector_search_query_bytes":14,"vector_search_write_query_bytes":15,"network_egress_bytes":16,"memory_used_mb":17,"action_memory_used_mb":null,"audit_log_egress_bytes":18,"function_args_bytes":null,"function_returns_bytes":null}})",
       R"({"_timestamp":5000,"_topic":"_execution_record","_functionPath":"messages.js:list","_functionType":"query","_functionCached":true,"status":"success","reason":null,"executionTimeMs":12,"userExecutionTimeMs":null,"databaseReadBytes":1,"databaseWriteBytes":2,"databaseIoReadBytes":3,"databaseIoWriteBytes":4,"storageReadBytes":8,"storageWriteBytes":9,"networkEgressBytes":16})"},
      {"mutation failure", failed,
       R"({"timestamp":5000,"topic":"function_execution","function":{"path":"messages.js:list","type":"mutation","cached":null,"request_id":"req1","mutation_queue_length":4,"mutation_retry_count":1},"execution_time_ms":12,"user_execution_time_ms":4,"status":"failure","error_message":"boom\n    at handler (quorva:/user/messages.js:3:5)\n","occ_info":{"table_name":"messages","document_id":"abc","write_source":"mutation","component_path":null,"retry_count":2},"will_retry":true,"scheduler_info":{"job_id":"job9"},"run_reason":"scheduler","usage":{"database_read_bytes":1,"database_write_bytes":2,"database_io_read_bytes":3,"database_io_write_bytes":4,"database_read_documents":5,"database_write_documents":6,"database_write_index_rows":7,"file_storage_read_bytes":8,"file_storage_write_bytes":9,"vector_storage_read_bytes":10,"vector_storage_write_bytes":11,"text_search_query_bytes":12,"text_search_write_query_bytes":13,"vector_search_query_bytes":14,"vector_search_write_query_bytes":15,"network_egress_bytes":16,"memory_used_mb":17,"action_memory_used_mb":null,"audit_log_egress_bytes":18,"function_args_bytes":30,"function_returns_bytes":null}})",
       R"({"_timestamp":5000,"_topic":"_execution_record","_functionPath":"messages.js:list","_functionType":"mutation","_functionCached":null,"status":"failure","reason":"boom\n    at handler (quorva:/user/messages.js:3:5)\n","executionTimeMs":12,"userExecutionTimeMs":4,"databaseReadBytes":1,"databaseWriteBytes":2,"databaseIoReadBytes":3,"databaseIoWriteBytes":4,"storageReadBytes":8,"storageWriteBytes":9,"networkEgressBytes":16})"},
      {"audit log, empty metadata", AuditLog{"create_index", {}},
       R"({"timestamp":5000,"topic":"audit_log","audit_log_action":"create_index","audit_log_metadata":"{}"})",
       R"({"_timestamp":5000,"_topic":"_audit_log","action":"create_index","actionMetadata":{}})"},
      {"audit log", AuditLog{"push", json::Object{{"z", 1}, {"a", json::Array{"x y"}}}},
       R"({"timestamp":5000,"topic":"audit_log","audit_log_action":"push","audit_log_metadata":"{\"z\":1,\"a\":[\"x y\"]}"})",
       R"({"_timestamp":5000,"_topic":"_audit_log","action":"push","actionMetadata":{"z":1,"a":["x y"]}})"},
      {"scheduler stats", SchedulerStats{2, 3},
       R"({"topic":"scheduler_stats","timestamp":5000,"lag_seconds":3,"num_running_jobs":2})",
       R"({"_timestamp":5000,"_topic":"_scheduler_stats","lag_seconds":3,"num_running_jobs":2})"},
      {"scheduled job lag", ScheduledJobLag{7},
       R"({"timestamp":5000,"topic":"scheduled_job_lag","lag_seconds":7})",
       R"({"_timestamp":5000,"_topic":"_scheduled_job_lag","lag_seconds":7})"},
      {"storage", storage,
       R"({"timestamp":5000,"topic":"current_storage_usage","total_document_size_bytes":1,"total_index_size_bytes":2,"total_vector_storage_bytes":3,"total_text_storage_bytes":4,"total_file_storage_bytes":5,"total_backup_storage_bytes":6,"total_system_table_document_size_bytes":{"_files":8,"_storage":9}})",
       R"({"_timestamp":5000,"_topic":"_current_storage_usage","total_document_size_bytes":1,"total_index_size_bytes":2,"total_vector_storage_bytes":3,"total_text_storage_bytes":4,"total_file_storage_bytes":5,"total_backup_storage_bytes":6,"total_system_table_document_size_bytes":{"_files":8,"_storage":9}})"},
      {"concurrency", ConcurrencyStats{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}},
       R"({"timestamp":5000,"topic":"concurrency_stats","query":{"num_running":1,"num_queued":2},"mutation":{"num_running":3,"num_queued":4},"action":{"num_running":5,"num_queued":6},"node_action":{"num_running":7,"num_queued":8},"http_action":{"num_running":9,"num_queued":10}})",
       R"({"_timestamp":5000,"_topic":"_concurrency_stats","query":{"num_running":1,"num_queued":2},"mutation":{"num_running":3,"num_queued":4},"action":{"num_running":5,"num_queued":6},"node_action":{"num_running":7,"num_queued":8},"http_action":{"num_running":9,"num_queued":10}})"},
      {"bandwidth", StorageApiBandwidth{"kg2", 100},
       R"({"timestamp":5000,"topic":"storage_api_bandwidth","storage_id":"kg2","egress_bytes":100})",
       R"({"_timestamp":5000,"_topic":"_storage_api_bandwidth","storage_id":"kg2","egress_bytes":100})"},
      {"egress", LogStreamEgress{55},
       R"({"timestamp":5000,"topic":"log_stream_egress","egress_bytes":55})",
       R"({"_timestamp":5000,"_topic":"_log_stream_egress","egress_bytes":55})"},
      {"custom audit", CustomAudit{json::Array{1, nullptr, "s"}},
       R"({"timestamp":5000,"topic":"custom_audit","body":[1,null,"s"]})",
       R"({"_timestamp":5000,"_topic":"_custom_audit","body":[1,null,"s"]})"},
  };
  for (const auto& c : cases) {
    LogEvent e{ms(5000), c.payload};
    EXPECT_EQ(render(e, V2), c.v2) << c.name;
    EXPECT_EQ(render(e, V1), c.v1) << c.name;
  }
}

TEST(LogEventWireTest, ActionsAndComponents) {
  using enum LogEventFormatVersion;
  // An action reports its memory a second time; an HTTP action has its own spellings.
  LogEvent action{ms(1), execution(UdfType::Action)};
  json::Object rendered = action.to_json_map(V2);
  const json::Value* usage = rendered.find("usage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(*usage->find("action_memory_used_mb"), json::Value(17));

  FunctionEventSource http = source(UdfType::HttpAction, "chat/inner");
  json::Object o = http.to_json_map();
  EXPECT_EQ(
      json::to_string(json::Value(o)),
      R"({"path":"messages.js:list","type":"http_action","cached":true,"request_id":"req1","mutation_queue_length":null,"mutation_retry_count":null,"component_path":"chat/inner"})");
  EXPECT_EQ(source().to_json_map().size(), 6u);
  LogEvent console{ms(1), Console{http, log_lines::LogLineStructured::new_developer_log_line(
                                            log_lines::LogLevel::Info, {"x"}, ms(1))}};
  json::Object v1 = console.to_json_map(V1);
  EXPECT_EQ(*v1.find("_functionType"), json::Value("httpAction"));
}

TEST(LogEventWireTest, ExceptionIsTheSameInBothVersions) {
  using enum LogEventFormatVersion;
  errors::FrameData frame;
  frame.function_name = "f";
  frame.file_name = "quorva:/user/a.js";
  frame.line_number = 1;
  frame.column_number = 2;
  frame.is_top_level = true;
  LogEvent e{ms(9),
             Exception{source(), "bad", std::vector{frame}, semver::Version::parse("1.2.3-beta.1"),
                       sync_types::UserIdentifier("issuer|subject")}};
  const std::string expected =
      R"j({"_timestamp":9,"_topic":"_exception","_functionPath":"messages.js:list","_functionType":"query","_functionCached":true,"message":"bad","frames":["    at f (quorva:/user/a.js:1:2)"],"udfServerVersion":"1.2.3-beta.1","userIdentifier":"issuer|subject"})j";
  EXPECT_EQ(render(e, V2), expected);
  EXPECT_EQ(render(e, V1), expected);
  LogEvent bare{ms(9), Exception{source(), "bad", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_THAT(render(bare, V2),
              HasSubstr(R"("frames":null,"udfServerVersion":null,"userIdentifier":null})"));
}

TEST(LogEventWireTest, TimesBeyond64BitMillisecondsFail) {
  using enum LogEventFormatVersion;
  LogEvent far{UnixTimestamp::from_secs(UINT64_MAX / 100), LogStreamEgress{1}};
  EXPECT_THAT(thrown([&] { far.to_json_map(V2); }), HasSubstr("out of range integral"));
  std::string partial;
  json::Writer w(partial);
  EXPECT_THAT(thrown([&] { far.to_json_serializer(V2, w); }), HasSubstr("out of range integral"));
  // A version 2 console event uses the line's own time.
  LogEvent console{ms(1), Console{source(), log_lines::LogLineStructured::new_developer_log_line(
                                                log_lines::LogLevel::Info, {"x"},
                                                UnixTimestamp::from_secs(UINT64_MAX / 100))}};
  EXPECT_THAT(thrown([&] { console.to_json_map(V2); }), HasSubstr("out of range integral"));
  EXPECT_NO_THROW(console.to_json_map(V1));
}

TEST(LogTopicTest, NamesSubscriptionAndLists) {
  const std::vector<std::string_view> names = {"verification",       "console",
                                               "function_execution", "exception",
                                               "audit_log",          "scheduler_stats",
                                               "scheduled_job_lag",  "current_storage_usage",
                                               "concurrency_stats",  "storage_api_bandwidth",
                                               "log_stream_egress",  "custom_audit"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto t = static_cast<LogTopic>(i);
    EXPECT_EQ(to_string(t), names[i]);
    EXPECT_EQ(log_topic_from_json(json::Value(names[i])), t);
    EXPECT_EQ(is_subscribable(t), t != LogTopic::Verification && t != LogTopic::Exception);
  }
  EXPECT_EQ(
      json::to_string(log_topic_schema()),
      R"({"type":"string","enum":["verification","console","function_execution","exception","audit_log","scheduler_stats","scheduled_job_lag","current_storage_usage","concurrency_stats","storage_api_bandwidth","log_stream_egress","custom_audit"]})");

  json::Value twice = json::parse(R"(["console","console"])");
  EXPECT_EQ(read_optional_topic_list(&twice), (std::vector{LogTopic::Console, LogTopic::Console}));
  json::Value empty = json::parse("[]");
  json::Value null;
  EXPECT_EQ(read_optional_topic_list(&empty), std::vector<LogTopic>{});
  EXPECT_EQ(read_optional_topic_list(&null), std::nullopt);
  EXPECT_EQ(read_optional_topic_list(nullptr), std::nullopt);
  EXPECT_EQ(read_topic_list_update(nullptr), TopicListUpdate{});
  EXPECT_EQ(read_topic_list_update(&null), (TopicListUpdate{true, std::nullopt}));
  EXPECT_EQ(read_topic_list_update(&empty), (TopicListUpdate{true, std::vector<LogTopic>{}}));
  json::Value bad = json::parse(R"(["console","Console"])");
  EXPECT_THAT(thrown([&] { read_optional_topic_list(&bad); }),
              HasSubstr("unknown variant `Console`, expected one of `verification`"));
  EXPECT_EQ(json::to_string(topic_list_to_json(std::vector{LogTopic::AuditLog})),
            R"(["audit_log"])");
  EXPECT_EQ(json::to_string(topic_list_to_json(std::nullopt)), "null");
}

TEST(LogEventFormatVersionTest, ParsesExactlyOneAndTwo) {
  EXPECT_EQ(log_event_format_version_from_str("1"), LogEventFormatVersion::V1);
  EXPECT_EQ(log_event_format_version_from_str("2"), LogEventFormatVersion::V2);
  EXPECT_EQ(to_string(LogEventFormatVersion::V2), "2");
  EXPECT_EQ(debug_name(LogEventFormatVersion::V1), "V1");
  for (auto bad : {"3", " 2", "v2", ""}) {
    EXPECT_EQ(thrown([&] { log_event_format_version_from_str(bad); }),
              std::string("Invalid LogEventFormatVersion: ") + bad);
  }
}

TEST(StreamUdfExecutionResponseTest, WritesBothVariants) {
  FunctionExecutionCompletion done;
  done.udf_type = common::functions::UdfTypeJson::Mutation;
  done.identifier = "messages.js:send";
  done.log_lines = {json::Value("[LOG] hi")};
  done.timestamp = 1700000000.5;
  done.caller = common::functions::FunctionCaller::Action{
      std::nullopt, ExecutionId::from_str("6f1c2a3b-0000-4000-8000-000000000001")};
  done.execution_time = std::numeric_limits<double>::infinity();
  done.success = json::Object{{"ok", true}};
  done.request_id = "req1";
  done.execution_id = "exec1";
  done.usage_stats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  done.execution_timestamp = 1700000000.0;
  done.identity_type = IdentityTypeJson::MemberActingUser;
  done.environment = common::functions::ModuleEnvironment::Node;

  FunctionExecutionProgress progress;
  progress.component_path = "chat";
  progress.identifier = "a.js:b";
  progress.timestamp = 2.25;
  progress.request_id = "r";
  progress.execution_id = "e";

  FunctionExecutionCompletion conflicted = done;
  conflicted.occ_info = OccInfoJson::from(errors::OccInfo{"t", std::nullopt, "w", "c", 3});
  conflicted.will_retry = true;

  StreamUdfExecutionResponse r{{done, progress, conflicted}, 42.0};
  const std::string usage =
      R"({"databaseReadBytes":1,"databaseWriteBytes":2,"databaseIoReadBytes":3,"databaseIoWriteBytes":4,"databaseReadDocuments":5,"databaseWriteDocuments":6,"databaseWriteIndexRows":7,"storageReadBytes":8,"storageWriteBytes":9,"vectorIndexReadBytes":10,"vectorIndexWriteBytes":11,"textIndexQueryBytes":12,"textIndexWriteQueryBytes":13,"vectorIndexReadQueryBytes":14,"vectorIndexWriteQueryBytes":15,"networkEgressBytes":16,"memoryUsedMb":17})";
  const std::string head =
      R"({"kind":"Completion","udfType":"Mutation","componentPath":null,"identifier":"messages.js:send","logLines":["[LOG] hi"],"timestamp":1700000000.5,"cachedResult":false,"caller":"Action","parentExecutionId":"6f1c2a3b-0000-4000-8000-000000000001","executionTime":null,"userExecutionTime":null,"success":{"ok":true},"error":null,"requestId":"req1","executionId":"exec1","usageStats":)" +
      usage + R"(,"returnBytes":null,"occInfo":)";
  const std::string tail =
      R"(,"executionTimestamp":1700000000.0,"identityType":"member_acting_user","environment":"node"})";
  EXPECT_EQ(
      r.to_json_string(),
      R"({"entries":[)" + head + R"(null,"willRetry":false)" + tail +
          R"(,{"kind":"Progress","udfType":"Action","componentPath":"chat","identifier":"a.js:b","timestamp":2.25,"logLines":[],"requestId":"r","executionId":"e"},)" +
          head +
          R"({"tableName":"t","documentId":null,"writeSource":"w","componentPath":"c","retryCount":3},"willRetry":true)" +
          tail + R"(],"newCursor":42.0})");
}

TEST(StreamQueryArgsTest, ReadsQueryStrings) {
  EXPECT_EQ(StreamUdfExecutionQueryArgs::from_query("cursor=0").cursor, 0.0);
  EXPECT_EQ(StreamUdfExecutionQueryArgs::from_query("other=x&cursor=1.5e3").cursor, 1500.0);
  EXPECT_EQ(
      StreamFunctionLogs::from_query("cursor=12.5&sessionId=&clientRequestCounter=4294967295"),
      (StreamFunctionLogs{12.5, "", 4294967295u}));
  EXPECT_EQ(StreamFunctionLogs::from_query("sessionId=a%20b+c&cursor=%2B7"),
            (StreamFunctionLogs{7.0, "a b c", std::nullopt}));

  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"", "missing field `cursor`"},
      {"sessionId=x", "missing field `cursor`"},
      {"cursor=abc", "cursor"},
      {"cursor=", "cursor"},
      {"cursor=nan", "cursor"},
      {"cursor=1&cursor=2", "duplicate field `cursor`"},
      {"cursor=1&clientRequestCounter=4294967296", "clientRequestCounter"},
      {"cursor=1&clientRequestCounter=-1", "clientRequestCounter"},
      {"cursor=1&sessionId=a&sessionId=b", "duplicate field `sessionId`"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(thrown([&] { StreamFunctionLogs::from_query(c.query); }), HasSubstr(c.error))
        << c.query;
  }
  EXPECT_THAT(thrown([] { StreamUdfExecutionQueryArgs::from_query("cursor=1&cursor=1"); }),
              HasSubstr("duplicate field `cursor`"));
}

}  // namespace log_streaming_test
}  // namespace
}  // namespace quorva::events::log_streaming
