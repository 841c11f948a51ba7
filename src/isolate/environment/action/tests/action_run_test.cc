// Actions in real isolates through the function runner: the call of `invokeAction` and its
// result, developer errors as results and system failures failing the run, the import-time rules
// (fixed clock, seeded randomness, no asynchronous work), the console's 256 lines, and the
// synchronous syscall entry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "errors/testing.h"
#include "isolate/environment/action/tests/action_test_fixture.h"
#include "isolate/environment/action/tests/fetch_peer.h"
#include "metrics/tests/metrics_util.h"

namespace quorva::isolate::action {
namespace {
namespace action_run_test {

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

TEST_P(ActionRunTest, UnawaitedOperationsAreWarnedAndLeftBehind) {
  push({module("a.js", action_fn("fetches", "fetch(args.url); fetch(args.url); return 'ok';") +
                           action_fn("timer", "setTimeout(() => {}, 60000); return 'ok';"))});
  const std::string url = testing::FetchPeer::get().url("/hang-head");
  ActionRan ran = run_action("a.js:fetches", R"({"url":")" + url + R"("})");
  EXPECT_EQ(ran.value(), R"("ok")");
  ASSERT_EQ(ran.log_lines.size(), 1u);
  const auto* line = ran.log_lines[0].structured();
  EXPECT_EQ(line->joined_messages(),
            "2 unawaited operations: [fetch]. Async operations should be awaited or they might "
            "not run.");
  EXPECT_EQ(line->level, events::log_lines::LogLevel::Warn);
  ASSERT_TRUE(line->system_metadata.has_value());
  EXPECT_EQ(line->system_metadata->code, "UnawaitedOperations");
  // A pending timer alone gives no line, and does not hold the run.
  ActionRan timer = run_action("a.js:timer");
  EXPECT_EQ(timer.value(), R"("ok")");
  EXPECT_TRUE(timer.log_lines.empty());
}

TEST_P(ActionRunTest, DynamicImportsAreServedBetweenTurns) {
  push({module("lib.js", "export const answer = 42;\n"),
        module("broken.js", "throw new Error('broken at import');\n"),
        module("a.js",
               action_fn("imports",
                         "const outcome = (p) => p.then((m) => m.answer ?? 'loaded', (e) => "
                         "'refused: ' + e.message); return [await outcome(import('./lib.js')), "
                         "await outcome(import('./broken.js')), await "
                         "outcome(import('./missing.js'))];"))});
  ActionRan ran = run_action("a.js:imports");
  ASSERT_FALSE(ran.outcome.is_error()) << ran.value();
  const json::Value got = json::parse(ran.value());
  ASSERT_TRUE(got.is_array()) << json::to_string(got);
  const json::Array& outcomes = got.as_array();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].as_number().as_double(), 42.0);
  // A module that throws while it is evaluated rejects the import with its error; so does one
  // that does not exist. Neither ends the run.
  EXPECT_NE(outcomes[1].as_string().find("refused: Uncaught Error: broken at import"),
            std::string::npos)
      << outcomes[1].as_string();
  EXPECT_TRUE(outcomes[2].as_string().starts_with("refused: ")) << outcomes[2].as_string();
  EXPECT_NE(outcomes[2].as_string().find("missing.js"), std::string::npos)
      << outcomes[2].as_string();
}

TEST_P(ActionRunTest, AnUnhandledRejectionEndsTheRun) {
  push({module("a.js",
               action_fn("unhandled",
                         "Promise.reject(new Error('nobody waits')); await new Promise((r) => "
                         "setTimeout(r, 50)); return 'went on';") +
                   action_fn("handledLater",
                             "const p = Promise.reject(new Error('seen')); await null; "
                             "return await p.catch((e) => e.message);"))});
  ActionRan unhandled = run_action("a.js:unhandled");
  ASSERT_TRUE(unhandled.outcome.is_error()) << unhandled.value();
  EXPECT_NE(std::get<errors::JsError>(unhandled.outcome.result).message.find("nobody waits"),
            std::string::npos)
      << unhandled.value();
  // A rejection handled within the same turn is no unhandled rejection.
  EXPECT_EQ(run_action("a.js:handledLater").value(), R"("seen")");
}

// A caller that stops waiting ends the run ("Cancelled"): the action's timer never fires, and the
// pool goes on serving.
TEST_P(ActionRunTest, ACallerThatGoesAwayCancelsTheRun) {
  push({module("a.js", action_fn("waits",
                                 "console.log('started'); await new Promise((r) => "
                                 "setTimeout(r, 60000)); console.log('woke'); return 'late';") +
                           action_fn("quick", "return 'ok';"))});
  const double cancelled_before = metrics::testing::metric_value("isolate_request_canceled_total");
  function_runner::RunFunctionArgs a = this->args(common::functions::UdfType::Action,
                                                  od_->db->now_ts_for_reads(), call("a.js:waits"));
  auto [sender, receiver] = runtime::unbounded_channel<events::log_lines::LogLine>();
  a.log_sender.emplace(std::move(sender));
  std::shared_ptr<function_runner::InProcessFunctionRunner> runner = runner_;
  std::unique_ptr<runtime::SpawnHandle> caller =
      od_->rt->spawn("caller", [runner, a = std::move(a)]() mutable -> runtime::Future<void> {
        function_runner::RunFunctionArgs taken = std::move(a);
        (void)co_await runner->run_function(std::move(taken));
      });
  std::vector<std::string> seen;
  const auto wait_for = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      while (std::optional<events::log_lines::LogLine> line = receiver.try_recv()) {
        if (const auto* s = line->structured()) seen.push_back(s->joined_messages());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return !seen.empty(); })) << "the action did not start";
  EXPECT_EQ(seen, std::vector<std::string>{"started"});
  caller->shutdown();
  EXPECT_TRUE(wait_for([&] {
    return metrics::testing::metric_value("isolate_request_canceled_total") > cancelled_before;
  }));
  EXPECT_EQ(run_action("a.js:quick").value(), R"("ok")");
  EXPECT_EQ(seen, std::vector<std::string>{"started"});
}

