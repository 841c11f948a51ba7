#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <string>

#include "base/log/log.h"
#include "errors/error_metadata.h"
#include "node_executor/execute_response.h"
#include "node_executor/metrics.h"
#include "node_executor/node_actions.h"
#include "node_executor/tests/replay_executor.h"
#include "runtime/testing.h"
#include "value/value_json.h"

namespace quorva::node_executor {
namespace {
namespace node_actions_test {

using testing::ReplayExecutor;

std::string log_line(std::string_view message) {
  return R"({"kind":"LogLine","data":{"messages":[")" + std::string(message) +
         R"("],"isTruncated":false,"timestamp":1700000000000,"level":"LOG"}})" "\n";
}

uint64_t timer_count(std::string_view status, std::string_view method) {
  return metrics::NODE_EXECUTOR_TOTAL_SECONDS
      ->with_label_values({std::string(status), std::string(method)})
      ->value.count();
}

class NodeActionsTest : public ::testing::Test {
 protected:
  NodeActionsTest()
      : rt_(runtime::TestRuntime::make()),
        executor_(std::make_shared<ReplayExecutor>()),
        actions_(executor_, "http://127.0.0.1:3210",
                 DeploymentMetadata{"quorva", std::nullopt, common::types::DeploymentClass::S16},
                 std::chrono::seconds(600), rt_) {}

  ExecuteRequest request() {
    return ExecuteRequest{
        common::components::ResolvedComponentFunctionPath{
            common::components::ComponentId::root(),
            sync_types::CanonicalizedUdfPath::from_str("actions/send.js:run"),
            common::components::ComponentPath::root()},
        sync_types::SerializedArgs::from_slice("[{}]"),
        SourcePackage{Package{"file:///tmp/m.zip", common::types::ObjectKey::try_from("mkey"),
                              value::Sha256::hash(std::string_view("m"))},
                      std::nullopt},
        "token",
        std::nullopt,
        std::nullopt,
        {},
        std::nullopt,
        common::execution_context::ExecutionContext{
            common::execution_context::RequestId::from_str("r"),
            common::execution_context::ExecutionId::new_id(*rt_), std::nullopt, true, {}},
        std::nullopt};
  }

  struct Executed {
    NodeActionOutcome outcome;
    std::vector<std::string> lines;
    int lookups = 0;
  };

  // Runs `execute` over `body`; the source map lookup answers `source_map`.
  Executed execute(std::string body, std::optional<std::string> source_map = std::nullopt) {
    executor_->push_body(std::move(body));
    auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
    Executed out{NodeActionOutcome{errors::JsError(""), {}, 0, 0}, {}, 0};
    SourceMapLookup lookup = [&out, source_map]() -> runtime::Future<std::optional<std::string>> {
      ++out.lookups;
      co_return source_map;
    };
    out.outcome = rt_->block_on(actions_.execute(request(), std::move(sender), lookup));
    // The sender is gone with the call: the channel holds every line and is closed.
    while (auto line = receiver.try_recv()) {
      out.lines.push_back(line->structured()->joined_messages());
    }
    EXPECT_TRUE(receiver.is_finished());
    return out;
  }

  // The error `execute` fails with over the reply already recorded; `lookup` answers the
  // source-map lookup (none by default).
  errors::Error execute_failure(SourceMapLookup lookup = nullptr) {
    if (!lookup) {
      lookup = []() -> runtime::Future<std::optional<std::string>> { co_return std::nullopt; };
    }
    auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
    try {
      rt_->block_on(actions_.execute(request(), std::move(sender), lookup));
    } catch (const errors::Error& e) {
      return e;
    }
    ADD_FAILURE() << "execute succeeded";
    return errors::Error("execute succeeded");
  }

  NodeAnalyzeResult analyze(SourceMaps maps = {}) {
    AnalyzeRequest request{
        SourcePackage{Package{"file:///tmp/m.zip", common::types::ObjectKey::try_from("mkey"),
                              value::Sha256::hash(std::string_view("m"))},
                      std::nullopt},
        {}};
    return rt_->block_on(actions_.analyze(std::move(request), std::move(maps)));
  }

  std::string analyze_failure(std::string body) {
    executor_->push_body(std::move(body));
    try {
      analyze();
    } catch (const errors::Error& e) {
      return e.display();
    }
    return "no error";
  }

