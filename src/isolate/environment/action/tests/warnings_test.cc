// The limit warnings an action run adds to its log: sizes just under their limits, the user time,
// the HTTP response size, the unawaited operations by name, and a closed log channel.
#include <gtest/gtest.h>

#include "errors/testing.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/action/tests/action_test_fixture.h"
#include "model/config/module_loader.h"

namespace quorva::isolate::action {
namespace {
namespace warnings_test {

using events::log_lines::LogLine;
using namespace std::chrono_literals;

class Warnings : public testing::ActionFixture {
 protected:
  // An environment of its own, outside any isolate; its lines arrive in `lines_`.
  ActionEnvironment environment() {
    auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
    lines_.emplace(std::move(receiver));
    ActionServices services{.function_path = common::components::CanonicalizedComponentFunctionPath{
                                common::components::ComponentPath::root(),
                                sync_types::CanonicalizedUdfPath::from_str("a.js:f")}};
    return ActionEnvironment(od_->rt, begin(),
                             std::make_shared<model::config::UncachedModuleLoader>(store_), nullptr,
                             {}, std::move(sender), std::nullopt, std::move(services));
  }
  // "code|message" for each line sent.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (std::optional<LogLine> line = lines_->try_recv()) {
      const auto* s = line->structured();
      EXPECT_EQ(s->level, events::log_lines::LogLevel::Warn);
      out.push_back((s->system_metadata ? s->system_metadata->code : "") + "|" +
                    s->joined_messages());
    }
    return out;
  }
  static void pending(ActionEnvironment& env, TaskId id, TaskKind kind, std::string name = "") {
    env.pending_task_promises().emplace(id, PendingTask{{}, TaskType{kind, std::move(name)}});
  }
  // An argument array whose size by the value rules is exactly `size`.
  static value::QuorvaArray arguments_of_size(uint64_t size) {
    const uint64_t overhead =
        value::QuorvaArray::try_from({value::QuorvaValue(value::QuorvaString::try_from(""))})
            .size();
    return value::QuorvaArray::try_from(
        {value::QuorvaValue(value::QuorvaString::try_from(std::string(size - overhead, 'x')))});
  }

  std::optional<runtime::BoundedReceiver<LogLine>> lines_;
};

TEST_P(Warnings, ArgumentSizesWarnJustUnderTheirLimit) {
  const FunctionExecutionTime no_limit{1s, 0s};
  struct Case {
    uint64_t size;
    bool warns;
  };
  for (const Case& c :
       {Case{13421772, false}, Case{13421773, true}, Case{16777216, true}, Case{16777217, false}}) {
    ActionEnvironment env = environment();
    env.add_warnings_to_log_lines_action(no_limit, arguments_of_size(c.size), std::nullopt);
    std::vector<std::string> got = lines();
    if (!c.warns) {
      EXPECT_TRUE(got.empty()) << c.size;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.size;
    EXPECT_EQ(got[0], fmt::format("warning:FunctionArgumentsTooLarge|Large size of the action "
                                  "arguments (actual: {} bytes, limit: 16777216 bytes).",
                                  c.size));
  }
}

TEST_P(Warnings, TheLinesOfARunInTheirOrder) {
  ActionEnvironment env = environment();
  pending(env, 0, TaskKind::Fetch);
  pending(env, 1, TaskKind::Sleep);
  pending(env, 3, TaskKind::StorageGet);
  pending(env, 4, TaskKind::Fetch);
  pending(env, 5, TaskKind::AsyncSyscall, "1.0/actions/query");
  const value::QuorvaValue big(value::QuorvaString::try_from(std::string(14000000, 'r')));
  env.add_warnings_to_log_lines_action(
      FunctionExecutionTime{std::chrono::milliseconds(512250), 600s}, arguments_of_size(14000000),
      big);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "warning:FunctionArgumentsTooLarge|Large size of the action arguments (actual: 14000000 "
          "bytes, limit: 16777216 bytes).",
          "UnawaitedOperations|4 unawaited operations: [fetch, query, storage.get]. Async "
          "operations should be awaited or they might not run.",
          "warning:UserTimeout|Function execution took a long time. (maximum duration: 600s, "
          "actual duration: 512.25s).",
          "warning:TooLargeFunctionResult|Large size of the action return value (actual: 14000002 "
          "bytes, limit: 16777216 bytes).",
      }));
}

TEST_P(Warnings, HttpResponsesTimersAndOneOperation) {
  const FunctionExecutionTime quick{1s, 600s};
  {
    ActionEnvironment env = environment();
    env.add_warnings_to_log_lines_http_action(quick, 16777216);
    EXPECT_TRUE(lines().empty());
  }
  {
    ActionEnvironment env = environment();
    pending(env, 0, TaskKind::Fetch);
    pending(env, 1, TaskKind::Sleep);
    env.add_warnings_to_log_lines_http_action(quick, 16777217);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "warning:HttpResponseTooLarge|Large response returned from an HTTP action "
                  "(actual: 16777217 bytes, limit: 20971520 bytes).",
                  "UnawaitedOperations|1 unawaited operation: [fetch]. Async operations should be "
                  "awaited or they might not run."}));
  }
  {
    // Timers alone are not reported.
    ActionEnvironment env = environment();
    pending(env, 0, TaskKind::Sleep);
    env.add_warnings_to_log_lines(quick);
    EXPECT_TRUE(lines().empty());
  }
}

TEST_P(Warnings, AClosedLogChannelFailsAndWritesNothingMore) {
  ActionEnvironment env = environment();
  pending(env, 0, TaskKind::Fetch);
  lines_.reset();
  errors::testing::Caught caught = errors::testing::catch_error([&] {
    env.add_warnings_to_log_lines_action(FunctionExecutionTime{1s, 0s}, arguments_of_size(14000000),
                                         std::nullopt);
  });
  EXPECT_TRUE(caught.thrown);
  EXPECT_EQ(caught.message, "log line channel closed");
}

INSTANTIATE_TEST_SUITE_P(Drivers, Warnings, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace warnings_test
}  // namespace
}  // namespace quorva::isolate::action
