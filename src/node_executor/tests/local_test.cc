// The local Node executor with the real Node.js on the machine and the real executor program
// built into the server, running the actions of the source package that the build makes from
// fixtures/src (fixtures/make-fixtures.sh) through `NodeActions`: console lines
// in order before `execute` returns, errors mapped to the TypeScript lines and carrying their
// data, one process for concurrent first requests, processes replaced when they exit, are killed
// or hang (the action's limit comes from the knob in user_timeout_envtest.cc), arguments over
// the program's limit, and the program's files in a short directory that goes with the process.
#include "node_executor/local.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "errors/error_metadata.h"
#include "isolate/bundled_js.h"
#include "node_executor/tests/local_fixture.h"
#include "value/value_json.h"

namespace quorva::node_executor {
namespace {
namespace local_test {

using namespace std::chrono_literals;
using namespace testing;

TEST(LocalNodeInstallation, OnlyNode20To24IsAccepted) {
  for (const char* ok : {"v20.0.0", "v20.20.2\n", "v22.22.2", "v24.10.1"}) {
    EXPECT_NO_THROW(check_node_version(ok)) << ok;
  }
  for (const char* refused : {"v18.19.0", "v21.1.0", "v2", "", "20.1.0", "v200.1.0", "v2.0."}) {
    try {
      check_node_version(refused);
      ADD_FAILURE() << refused;
    } catch (const errors::Error& e) {
      const auto* meta = e.find<errors::ErrorMetadata>();
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(meta->short_msg, "DeploymentNotConfiguredForNodeActions");
      EXPECT_EQ(meta->msg, std::string(kDeploymentNotConfiguredMessage));
    }
  }
}

TEST(LocalNodeInstallation, TheNvmPathOfThePreferredVersionIsUsedWhenPresent) {
  const std::string home = fixture("nvm_home");
  EXPECT_EQ(choose_node_executable(home), home + "/.nvm/versions/node/v22.22.2/bin/node");
  EXPECT_EQ(choose_node_executable(fixture("node_v18")), "node");
  EXPECT_EQ(choose_node_executable(std::nullopt), "node");
}

class LocalExecutorTest : public ::testing::Test {
 protected:
  // The action's own limit inside the program, and the executor's (5 s more).
  explicit LocalExecutorTest(runtime::Duration user_timeout = 30s)
      : executor_(LocalNodeExecutor::make(rt_ptr(), user_timeout + 5s)),
        actions_(executor_, "http://127.0.0.1:1",
                 DeploymentMetadata{"app", std::nullopt, common::types::DeploymentClass::S16},
                 user_timeout, rt_ptr()) {}

  Executed call(std::string function, std::string args = "{}") {
    return run(execute(actions_, std::move(function), std::move(args)));
  }
  LocalNodeExecutor::ProcessInfo process() {
    std::optional<LocalNodeExecutor::ProcessInfo> p = run(executor_->current_process());
    EXPECT_TRUE(p.has_value());
    return p.value_or(LocalNodeExecutor::ProcessInfo{0, ""});
  }
  bool has_process() { return run(executor_->current_process()).has_value(); }
  LocalNodeExecutor::ProcessInfo process_after_start() {
    EXPECT_NE(call("pid").value(), "<error>");
    return process();
  }

  std::shared_ptr<LocalNodeExecutor> executor_;
  NodeActions actions_;
};

TEST_F(LocalExecutorTest, ConsoleLinesArriveInOrderBeforeTheValue) {
  EXPECT_FALSE(has_process()) << "nothing starts before the first request";
  Executed out = call("logs", R"({"n":21})");
  EXPECT_EQ(out.value(), "42.0");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"one", "two { n: 21 }", "three"}));
  EXPECT_EQ(out.lines_at_return, 3u);

  // The program and its socket live in a short directory of their own.
  LocalNodeExecutor::ProcessInfo p = process();
  EXPECT_TRUE(p.dir.starts_with("/tmp/qnx-")) << p.dir;
  EXPECT_LE((p.dir + "/work/.executor.sock").size(), 107u);
  for (const char* name : {"local.cjs", "local.cjs.map", ".executor.sock"}) {
    EXPECT_TRUE(std::filesystem::exists(p.dir + "/work/" + name)) << name;
  }
  EXPECT_EQ(slurp(p.dir + "/work/local.cjs"),
            std::string(isolate::bundled_js::node_executor_file("local.cjs")->source));
  EXPECT_FALSE(isolate::bundled_js::node_executor_file("remote.cjs").has_value());
}

TEST_F(LocalExecutorTest, ErrorsAreMappedToTheSourceAndKeepTheirData) {
  Executed type_error = call("typeError");
  ASSERT_NE(type_error.error(), nullptr);
  EXPECT_EQ(type_error.error()->message,
            "Uncaught TypeError: Cannot read properties of undefined (reading 'field')");
  ASSERT_TRUE(type_error.error()->frames.has_value());
  ASSERT_FALSE(type_error.error()->frames->empty());
  const auto& top = (*type_error.error()->frames)[0];
  EXPECT_EQ(top.file_name.value_or(""), "src/actions/node.ts");
  // `return shape.field.inner;` in fixtures/src/actions/node.ts.
  EXPECT_EQ(top.line_number.value_or(0), 22u);

  Executed thrown = call("quorvaError");
  ASSERT_NE(thrown.error(), nullptr);
  ASSERT_TRUE(thrown.error()->custom_data.has_value());
  EXPECT_EQ(json::to_string(value::to_internal_json(*thrown.error()->custom_data)),
            R"({"code":"quorva","count":3.0})");
}

