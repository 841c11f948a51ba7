#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "node_executor/execute_response.h"
#include "value/value_json.h"

namespace quorva::node_executor {
namespace {
namespace execute_response_test {

ExecuteResponse parse(std::string_view text) { return ExecuteResponse::try_from(json::parse(text)); }

std::string parse_error(std::string_view text) {
  try {
    (void)parse(text);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "parsed";
}

const std::string kSuccess =
    R"({"type":"success","udfReturn":"{\"a\":1}","numInvocations":1,"memoryAllocatedMb":256,)"
    R"("egressBytes":10)";

TEST(ExecuteResponse, SuccessWithEveryFigure) {
  ExecuteResponse r = parse(
      kSuccess +
      R"(,"downloadTimeMs":1.9999,"importTimeMs":2,"udfTimeMs":null,"totalExecutorTimeMs":-3,)"
      R"("syscallTrace":{"1.0/queryDocs":{"invocations":3,"errors":1,"totalDurationMs":4.5}},)"
      R"("exitingProcess":true})");
  ASSERT_TRUE(std::holds_alternative<ExecuteSuccess>(r.result));
  EXPECT_EQ(std::get<ExecuteSuccess>(r.result).udf_return, "{\"a\":1}");
  EXPECT_EQ(r.num_invocations, 1u);
  EXPECT_EQ(r.download_time, sync_types::Duration::from_micros(1999));
  EXPECT_EQ(r.import_time, sync_types::Duration::from_micros(2000));
  EXPECT_EQ(r.udf_time, std::nullopt);
  EXPECT_EQ(r.total_executor_time, sync_types::Duration::from_micros(0));
  EXPECT_EQ(r.memory_allocated_mb, 256u);
  EXPECT_EQ(r.egress_bytes, 10u);
  udf::SyscallTrace expected(udf::SyscallTrace::Map{
      {"1.0/queryDocs", udf::SyscallStats{3, 1, sync_types::Duration::from_micros(4500)}}});
  EXPECT_EQ(r.syscall_trace, expected);
}

TEST(ExecuteResponse, TimeOutObjectReadsAsABareError) {
  ExecuteResponse r = ExecuteResponse::try_from(execute_timeout_response_json());
  EXPECT_EQ(json::to_string(execute_timeout_response_json()),
            R"({"type":"error","message":"Function execution unexpectedly timed out. Check your )"
            R"(function for infinite loops or other long-running operations."})");
  ASSERT_TRUE(std::holds_alternative<ExecuteError>(r.result));
  const ExecuteError& e = std::get<ExecuteError>(r.result);
  EXPECT_EQ(e.message, kExecuteTimeoutMessage);
  EXPECT_EQ(e.name, "");
  EXPECT_EQ(e.data, std::nullopt);
  EXPECT_FALSE(e.frames);
  EXPECT_EQ(r.num_invocations, std::nullopt);
  EXPECT_EQ(r.download_time, std::nullopt);
  EXPECT_EQ(r.udf_time, std::nullopt);
  EXPECT_EQ(r.syscall_trace, udf::SyscallTrace());
  EXPECT_EQ(r.memory_allocated_mb, 512u);
  EXPECT_EQ(r.egress_bytes, 0u);
  EXPECT_EQ(construct_js_error(e.message, e.name, e.data, e.frames, {}).message,
            kExecuteTimeoutMessage);
}

TEST(ExecuteResponse, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum ExecuteResponseJson"},
      {"null", "invalid type: unit value, expected internally tagged enum ExecuteResponseJson"},
      {R"({"message":"x"})", "missing field `type`"},
      {R"({"type":"pending"})", "unknown variant `pending`, expected `success` or `error`"},
      {R"({"type":"success","udfReturn":"1","numInvocations":1,"egressBytes":0})",
       "missing field `memoryAllocatedMb`"},
      {R"({"type":"success","udfReturn":"1","memoryAllocatedMb":1,"egressBytes":0})",
       "missing field `numInvocations`"},
      {kSuccess + R"(,"numInvocations":2})", "duplicate field `numInvocations`"},
      {R"({"type":"success","udfReturn":"1","numInvocations":-1,"memoryAllocatedMb":1,)"
       R"("egressBytes":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"success","udfReturn":"1","numInvocations":4294967296,"memoryAllocatedMb":1,)"
       R"("egressBytes":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"error","message":"x","numInvocations":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"error","message":"x","frames":[{"isEval":false,"isConstructor":false,)"
       R"("isAsync":false,"isPromiseAll":false}]})",
       "missing field `isNative`"},
      {R"({"type":"error","message":"x","syscallTrace":{"a":{"invocations":1,"errors":0}}})",
       "missing field `totalDurationMs`"},
  };
  for (const Case& c : cases) {
    const std::string got = parse_error(c.text);
    EXPECT_TRUE(got.find(c.error) != std::string::npos) << c.text << "\n  got: " << got;
  }
}

TEST(ExecuteResponse, ErrorReplyFigures) {
  ExecuteResponse r = parse(
      R"({"memoryAllocatedMb":128,"type":"error","message":"boom","name":null,"data":null,)"
      R"("frames":null,"numInvocations":3,"egressBytes":null})");
  EXPECT_EQ(r.memory_allocated_mb, 128u);
  EXPECT_EQ(r.egress_bytes, 0u);
  EXPECT_EQ(r.num_invocations, 3u);
  EXPECT_FALSE(std::get<ExecuteError>(r.result).frames);
}

errors::FrameData frame(std::string file, uint32_t line, uint32_t column) {
  errors::FrameData f;
  f.file_name = std::move(file);
  f.function_name = "handler";
  f.line_number = line;
  f.column_number = column;
  return f;
}

TEST(ConstructJsError, MessageForms) {
  struct Case {
    std::string message;
    std::string name;
    bool frames;
    std::string expected;
  };
  const Case cases[] = {
      {"boom", "Error", true, "Uncaught Error: boom"},
      {"boom", "Error", false, "boom"},
      {"", "TypeError", true, "Uncaught TypeError"},
      {"boom", "", true, "Uncaught boom"},
      {"", "", true, "Uncaught"},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<errors::FrameData>> frames;
    if (c.frames) frames.emplace();
    errors::JsError e = construct_js_error(c.message, c.name, std::nullopt, frames, {});
    EXPECT_EQ(e.message, c.expected);
    EXPECT_EQ(e.frames.has_value(), c.frames);
  }
}

TEST(ConstructJsError, CustomData) {
  errors::JsError e = construct_js_error("boom", "QuorvaError", R"({"code":7})", std::nullopt, {});
  ASSERT_TRUE(e.custom_data);
  EXPECT_EQ(value::json_serialize(*e.custom_data), R"({"code":7.0})");
  try {
    construct_js_error("boom", "QuorvaError", "{nope", std::nullopt, {});
    FAIL() << "accepted";
  } catch (const errors::Error& err) {
    EXPECT_TRUE(err.display().starts_with("Unable to deserialize udf error data: ")) << err.display();
  }
}

// A map of one mapping: generated line 3, column 1 (zero-based 2, 0) comes from line 10,
// column 4 (zero-based 9, 4) of send.ts.
constexpr std::string_view kSourceMap =
    R"({"version":3,"sources":["../actions/send.ts"],"names":[],"mappings":";;AASI"})";

TEST(ConstructJsError, KeepsOnlyTheDeploymentsFramesAndMapsThem) {
  SourceMaps maps{{sync_types::CanonicalizedModulePath::from_str("actions/send.js"),
                   std::string(kSourceMap)}};
  std::vector<errors::FrameData> frames{
      frame("node:internal/process/task_queues", 95, 5),
      frame("quorva:/user/actions/send.js?envHash=abc", 3, 1),
      frame("file:///tmp/qnx-1/local.cjs", 10, 2),
      frame("quorva:/user/other.js", 5, 6),
  };
  errors::FrameData no_file;
  frames.push_back(no_file);
  errors::JsError e = construct_js_error("bad", "TypeError", std::nullopt, frames, maps);
  EXPECT_EQ(e.message, "Uncaught TypeError: bad");
  ASSERT_TRUE(e.frames);
  // other.js has no map, which drops its frame as the platform's and the program's are.
  ASSERT_EQ(e.frames->size(), 1u) << e.display();
  EXPECT_EQ((*e.frames)[0].file_name, "../actions/send.ts");
  EXPECT_EQ((*e.frames)[0].line_number, 10u);
  EXPECT_EQ((*e.frames)[0].column_number, 5u);
}

TEST(AppendLogsToError, KeepsTheLastHundredLines) {
  events::log_lines::LogLines lines;
  for (int i = 1; i <= 150; ++i) {
    lines.push(events::log_lines::LogLine::new_developer_log_line(
        events::log_lines::LogLevel::Log, {"line " + std::to_string(i)},
        runtime::UnixTimestamp::from_secs(1)));
  }
  errors::JsError e("Uncaught failed");
  e.custom_data = value::QuorvaValue::int64(1);
  errors::JsError out = append_logs_to_error(e, lines);
  EXPECT_TRUE(out.message.starts_with("Uncaught failed\n\n[LOG] line 51\n")) << out.message;
  EXPECT_TRUE(out.message.ends_with("\n[LOG] line 150")) << out.message;
  EXPECT_EQ(out.message.find("line 50\n"), std::string::npos);
  EXPECT_EQ(out.custom_data, e.custom_data);

  EXPECT_EQ(append_logs_to_error(e, {}).message, "Uncaught failed");
}

}  // namespace execute_response_test
}  // namespace
}  // namespace quorva::node_executor
