// The server's `NodeActions` as start-up makes it, with NODE_ACTION_USER_TIMEOUT_SECS=2: an action
// that waits past its limit gets the program's time-out error after about 2 s, while a request
// running beside it on the same process is answered as usual.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node_executor/tests/local_fixture.h"

namespace quorva::node_executor {
namespace {

using namespace testing;

TEST(UserTimeout, AnActionPastTheKnobsLimitLeavesAConcurrentRequestAlone) {
  std::shared_ptr<NodeActions> actions = make_local_node_actions(
      rt_ptr(), "http://127.0.0.1:1",
      DeploymentMetadata{"app", std::nullopt, common::types::DeploymentClass::S16});
  using namespace boost::asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  auto [slow, quick] = run([&]() -> runtime::Future<std::tuple<Executed, Executed>> {
    auto both =
        execute(*actions, "wait", R"({"ms":60000})") && execute(*actions, "logs", R"({"n":1})");
    co_return co_await std::move(both);
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(slow.error(), nullptr);
  EXPECT_EQ(slow.error()->message, "Action `wait` execution timed out (maximum duration 2s)");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(quick.value(), "2.0");
  EXPECT_EQ(quick.lines, (std::vector<std::string>{"one", "two { n: 1 }", "three"}));
}

}  // namespace
}  // namespace quorva::node_executor