  std::string analyze_js_error(std::string body, SourceMaps maps = {}) {
    executor_->push_body(std::move(body));
    NodeAnalyzeResult r = analyze(std::move(maps));
    if (auto* js = std::get_if<errors::JsError>(&r)) return js->message;
    return "no JsError";
  }

  NodeBuildDepsResult build(std::string body) {
    executor_->push_body(std::move(body));
    return rt_->block_on(actions_.build_deps(BuildDepsRequest{{{"zod", "3.0.0"}}, "file:///t"}));
  }

  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<ReplayExecutor> executor_;
  NodeActions actions_;
};

const std::string kSuccess =
    R"({"type":"success","udfReturn":"{\"a\":1}","numInvocations":1,"memoryAllocatedMb":256,)"
    R"("egressBytes":10,"udfTimeMs":5,"downloadTimeMs":1,"importTimeMs":2,)"
    R"("totalExecutorTimeMs":9,"syscallTrace":{"1.0/queryDocs":{"invocations":2,"errors":0,)"
    R"("totalDurationMs":1.5}}})";

TEST_F(NodeActionsTest, ExecuteForwardsLinesInOrderAndReturnsTheValue) {
  const uint64_t cold = metrics::NODE_EXECUTOR_COLD_START_TOTAL->value().get();
  const uint64_t successes = timer_count("success", "execute");
  const uint64_t udf = metrics::NODE_EXECUTOR_UDF_SECONDS->value().count();
  Executed e = execute(log_line("one") + log_line("two") + log_line("three") + kSuccess);
  EXPECT_EQ(e.lines, (std::vector<std::string>{"one", "two", "three"}));
  auto* value = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&e.outcome.result);
  ASSERT_TRUE(value);
  EXPECT_EQ(value::json_serialize(value->unpack()), R"({"a":1.0})");
  EXPECT_EQ(e.outcome.memory_allocated_mb, 256u);
  EXPECT_EQ(e.outcome.egress_bytes, 10u);
  EXPECT_EQ(e.outcome.syscall_trace,
            udf::SyscallTrace(udf::SyscallTrace::Map{
                {"1.0/queryDocs", {2, 0, sync_types::Duration::from_micros(1500)}}}));
  EXPECT_EQ(e.lookups, 0);
  EXPECT_EQ(metrics::NODE_EXECUTOR_COLD_START_TOTAL->value().get(), cold + 1);
  EXPECT_EQ(timer_count("success", "execute"), successes + 1);
  EXPECT_EQ(metrics::NODE_EXECUTOR_UDF_SECONDS->value().count(), udf + 1);

  // What was sent: the caller's request with this server's address, limit and deployment.
  const json::Value& sent = executor_->requests.back();
  EXPECT_EQ(sent.find("backendAddress")->as_string(), "http://127.0.0.1:3210");
  EXPECT_EQ(json::to_string(*sent.find("timeoutSecs")), "600.0");
  EXPECT_EQ(sent.find("deployment")->find("name")->as_string(), "quorva");
}

TEST_F(NodeActionsTest, ExecuteRefusesAReplyWithoutInvocationCount) {
  const uint64_t errors_before = timer_count("error", "execute");
  const std::string body =
      R"({"type":"success","udfReturn":"1","memoryAllocatedMb":1,"egressBytes":0})";
  executor_->push_body(body);
  EXPECT_EQ(execute_failure().display(),
            "Failed to deserialize execute (aws_request_id: None) Response: " + body);
  EXPECT_EQ(timer_count("error", "execute"), errors_before + 1);
}

TEST_F(NodeActionsTest, ExecuteFailureOfTheExecutorPassesUnchanged) {
  executor_->push_failure(errors::Error("connection refused").context("Node server request failed"));
  EXPECT_EQ(execute_failure().chain(), "Node server request failed: connection refused");
}

TEST_F(NodeActionsTest, ExecuteErrorReplies) {
  struct Case {
    std::string body;
    std::string message;
    int lookups;
  };
  const Case cases[] = {
      {R"({"type":"error","message":"bad","name":"TypeError","frames":[],"numInvocations":2})",
       "Uncaught TypeError: bad", 1},
      {R"({"type":"error","message":"bad","name":"TypeError","numInvocations":2})", "bad", 1},
      {std::string(json::to_string(execute_timeout_response_json())),
       std::string(kExecuteTimeoutMessage), 1},
      // JSON but not a value: the developer's fault, reported as the outcome.
      {R"({"type":"success","udfReturn":"{\"$bad\":1}","numInvocations":1,)"
       R"("memoryAllocatedMb":1,"egressBytes":0})",
       "", 0},
  };
  for (const Case& c : cases) {
    Executed e = execute(c.body);
    auto* js = std::get_if<errors::JsError>(&e.outcome.result);
    ASSERT_TRUE(js) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(js->message, c.message);
    } else {
      EXPECT_FALSE(js->message.empty());
    }
    EXPECT_EQ(e.lookups, c.lookups) << c.body;
  }
}

