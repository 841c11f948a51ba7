// Run with V8_ACTION_USER_TIMEOUT_SECS=1: an action whose fetch never gets an answer ends at its
// user time limit as a developer error, and the abandoned fetch leaves nothing running.
#include <gtest/gtest.h>

#include <chrono>

#include "common/http/fetch/proxied_fetch_client.h"
#include "isolate/environment/action/tests/action_test_fixture.h"
#include "isolate/environment/action/tests/fetch_peer.h"

namespace quorva::isolate::action {
namespace {

using isolate::testing::module;
using testing::action_fn;

class FetchTimeoutTest : public testing::ActionFixture {};

TEST_P(FetchTimeoutTest, TimeoutWhileFetching) {
  push({module("f.js", action_fn("hang", "await fetch(args.url); return 'answered';") +
                           action_fn("quick", "return 'ok';"))});
  const auto start = std::chrono::steady_clock::now();
  testing::ActionRan ran =
      run_action("f.js:hang", "{\"url\":\"" + testing::FetchPeer::get().url("/hang-head") + "\"}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ran.outcome.is_error()) << ran.value();
  EXPECT_NE(ran.value().find("1s"), std::string::npos) << ran.value();
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The isolate serves the next request.
  EXPECT_EQ(run_action("f.js:quick").value(), R"("ok")");
}

INSTANTIATE_TEST_SUITE_P(Drivers, FetchTimeoutTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace
}  // namespace quorva::isolate::action
