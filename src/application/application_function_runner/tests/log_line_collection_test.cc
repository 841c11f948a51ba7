#include "application/application_function_runner/log_line_collection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "runtime/testing.h"

namespace quorva::application::application_function_runner {
namespace {
namespace log_line_collection_test {

using namespace std::chrono_literals;
using events::log_lines::LogLevel;
using runtime::Future;
using runtime::TestRuntime;
using LogLineSender = runtime::BoundedSender<LogLine>;

LogLine line(std::string text, uint64_t secs = 1) {
  return LogLine::new_developer_log_line(LogLevel::Log, {std::move(text)},
                                         runtime::UnixTimestamp::from_secs(secs));
}

// Writes the lines, `gap` apart; then, with `early_return`, finishes with the lines still queued
// (the sender goes with the execution's frame); fails when `fail` is set.
struct Script {
  std::vector<std::string> lines;
  runtime::Duration gap{0};
  bool fail = false;
};

Future<std::string> execute(TestRuntime& rt, LogLineSender tx, Script script) {
  for (const auto& text : script.lines) {
    if (script.gap.count() > 0) co_await rt.wait(script.gap);
    co_await tx.send(line(text));
  }
  if (script.fail) throw errors::Error("Uncaught Error: boom");
  co_return "done";
}

struct Reports {
  std::vector<LogLines> seen;
};

struct Recorder {
  std::shared_ptr<Reports> out;
  void operator()(LogLine l) const {
    LogLines one;
    one.push(std::move(l));
    out->seen.push_back(std::move(one));
  }
};

std::vector<LogLine> expected(const std::vector<std::string>& texts) {
  std::vector<LogLine> v;
  for (const auto& t : texts) v.push_back(line(t));
  return v;
}

TEST(LogLineCollection, LinesAreReportedOneByOneAndReturnedInOrder) {
  struct Case {
    std::string name;
    Script script;
  };
  const std::vector<Case> cases = {
      {"no lines", {{}, 0ms}},
      {"three lines while running", {{"A", "B", "C"}, 5ms}},
      // Everything queued before the gathering first runs: all of it still arrives.
      {"finished with lines queued", {{"A", "B", "C", "D"}, 0ms}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rt = TestRuntime::make();
    auto [tx, rx] = runtime::bounded_channel<LogLine>(64);
    auto reports = std::make_shared<Reports>();
    auto [result, lines] = rt->block_on(run_function_and_collect_log_lines(
        execute(*rt, std::move(tx), tc.script), std::move(rx), Recorder{reports}));
    EXPECT_EQ(result, "done");
    EXPECT_EQ(lines.lines(), expected(tc.script.lines));
    ASSERT_EQ(reports->seen.size(), tc.script.lines.size());
    for (size_t i = 0; i < reports->seen.size(); ++i) {
      EXPECT_EQ(reports->seen[i].lines(), expected({tc.script.lines[i]}));
    }
  }
}

TEST(LogLineCollection, LinesBeforeAFailureWereAlreadyReported) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = runtime::bounded_channel<LogLine>(64);
  auto reports = std::make_shared<Reports>();
  EXPECT_THROW(rt->block_on(run_function_and_collect_log_lines(
                   execute(*rt, std::move(tx), Script{{"A", "B"}, 1ms, true}), std::move(rx),
                   Recorder{reports})),
               errors::Error);
  ASSERT_EQ(reports->seen.size(), 2u);
  EXPECT_EQ(reports->seen[1].lines(), expected({"B"}));
}

Future<int> drop_sender_then_run(TestRuntime& rt, LogLineSender tx) {
  co_await tx.send(line("early"));
  { LogLineSender gone = std::move(tx); }
  co_await rt.wait(50ms);  // goes on after the gathering has ended
  co_return 7;
}

TEST(LogLineCollection, SenderDroppedEarlyKeepsTheExecutionRunning) {
  auto rt = TestRuntime::make();
  auto [tx, rx] = runtime::bounded_channel<LogLine>(64);
  auto reports = std::make_shared<Reports>();
  auto [result, lines] = rt->block_on(run_function_and_collect_log_lines(
      drop_sender_then_run(*rt, std::move(tx)), std::move(rx), Recorder{reports}));
  EXPECT_EQ(result, 7);
  EXPECT_EQ(lines.lines(), expected({"early"}));
  EXPECT_GE(rt->elapsed(), 50ms);
}

TEST(LogLineCollection, ActionProgressGoesToTheFunctionLogExceptForSystemModules) {
  auto rt = TestRuntime::make();
  FunctionExecutionLog log(rt);
  auto context = [&] {
    return ExecutionContext{common::execution_context::RequestId::new_id(*rt),
                            common::execution_context::ExecutionId::new_id(*rt),
                            std::nullopt,
                            true,
                            {}};
  };
  using common::components::ComponentPath;
  const CanonicalizedComponentFunctionPath user{
      ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str("app.js:run")};
  const CanonicalizedComponentFunctionPath system{
      ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str("_system/cli/x.js:run")};

  for (const auto& path : {user, system}) {
    auto [tx, rx] = runtime::bounded_channel<LogLine>(64);
    ActionProgressReport report{log, path, runtime::UnixTimestamp::from_secs(100), context(),
                                ModuleEnvironment::Node};
    rt->block_on(run_function_and_collect_log_lines(
        execute(*rt, std::move(tx), Script{{"A", "B"}, 1ms}), std::move(rx), report));
  }
  auto [parts, cursor] = rt->block_on(log.stream_parts(0));
  ASSERT_EQ(parts.size(), 2u);  // only the user module's two lines
  std::vector<std::string> paths;
  for (const auto& part : parts) {
    const auto& p = std::get<function_log::FunctionExecutionProgress>(part);
    paths.push_back(p.event_source.udf_path);
    EXPECT_EQ(p.timestamp, runtime::UnixTimestamp::from_secs(100));
    EXPECT_EQ(p.event_source.environment, ModuleEnvironment::Node);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"app:run", "app:run"}));
  const auto& first = std::get<function_log::FunctionExecutionProgress>(parts[0]);
  const auto& second = std::get<function_log::FunctionExecutionProgress>(parts[1]);
  EXPECT_EQ(first.log_lines.lines(), expected({"A"}));
  EXPECT_EQ(second.log_lines.lines(), expected({"B"}));
}

}  // namespace log_line_collection_test
}  // namespace
}  // namespace quorva::application::application_function_runner