TEST_F(NodeActionsTest, ReturnTextThatIsNotJsonFailsTheRun) {
  // The program's own serialization broke, not the developer's value: a bad request, as in the
  // isolate's action runs.
  executor_->push_body(
      R"({"type":"success","udfReturn":"{nope","numInvocations":1,"memoryAllocatedMb":1,)"
      R"("egressBytes":0})");
  const errors::Error e = execute_failure();
  const auto* meta = e.find<errors::ErrorMetadata>();
  ASSERT_TRUE(meta) << e.chain();
  EXPECT_EQ(meta->short_msg.view(), "FunctionReturnInvalidJson");
}

TEST_F(NodeActionsTest, TimeOutReplyHasTheDefaultFiguresAndCountsAsNoEnvironmentResponse) {
  const uint64_t non_lambda = metrics::NODE_EXECUTOR_NON_LAMBDA_RESPONSE_TOTAL->value().get();
  const uint64_t cold = metrics::NODE_EXECUTOR_COLD_START_TOTAL->value().get();
  Executed e = execute(json::to_string(execute_timeout_response_json()));
  EXPECT_EQ(e.outcome.memory_allocated_mb, 512u);
  EXPECT_EQ(e.outcome.egress_bytes, 0u);
  EXPECT_EQ(metrics::NODE_EXECUTOR_NON_LAMBDA_RESPONSE_TOTAL->value().get(), non_lambda + 1);
  EXPECT_EQ(metrics::NODE_EXECUTOR_COLD_START_TOTAL->value().get(), cold);
}

TEST_F(NodeActionsTest, ExecuteMapsTheActionsFramesThroughItsSourceMap) {
  // Generated line 3 column 1 comes from line 10 column 5 of send.ts.
  const std::string map =
      R"({"version":3,"sources":["../actions/send.ts"],"names":[],"mappings":";;AASI"})";
  Executed e = execute(
      R"({"type":"error","message":"x is not a function","name":"TypeError","frames":[)"
      R"({"fileName":"quorva:/user/actions/send.js?envHash=1","lineNumber":3,"columnNumber":1,)"
      R"("functionName":"run","isEval":false,"isNative":false,"isConstructor":false,)"
      R"("isAsync":false,"isPromiseAll":false},)"
      R"({"fileName":"node:internal/process/task_queues","lineNumber":95,"columnNumber":5,)"
      R"("isEval":false,"isNative":false,"isConstructor":false,"isAsync":true,)"
      R"("isPromiseAll":false}]})",
      map);
  auto& js = std::get<errors::JsError>(e.outcome.result);
  EXPECT_EQ(js.message, "Uncaught TypeError: x is not a function");
  ASSERT_TRUE(js.frames);
  ASSERT_EQ(js.frames->size(), 1u);
  EXPECT_TRUE((*js.frames)[0].file_name->ends_with("send.ts")) << *(*js.frames)[0].file_name;
  EXPECT_EQ((*js.frames)[0].line_number, 10u);
}

TEST_F(NodeActionsTest, ExecuteCustomErrorData) {
  Executed e = execute(
      R"({"type":"error","message":"no","name":"QuorvaError","data":"{\"code\":7}","frames":[]})");
  auto& js = std::get<errors::JsError>(e.outcome.result);
  ASSERT_TRUE(js.custom_data);
  EXPECT_EQ(value::json_serialize(*js.custom_data), R"({"code":7.0})");
}

TEST_F(NodeActionsTest, ExecuteSourceMapLookupFailureFailsTheRun) {
  executor_->push_body(R"({"type":"error","message":"bad","frames":[]})");
  const errors::Error e =
      execute_failure([]() -> runtime::Future<std::optional<std::string>> {
        throw errors::Error("source map storage unavailable");
        co_return std::nullopt;
      });
  EXPECT_EQ(e.display(), "source map storage unavailable");
}

TEST_F(NodeActionsTest, OverheadIsZeroWhenTheRunOutlastsTheMeasuredTotal) {
  const uint64_t count = metrics::NODE_EXECUTOR_OVERHEAD_SECONDS->value().count();
  const double sum = metrics::NODE_EXECUTOR_OVERHEAD_SECONDS->value().sum();
  execute(R"({"type":"success","udfReturn":"null","numInvocations":2,"memoryAllocatedMb":1,)"
          R"("egressBytes":0,"udfTimeMs":3600000})");
  EXPECT_EQ(metrics::NODE_EXECUTOR_OVERHEAD_SECONDS->value().count(), count + 1);
  EXPECT_EQ(metrics::NODE_EXECUTOR_OVERHEAD_SECONDS->value().sum(), sum);
}

// --- analyze -------------------------------------------------------------------------------

// Zero-based generated lines 0, 1 and 2 of send.js map to lines 0, 2 and 4 of send.ts; the map
// carries the source's content.
const std::string kSendMap =
    R"({"version":3,"sources":["../actions/send.ts"],"sourcesContent":["// send"],)"
    R"("names":[],"mappings":"AAAA;AAEA;AAEA"})";

std::string fn(std::string name, int lineno, std::string udf_type = "action",
               std::string extra = "") {
  return R"({"name":")" + name + R"(","lineno":)" + std::to_string(lineno) + R"(,"udfType":")" +
         udf_type + "\"" + extra + "}";
}

