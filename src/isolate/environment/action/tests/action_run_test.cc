// Actions in real isolates through the function runner: the call of `invokeAction` and its
// result, developer errors as results and system failures failing the run, the import-time rules
// (fixed clock, seeded randomness, no asynchronous work), the console's 256 lines, and the
// synchronous syscall entry.
#include <gtest/gtest.h>

#include "errors/testing.h"
#include "isolate/environment/action/tests/action_test_fixture.h"

namespace quorva::isolate::action {
namespace {

using errors::testing::catch_error;
using isolate::testing::module;
using testing::action_fn;
using testing::ActionRan;

class ActionRunTest : public testing::ActionFixture {};

TEST_P(ActionRunTest, ResultsAndDeveloperErrors) {
  push({module(
      "a.js",
      action_fn("echo", "return { args, arguments: 1 };") +
          "export const whoAsked = { isAction: true, invokeAction: async (requestId) => "
          "JSON.stringify(requestId) };\n" +
          action_fn("thrower", "throw new Error('boom');") +
          action_fn("rejecter", "return Promise.reject(new Error('later'));") +
          action_fn("awaited", "await null; await Promise.resolve(); return 'done';") +
          action_fn("unknownSyscall",
                    "try { Quorva.syscall('1.0/nope', '{}'); } catch (e) { return e.message; }") +
          action_fn("rootArgument",
                    "try { Quorva.syscall('1.0/componentArgument', JSON.stringify({ name: 'x' }));"
                    " } catch (e) { return e.message; }") +
          "export const notJson = { isAction: true, invokeAction: async () => 'not json' };\n")});
  struct Case {
    const char* path;
    const char* args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a.js:echo", R"({"x":"y"})", R"({"args":{"x":"y"},"arguments":1.0})"},
      {"a.js:whoAsked", "{}", R"("dummy_request_id")"},
      {"a.js:awaited", "{}", R"("done")"},
      {"a.js:unknownSyscall", "{}", R"("Unknown operation 1.0/nope")"},
      {"a.js:rootArgument", "{}", R"("Component arguments are not available within the app")"},
      {"a.js:missing", "{}", R"(error: Couldn't find "missing" in module "a.js".)"},
  };
  for (const Case& c : cases) {
    ActionRan ran = run_action(c.path, c.args);
    EXPECT_EQ(ran.value(), c.expected) << c.path;
    EXPECT_EQ(ran.outcome.path.udf_path.to_string(), c.path);
    EXPECT_EQ(ran.outcome.arguments.get(), std::string("[") + c.args + "]");
  }
  // A throw and a rejection are the action's result, with the script's message and frames.
  for (const char* path : {"a.js:thrower", "a.js:rejecter"}) {
    ActionRan ran = run_action(path);
    ASSERT_TRUE(ran.outcome.is_error()) << path;
    const auto& js = std::get<errors::JsError>(ran.outcome.result);
    EXPECT_NE(js.message.find(std::string_view(path) == "a.js:thrower" ? "boom" : "later"),
              std::string::npos)
        << js.message;
  }
  // Text that is not JSON fails the run.
  EXPECT_NE(catch_error([&] { (void)run_action("a.js:notJson"); }).chain.find("Json"),
            std::string::npos);
}

TEST_P(ActionRunTest, SystemFailuresFailTheRun) {
  push({module("a.js",
               "export const notAPromise = { isAction: true, invokeAction: () => 5 };\n"
               "export const noInvoke = { isAction: true };\n"
               "export const notAnObject = 5;\n"),
        module("_deps/dep.js", action_fn("f", "return 1;"))});
  struct Case {
    const char* path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a.js:notAPromise", "Expected the function to return a promise"},
      {"a.js:noInvoke", "Couldn't find invoke function in a.js:noInvoke"},
      {"a.js:notAnObject", "Expected an object for a.js:notAnObject"},
      {"_deps/dep.js:f", "Refusing to run _deps/dep.js:f within the '_deps' directory"},
  };
  for (const Case& c : cases) {
    errors::testing::Caught caught = catch_error([&] { (void)run_action(c.path); });
    EXPECT_TRUE(caught.thrown) << c.path;
    EXPECT_NE(caught.chain.find(c.error), std::string::npos) << c.path << ": " << caught.chain;
  }
}

TEST_P(ActionRunTest, ImportTimeWithoutFunctionConfiguration) {
  push({module("clock.js", "const t = Date.now();\n" + action_fn("f", "return t;")),
        module("random.js", "const r = Math.random();\n" + action_fn("f", "return r;")),
        module("perf.js",
               action_fn("f", "try { performance.now(); } catch (e) { return e.message; }")),
        module("late.js", action_fn("f", "return [typeof Date.now(), typeof Math.random()];"))});
  EXPECT_EQ(
      run_action("clock.js:f").value().find("Date unsupported at import time") != std::string::npos,
      true);
  EXPECT_NE(run_action("random.js:f").value().find("Math.random unsupported at import time"),
            std::string::npos);
  // Unsupported in both phases without a configuration.
  EXPECT_EQ(run_action("perf.js:f").value(),
            R"("The Performance API is not supported in this module")");
  // Executing: the real clock and fresh randomness.
  EXPECT_EQ(run_action("late.js:f").value(), R"(["number","number"])");
}

TEST_P(ActionRunTest, ImportTimeIsFixedAndSeeded) {
  const runtime::UnixTimestamp import_ts = runtime::UnixTimestamp::from_nanos(1700000000000000000);
  set_udf_config(import_ts);
  push(
      {module("a.js",
              "const atImport = { r: Math.random(), t: Date.now(), p: performance.now() };\n"
              "const refusal = fetch('http://127.0.0.1:9/').then(() => null, (e) => e.message);\n" +
                  action_fn("f",
                            "const refused = await refusal; "
                            "return { ...atImport, refused, later: Math.random(), "
                            "now: Date.now() > atImport.t, perf: performance.now() };"))});
  ActionRan first = run_action("a.js:f");
  ActionRan second = run_action("a.js:f");
  const json::Value a = json::parse(first.value());
  const json::Value b = json::parse(second.value());
  ASSERT_TRUE(a.is_object()) << first.value();
  // Import time: the same generator and the deployment's clock in every request.
  EXPECT_EQ(*a.find("r"), *b.find("r"));
  EXPECT_EQ(a.find("t")->as_number().as_double(), 1700000000000.0);
  EXPECT_EQ(a.find("p")->as_number().as_double(), 0.0);
  ASSERT_TRUE(a.find("refused")->is_string()) << first.value();
  EXPECT_NE(a.find("refused")->as_string().find("fetch() unsupported at import time"),
            std::string::npos)
      << first.value();
  // Execution: fresh randomness, the real clock, and performance.now() counting from the
  // import-phase origin (years ago).
  EXPECT_NE(*a.find("later"), *b.find("later"));
  EXPECT_TRUE(a.find("now")->as_bool());
  EXPECT_GT(a.find("perf")->as_number().as_double(), 1000.0 * 3600 * 24 * 365);
}

TEST_P(ActionRunTest, ConsoleKeeps255LinesAndTheOverflowNotice) {
  push({module("a.js", action_fn("f",
                                 "for (let i = 0; i < 300; i++) console.log('line', i); "
                                 "return 'ok';"))});
  ActionRan ran = run_action("a.js:f");
  EXPECT_EQ(ran.value(), R"("ok")");
  const std::vector<std::string> messages = ran.messages();
  ASSERT_EQ(messages.size(), 256u);
  EXPECT_EQ(messages[0], "line 0");
  EXPECT_EQ(messages[254], "line 254");
  EXPECT_EQ(messages[255], "Log overflow (maximum 256). Remaining log lines omitted.");
  EXPECT_EQ(ran.log_lines[255].structured()->level, events::log_lines::LogLevel::Error);
  EXPECT_EQ(ran.log_lines[254].structured()->level, events::log_lines::LogLevel::Log);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ActionRunTest, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace
}  // namespace quorva::isolate::action
