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
namespace worker_channels_test {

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

// The incoming channel, bounded by the frame text of the queued messages.
sync_types::ClientMessage numbered(uint32_t n) {
  return sync_types::ClientMessage{
      sync_types::ClientMessage::ModifyQuerySet{sync_types::QuerySetVersion(n), {}, {}}};
}
uint32_t number(const ReceivedClientMessage& m) {
  return std::get<sync_types::ClientMessage::ModifyQuerySet>(m.first.kind).base_version.value;
}

TEST_F(WorkerChannelsTest, ClientMessagesWaitForRoomAndKeepTheirOrder) {
  EXPECT_EQ(kMaxQueuedClientMessageBytes, 64ull << 20);
  constexpr uint64_t kBound = 1000;
  constexpr uint64_t kFrame = 300;
  auto [tx, rx] = client_message_channel(kBound);
  // A producer far faster than its consumer: 100 frames, of which only three fit at a time.
  uint32_t produced = 0;
  auto producer = rt_->spawn("producer",
                             [](ClientMessageSender& tx, runtime::Runtime& rt,
                                uint32_t& produced) -> runtime::Future<void> {
                               for (uint32_t i = 0; i < 100; ++i) {
                                 ReceivedClientMessage m{numbered(i), rt.monotonic_now()};
                                 std::optional<ReceivedClientMessage> back =
                                     co_await tx.send(std::move(m), kFrame);
                                 if (back) co_return;
                                 ++produced;
                               }
                               tx.close();
                             }(tx, *rt_, produced));
  rt_->run_until_idle();
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(rx.queued_bytes(), 900u);
  EXPECT_FALSE(producer->is_finished());

  // Each take lets one more in; the consumer sees every message once, in order, and the queue
  // never holds more than the bound.
  uint32_t expected = 0;
  while (auto m = rt_->block_on(rx.next())) {
    EXPECT_EQ(number(*m), expected++);
    rt_->run_until_idle();
    EXPECT_LE(rx.queued_bytes(), kBound);
  }
  EXPECT_EQ(expected, 100u);
  EXPECT_TRUE(producer->is_finished());
}

TEST_F(WorkerChannelsTest, ClientMessageEdges) {
  auto [tx, rx] = client_message_channel(100);
  // A frame larger than the bound still enters an empty queue, and then holds the rest back.
  EXPECT_FALSE(rt_->block_on(tx.send({numbered(1), rt_->monotonic_now()}, 500)).has_value());
  std::optional<std::optional<ReceivedClientMessage>> second;
  auto waiting = rt_->spawn(
      "second",
      [](ClientMessageSender& tx, runtime::Runtime& rt, auto& out) -> runtime::Future<void> {
        ReceivedClientMessage m{numbered(2), rt.monotonic_now()};
        out = co_await tx.send(std::move(m), 1);
      }(tx, *rt_, second));
  rt_->run_until_idle();
  EXPECT_FALSE(second.has_value());
  // A cancelled send queues nothing.
  waiting->shutdown();
  rt_->run_until_idle();
  ASSERT_TRUE(rx.try_next().has_value());
  EXPECT_FALSE(rx.try_next().has_value());
  EXPECT_EQ(rx.queued_bytes(), 0u);

  // Closing ends the stream after what was queued.
  EXPECT_FALSE(rt_->block_on(tx.send({numbered(3), rt_->monotonic_now()}, 10)).has_value());
  tx.close();
  auto last = rt_->block_on(rx.next());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(number(*last), 3u);
  EXPECT_FALSE(rt_->block_on(rx.next()).has_value());

  // With the receiver gone, a send gives its message back, even one that was waiting for room.
  auto [tx2, rx2] = client_message_channel(100);
  EXPECT_FALSE(rt_->block_on(tx2.send({numbered(4), rt_->monotonic_now()}, 100)).has_value());
  std::optional<std::optional<ReceivedClientMessage>> refused;
  auto blocked = rt_->spawn(
      "blocked",
      [](ClientMessageSender& tx, runtime::Runtime& rt, auto& out) -> runtime::Future<void> {
        ReceivedClientMessage m{numbered(5), rt.monotonic_now()};
        out = co_await tx.send(std::move(m), 1);
      }(tx2, *rt_, refused));
  rt_->run_until_idle();
  EXPECT_FALSE(refused.has_value());
  { auto gone = std::move(rx2); }
  rt_->run_until_idle();
  ASSERT_TRUE(refused.has_value() && refused->has_value());
  EXPECT_EQ(number(**refused), 5u);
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

}  // namespace worker_channels_test
}  // namespace
}  // namespace quorva::sync