TEST_F(NodeActionsTest, AnalyzeEmptyModules) {
  executor_->push_body(R"({"type":"success","modules":{}})");
  NodeAnalyzeResult r = analyze();
  ASSERT_TRUE(std::holds_alternative<NodeAnalyzedModules>(r));
  EXPECT_TRUE(std::get<NodeAnalyzedModules>(r).empty());
}

TEST_F(NodeActionsTest, AnalyzePositionsSortsAndCountsMissingMaps) {
  const uint64_t missing = metrics::NODE_SOURCE_MAP_MISSING_TOTAL->value().get();
  const uint64_t failed = metrics::NODE_SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL->value().get();
  executor_->push_body(
      R"({"type":"success","modules":{"actions/send.js":[)" + fn("late", 3) + "," +
      fn("early", 1, "action", R"(,"visibility":{"kind":"internal"},"args":{"type":"any"})") +
      "," + fn("beyond", 99, "action", R"(,"visibility":null,"returns":{"type":"string"})") +
      R"(],"plain.js":[)" + fn("a", 1) + "," + fn("b", 2) + "]}}");
  SourceMaps maps{{sync_types::CanonicalizedModulePath::from_str("actions/send.js"), kSendMap}};
  NodeAnalyzeResult r = analyze(maps);
  auto& modules = std::get<NodeAnalyzedModules>(r);
  ASSERT_EQ(modules.size(), 2u);

  const auto& send = modules.at(sync_types::CanonicalizedModulePath::from_str("actions/send.js"));
  EXPECT_EQ(send.source_index, 0u);
  EXPECT_FALSE(send.http_routes);
  EXPECT_FALSE(send.cron_specs);
  std::vector<std::string> names;
  for (const auto& f : send.functions.get()) names.push_back(f.name().as_str());
  // Lines are 1-based in the reply: "early" (1) is looked up on the first generated line, "late"
  // (3) on the third and "beyond" (99) falls on the last mapping.
  EXPECT_EQ(names, (std::vector<std::string>{"early", "late", "beyond"}));
  const auto& early = send.functions.get()[0];
  ASSERT_TRUE(early.pos());
  EXPECT_EQ(early.pos()->start_lineno, 0u);
  EXPECT_EQ(early.visibility(), model::modules::Visibility::Internal);
  EXPECT_EQ(early.udf_type(), common::functions::UdfType::Action);
  EXPECT_EQ(send.functions.get()[1].pos()->start_lineno, 4u);
  EXPECT_EQ(send.functions.get()[2].visibility(), std::nullopt);
  EXPECT_TRUE(send.functions.get()[2].returns().is_validated());

  // No map: no positions, reply order kept, one count per function.
  const auto& plain = modules.at(sync_types::CanonicalizedModulePath::from_str("plain.js"));
  EXPECT_EQ(plain.source_index, std::nullopt);
  ASSERT_EQ(plain.functions.get().size(), 2u);
  EXPECT_EQ(plain.functions.get()[0].name().as_str(), "a");
  EXPECT_FALSE(plain.functions.get()[0].pos());
  EXPECT_EQ(metrics::NODE_SOURCE_MAP_MISSING_TOTAL->value().get(), missing + 2);
  EXPECT_EQ(metrics::NODE_SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL->value().get(), failed);
}

