// The outgoing channel of a session: the transition count, the coalesced wake-up, the drain
// after the worker is gone, the send after the send loop is gone, the bound on queued responses,
// and which failures the worker retries.
#include "sync/worker_channels.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "runtime/testing.h"

namespace quorva::sync {
namespace {

using sync_types::ServerMessage;

QueuedMessage queued(ServerMessage m, runtime::Runtime& rt) {
  return {std::move(m), rt.monotonic_now()};
}
ServerMessage transition() { return ServerMessage(sync_types::Transition{}); }
ServerMessage ping() { return ServerMessage(sync_types::Ping{}); }

class WorkerChannelsTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
};

TEST_F(WorkerChannelsTest, CountsTransitionsAndCoalescesWakeUps) {
  auto [tx, rx] = measurable_unbounded_channel();
  EXPECT_FALSE(tx.send(queued(transition(), *rt_)).has_value());
  EXPECT_FALSE(tx.send(queued(transition(), *rt_)).has_value());
  EXPECT_FALSE(tx.send(queued(ping(), *rt_)).has_value());
  EXPECT_FALSE(
      tx.send(queued(ServerMessage(sync_types::MutationResponse{
                         1, sync_types::ErrorPayload{"failed", std::nullopt}, std::nullopt, {}}),
                     *rt_))
          .has_value());
  EXPECT_EQ(tx.transition_count(), 2u);  // the ping and the response are not counted

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt_->block_on(rx.next()).has_value());
  EXPECT_EQ(tx.transition_count(), 0u);

  // Three takes, one wake-up: the first wait completes, a second one does not.
  bool woken = false;
  auto task = rt_->spawn("woken", [](SingleFlightSender& tx, bool& woken) -> runtime::Future<void> {
    co_await tx.transition_consumed();
    woken = true;
    co_await tx.transition_consumed();
    woken = false;
  }(tx, woken));
  rt_->run_until_idle();
  EXPECT_TRUE(woken);
  ASSERT_TRUE(rt_->block_on(rx.next()).has_value());  // a fourth take wakes it again
  rt_->run_until_idle();
  EXPECT_FALSE(woken);
}

TEST_F(WorkerChannelsTest, EitherEndGoing) {
  {
    auto [tx, rx] = measurable_unbounded_channel();
    (void)tx.send(queued(ping(), *rt_));
    (void)tx.send(queued(transition(), *rt_));
    { SingleFlightSender gone = std::move(tx); }
    EXPECT_TRUE(std::holds_alternative<sync_types::Ping>(rt_->block_on(rx.next())->first.kind));
    EXPECT_TRUE(
        std::holds_alternative<sync_types::Transition>(rt_->block_on(rx.next())->first.kind));
    EXPECT_FALSE(rt_->block_on(rx.next()).has_value());
  }
  auto [tx, rx] = measurable_unbounded_channel();
  { SingleFlightReceiver gone = std::move(rx); }
  const std::optional<QueuedMessage> back = tx.send(queued(transition(), *rt_));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::holds_alternative<sync_types::Transition>(back->first.kind));
  EXPECT_EQ(tx.transition_count(), 1u);
  rt_->block_on(tx.transition_consumed());  // completes at once with the receiver gone
  rt_->block_on(tx.transition_consumed());
}

TEST_F(WorkerChannelsTest, ResponsesForAClientThatNeverReadsAreBounded) {
  auto [tx, rx] = measurable_unbounded_channel();
  const std::string big(1 << 20, 'x');
  sync_types::FatalError fatal{big};
  size_t sent = 0;
  const auto refused = errors::testing::catch_error([&] {
    for (; sent < 1000; ++sent) (void)tx.send(queued(ServerMessage(fatal), *rt_));
  });
  ASSERT_TRUE(refused.thrown);
  EXPECT_EQ(refused.tag, "ClientNotReading");
  EXPECT_GE(sent, 60u);
  EXPECT_LE(sent, 64u);
  // Transitions are paced by their count instead; reading frees room for responses again.
  EXPECT_FALSE(tx.send(queued(transition(), *rt_)).has_value());
  for (int i = 0; i < 8; ++i) (void)rt_->block_on(rx.next());
  EXPECT_FALSE(tx.send(queued(ServerMessage(fatal), *rt_)).has_value());
}

TEST(WorkerChannels, RetriableErrors) {
  using errors::ErrorMetadata;
  const std::pair<errors::Error, bool> cases[] = {
      {errors::Error(ErrorMetadata::overloaded("Busy", "busy")), true},
      {errors::Error(ErrorMetadata::misdirected_request("Moved", "moved")), true},
      {errors::Error(ErrorMetadata::rejected_before_execution("No", "no")), true},
      {errors::Error(ErrorMetadata::operational_internal_server_error()), true},
      {errors::Error(ErrorMetadata::system_occ(std::nullopt, std::nullopt, "conflict")), false},
      {errors::Error(ErrorMetadata::bad_request("Bad", "bad")), false},
      {errors::Error("no metadata"), false},
  };
  for (const auto& [error, retriable] : cases) {
    EXPECT_EQ(is_retriable_sync_worker_error(error), retriable) << error.chain();
  }
}

}  // namespace
}  // namespace quorva::sync