TEST_F(LocalExecutorTest, ConcurrentFirstRequestsShareOneProcess) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = run([&]() -> runtime::Future<std::tuple<Executed, Executed>> {
    auto both = execute(actions_, "tmpdir") && execute(actions_, "tmpdir");
    co_return co_await std::move(both);
  }());
  EXPECT_NE(a.value(), "<error>");
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value(), own_dir(process()));
}

TEST_F(LocalExecutorTest, AProcessThatExitsIsReplaced) {
  const LocalNodeExecutor::ProcessInfo first = process_after_start();
  Executed exited = call("exit");
  ASSERT_NE(exited.error(), nullptr);
  EXPECT_NE(exited.error()->message.find("process.exit() called with exit code 3"),
            std::string::npos)
      << exited.error()->message;
  EXPECT_FALSE(has_process());
  EXPECT_FALSE(std::filesystem::exists(first.dir));
  EXPECT_FALSE(alive(first.pid));
  const std::string second = call("tmpdir").value();
  EXPECT_EQ(second, own_dir(process()));
  EXPECT_NE(process().pid, first.pid);
}

TEST_F(LocalExecutorTest, AProcessKilledFromOutsideIsReplacedByTheRequestAfterNext) {
  const LocalNodeExecutor::ProcessInfo first = process_after_start();
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  // Until it is reaped the process lingers as a zombie; its socket no longer answers.
  for (int i = 0; i < 100 && ::access(("/proc/" + std::to_string(first.pid) + "/exe").c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string failed = error_of([&] { call("pid"); });
  EXPECT_NE(failed.find("Node server request failed"), std::string::npos) << failed;
  EXPECT_FALSE(has_process());
  EXPECT_FALSE(std::filesystem::exists(first.dir));
  const std::string second = call("tmpdir").value();
  EXPECT_EQ(second, own_dir(process()));
  EXPECT_NE(process().dir, first.dir);
}

TEST_F(LocalExecutorTest, ArgumentsOverTheProgramsLimitAreTooLarge) {
  const LocalNodeExecutor::ProcessInfo first = process_after_start();
  const std::string big = fmt::format(R"({{"text":"{}"}})", std::string(7 << 20, 'q'));
  try {
    call("echo", big);
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& e) {
    const auto* meta = e.find<errors::ErrorMetadata>();
    ASSERT_NE(meta, nullptr) << e.chain();
    EXPECT_EQ(meta->short_msg, "ArgsTooLarge");
    EXPECT_EQ(meta->msg, std::string(kArgsTooLargeMessage));
    EXPECT_EQ(e.chain(), std::string(kArgsTooLargeMessage) +
                             ": HTTP status client error (413 Payload Too Large)");
  }
  // The process stays and serves the next request.
  EXPECT_EQ(call("echo", R"({"text":"quorva"})").value(), "6.0");
  EXPECT_EQ(process().pid, first.pid);
}

TEST_F(LocalExecutorTest, AnErrorStatusOfTheProgramIsTheExecutorsError) {
  // An upload URL that does not parse is a failure of the request, not of a build.
  const std::string failed = error_of([&] {
    run(actions_.build_deps(BuildDepsRequest{{}, "not a url"}));
  });
  EXPECT_TRUE(failed.starts_with("Node executor server returned error: ")) << failed;
  EXPECT_TRUE(has_process());
}

// With the action's limit at 2 s: the executor waits 7 s for a reply.
class LocalExecutorTimeoutTest : public LocalExecutorTest {
 protected:
  LocalExecutorTimeoutTest() : LocalExecutorTest(2s) {}
};

TEST_F(LocalExecutorTimeoutTest, AProcessStuckInALoopIsReplaced) {
  const LocalNodeExecutor::ProcessInfo first = process_after_start();
  const auto start = std::chrono::steady_clock::now();
  Executed stuck = call("spin");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(stuck.error(), nullptr);
  EXPECT_EQ(stuck.error()->message,
            "Function execution unexpectedly timed out. Check your function for infinite loops or "
            "other long-running operations.");
  EXPECT_EQ(stuck.outcome.memory_allocated_mb, 512u);
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 15s);
  // It failed its health check after the time-out and was dropped; the next request gets a new
  // process at once.
  EXPECT_FALSE(has_process());
  EXPECT_FALSE(alive(first.pid));
  const auto again = std::chrono::steady_clock::now();
  const std::string second = call("tmpdir").value();
  EXPECT_EQ(second, own_dir(process()));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

}  // namespace local_test
}  // namespace
}  // namespace quorva::node_executor