TEST_F(NodeActionsTest, AnalyzeTokenLookupMissAndSourceWithoutContent) {
  const uint64_t failed = metrics::NODE_SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL->value().get();
  // The only mapping starts at generated line 2; the first source named send has no content,
  // a later one does.
  const std::string map =
      R"({"version":3,"sources":["send.ts","lib/send.ts"],"sourcesContent":[null,"x"],)"
      R"("names":[],"mappings":";;AAAA"})";
  executor_->push_body(R"({"type":"success","modules":{"send.js":[)" + fn("f", 1) + "]}}");
  NodeAnalyzeResult r =
      analyze({{sync_types::CanonicalizedModulePath::from_str("send.js"), map}});
  const auto& m = std::get<NodeAnalyzedModules>(r).begin()->second;
  EXPECT_EQ(m.source_index, std::nullopt);
  EXPECT_FALSE(m.functions.get()[0].pos());
  EXPECT_EQ(metrics::NODE_SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL->value().get(), failed + 1);
}

TEST_F(NodeActionsTest, AnalyzeDevelopersErrorsAreJsErrors) {
  EXPECT_EQ(analyze_js_error(R"({"type":"success","modules":{"a.js":[)" + fn("f", 1) +
                             R"(],"b.js":[)" + fn("q", 1, "query") + "]}}"),
            "`q` defined in `b.js` is a Query function. Only actions can be defined in Node.js.");
  EXPECT_EQ(analyze_js_error(R"({"type":"success","modules":{"a.js":[)" +
                             fn("h", 1, "httpAction") + "]}}"),
            "`h` defined in `a.js` is a HttpAction function. Only actions can be defined in "
            "Node.js.");
  EXPECT_TRUE(analyze_js_error(R"({"type":"success","modules":{"a.js":[)" +
                               fn("f", 1, "action", R"(,"args":{"type":"string"})") + "]}}")
                  .starts_with("Unable to parse JSON from `exportArgs`:\n"));
}

TEST_F(NodeActionsTest, AnalyzeFailuresOfTheCall) {
  EXPECT_EQ(analyze_failure(R"({"type":"success","modules":{"a.js":[)" + fn("f", 1, "weird") +
                            "]}}"),
            "Expected UdfType, got \"weird\"");
  // Return validators and function names are refused as bad requests.
  for (const auto& [body, tag] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"success","modules":{"a.js":[)" +
                fn("f", 1, "action", R"(,"returns":{"type":"nonsense"})") + "]}}",
            "InvalidNodeActionReturnsValidator"},
           {R"({"type":"success","modules":{"a.js":[)" + fn("not-a-name!", 1) + "]}}",
            "InvalidFunctionName"}}) {
    executor_->push_body(body);
    try {
      analyze();
      FAIL() << body;
    } catch (const errors::Error& e) {
      const auto* meta = e.find<errors::ErrorMetadata>();
      ASSERT_TRUE(meta) << e.chain();
      EXPECT_EQ(meta->short_msg.view(), tag);
    }
  }
  const std::string unreadable = R"({"type":"success","modules":{"a.js":[{"name":"f"}]}})";
  EXPECT_EQ(analyze_failure(unreadable),
            "Failed to deserialize analyze response: missing field `lineno`. Response: " +
                unreadable);
}

TEST_F(NodeActionsTest, AnalyzeErrorReplyCarriesTheAttemptsLogLines) {
  EXPECT_EQ(analyze_js_error(log_line("loading") +
                             R"({"type":"error","message":"Failed to analyze a.js: boom",)"
                             R"("frames":[]})"),
            "Uncaught Failed to analyze a.js: boom\n\n[LOG] loading");
  EXPECT_EQ(analyze_js_error(R"({"type":"error","message":"Failed to analyze a.js: boom"})"),
            "Failed to analyze a.js: boom");
  EXPECT_EQ(analyze_js_error(json::to_string(execute_timeout_response_json())),
            kExecuteTimeoutMessage);
}

