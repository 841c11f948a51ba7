// An action that outlasts its user time budget (V8_ACTION_USER_TIMEOUT_SECS=1), also while it
// waits for a fetch that never answers: the timeout is the action's result, and the isolate is
// replaced, not the run failed.
#include <gtest/gtest.h>

#include "isolate/environment/action/tests/action_test_fixture.h"
#include "isolate/environment/action/tests/fetch_peer.h"

namespace quorva::isolate::action {
namespace {

using isolate::testing::module;
using testing::action_fn;

class UserTimeout : public testing::ActionFixture {};

TEST_P(UserTimeout, IsTheResultEvenWhileFetching) {
  push({module("a.js", action_fn("fetching", "await fetch(args.url); return 'never';") +
                           action_fn("spinning", "while (true) {}") +
                           action_fn("quick", "return 'ok';"))});
  const std::string url = testing::FetchPeer::get().url("/hang-head");
  for (const char* path : {"a.js:fetching", "a.js:spinning"}) {
    testing::ActionRan ran = run_action(path, R"({"url":")" + url + R"("})");
    EXPECT_EQ(ran.value(), "error: Function execution timed out (maximum duration: 1s)") << path;
  }
  // The next run gets a fresh isolate.
  EXPECT_EQ(run_action("a.js:quick").value(), R"("ok")");
}

INSTANTIATE_TEST_SUITE_P(Drivers, UserTimeout, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace
}  // namespace quorva::isolate::action
