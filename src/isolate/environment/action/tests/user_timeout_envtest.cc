// An action that outlasts its user time budget (V8_ACTION_USER_TIMEOUT_SECS=1) in a busy loop: the
// timeout is the action's result, not a failure of the run, and the next run gets a fresh
// isolate. (A fetch that outlives the budget: fetch_timeout_envtest.)
#include <gtest/gtest.h>

#include "isolate/environment/action/tests/action_test_fixture.h"

namespace quorva::isolate::action {
namespace {

using isolate::testing::module;
using testing::action_fn;

class UserTimeout : public testing::ActionFixture {};

TEST_P(UserTimeout, IsTheResultAndTheIsolateIsReplaced) {
  push({module("a.js", action_fn("spinning", "while (true) {}") +
                           action_fn("waiting", "await new Promise(() => {});") +
                           action_fn("quick", "return 'ok';"))});
  for (const char* path : {"a.js:spinning", "a.js:waiting"}) {
    EXPECT_EQ(run_action(path).value(),
              "error: Function execution timed out (maximum duration: 1s)")
        << path;
  }
  EXPECT_EQ(run_action("a.js:quick").value(), R"("ok")");
}

INSTANTIATE_TEST_SUITE_P(Drivers, UserTimeout, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace
}  // namespace quorva::isolate::action