TEST_F(NodeActionsTest, AnalyzeRetriesFailuresOfTheMachinery) {
  log::CapturedLogs logs;
  executor_->push_failure(errors::Error("connection refused").context("Node server request failed"));
  executor_->push_failure(errors::Error("connection refused").context("Node server request failed"));
  executor_->push_body(R"({"type":"success","modules":{}})");
  const runtime::Duration before = rt_->elapsed();
  NodeAnalyzeResult r = analyze();
  EXPECT_TRUE(std::holds_alternative<NodeAnalyzedModules>(r));
  EXPECT_EQ(executor_->requests.size(), 3u);
  size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.level == log::Level::warn &&
        record.message ==
            "Failed to invoke analyze: Node server request failed: connection refused") {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2u);
  // Two back-off sleeps, each under its cap (100 ms, then 200 ms).
  EXPECT_LT(rt_->elapsed() - before, std::chrono::milliseconds(300));
}

TEST_F(NodeActionsTest, AnalyzeGivesUpAfterTheRetriesAndAtOnceOnDeveloperErrors) {
  for (int i = 0; i < 4; ++i) executor_->push_failure(errors::Error("executor gone"));
  EXPECT_THROW(analyze(), errors::Error);
  EXPECT_EQ(executor_->requests.size(), 4u);

  executor_->requests.clear();
  executor_->push_failure(
      errors::Error(errors::ErrorMetadata::bad_request("ArgsTooLarge", "too large")));
  EXPECT_THROW(analyze(), errors::Error);
  EXPECT_EQ(executor_->requests.size(), 1u);
}

// --- build_deps ----------------------------------------------------------------------------

std::string digest_json(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

TEST_F(NodeActionsTest, BuildDepsSuccessRecordsBothSizes) {
  auto zipped = metrics::EXTERNAL_DEPS_SIZE_BYTES_TOTAL->with_label_values({"true"});
  auto unzipped = metrics::EXTERNAL_DEPS_SIZE_BYTES_TOTAL->with_label_values({"false"});
  const double zipped_sum = zipped->value.sum();
  const double unzipped_sum = unzipped->value.sum();
  NodeBuildDepsResult r =
      build(log_line("npm notice") + R"({"type":"success","sha256Digest":)" + digest_json(32) +
            R"(,"unzippedSizeBytes":5000,"zippedSizeBytes":1000})");
  auto& built = std::get<BuiltDepsPackage>(r);
  EXPECT_EQ(built.sha256.bytes()[31], 31u);
  EXPECT_EQ(built.package_size.zipped_size_bytes, 1000u);
  EXPECT_EQ(built.package_size.unzipped_size_bytes, 5000u);
  EXPECT_EQ(zipped->value.sum(), zipped_sum + 1000);
  EXPECT_EQ(unzipped->value.sum(), unzipped_sum + 5000);
  EXPECT_EQ(json::to_string(executor_->requests.back()),
            R"({"type":"build_deps","uploadUrl":"file:///t","deps":[)"
            R"({"package":"zod","version":"3.0.0"}]})");
}

TEST_F(NodeActionsTest, BuildDepsErrorReplies) {
  auto zipped = metrics::EXTERNAL_DEPS_SIZE_BYTES_TOTAL->with_label_values({"true"});
  const uint64_t count = zipped->value.count();
  NodeBuildDepsResult timed_out = build(json::to_string(execute_timeout_response_json()));
  EXPECT_EQ(std::get<errors::JsError>(timed_out).message, kExecuteTimeoutMessage);
  EXPECT_EQ(zipped->value.count(), count);

  // Frames kept as they are, with no "Uncaught" prefix.
  NodeBuildDepsResult failed = build(
      R"({"type":"error","message":"npm install failed","frames":[{"fileName":"node:child",)"
      R"("lineNumber":1,"columnNumber":1,"isEval":false,"isNative":false,)"
      R"("isConstructor":false,"isAsync":false,"isPromiseAll":false}]})");
  auto& js = std::get<errors::JsError>(failed);
  EXPECT_EQ(js.message, "npm install failed");
  ASSERT_TRUE(js.frames);

  executor_->push_body(R"({"type":"success","sha256Digest":)" + digest_json(31) +
                       R"(,"unzippedSizeBytes":1,"zippedSizeBytes":1})");
  try {
    rt_->block_on(actions_.build_deps(BuildDepsRequest{{}, "file:///t"}));
    FAIL() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(e.display().starts_with("Failed to deserialize build_deps response: invalid "
                                        "length 31"))
        << e.display();
  }
}

TEST_F(NodeActionsTest, ShutdownReachesTheExecutor) {
  actions_.shutdown();
  EXPECT_EQ(executor_->shutdowns, 1);
}

}  // namespace node_actions_test
}  // namespace
}  // namespace quorva::node_executor