// A child component reads its bound names and the system variables, never the deployment's own
// variables; its arguments come through "1.0/componentArgument" once the action runs.
TEST_P(ActionRunTest, ChildComponentsSeeTheirBindingsAndArguments) {
  namespace cc = common::components;
  set_env("SECRET_KEY", "deployment-only");
  cc::EnvBindingMap env;
  env.emplace(sync_types::Identifier::from_str("BOUND"),
              cc::EnvBinding{cc::EnvBinding::Value{"b"}});
  env.emplace(
      sync_types::Identifier::from_str("RENAMED"),
      cc::EnvBinding{cc::EnvBinding::EnvVar{common::env_vars::EnvVarName::from_str("SECRET_KEY")}});
  const cc::ComponentId chat = make_child_component(
      {{sync_types::Identifier::from_str("limit"), cc::Resource(value::QuorvaValue::int64(10))}},
      {}, std::move(env));
  const std::string argument =
      "(name) => JSON.parse(Quorva.syscall('1.0/componentArgument', JSON.stringify({ name })))";
  push_to(chat,
          {module("lib.js",
                  "let atImport; try { Quorva.syscall('1.0/componentArgument', "
                  "JSON.stringify({ name: 'limit' })); } catch (e) { atImport = e.message; }\n" +
                      action_fn("read", "const arg = " + argument +
                                            "; return { env: [process.env.BOUND, "
                                            "process.env.RENAMED, process.env.SECRET_KEY ?? "
                                            "null], limit: arg('limit'), none: arg('nope'), "
                                            "odd: arg('not an identifier'), atImport };"))});
  EXPECT_EQ(run_child_action(chat, "chat", "lib.js:read").value(),
            R"({"atImport":"Can't use `componentArg` at import time","env":["b",)"
            R"("deployment-only",null],"limit":{"value":{"$integer":"CgAAAAAAAAA="}},"none":{},)"
            R"("odd":{}})");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ActionRunTest, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace action_run_test
}  // namespace
}  // namespace quorva::isolate::action
