// The log manager client never waits: what the queue cannot take is dropped and counted.
#include "log_streaming/log_manager.h"

#include <gtest/gtest.h>

#include "common/knobs/knobs.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {

std::vector<LogEvent> events(size_t n) {
  std::vector<LogEvent> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(
        LogEvent{runtime::UnixTimestamp::from_nanos(static_cast<int64_t>(i)),
                 events::log_streaming::CustomAudit{json::Value(static_cast<int64_t>(i))}});
  }
  return out;
}

TEST(LogManagerTest, FullQueueDropsAndCountsWhatItCannotTake) {
  auto rt = runtime::TestRuntime::make();
  const size_t capacity = *common::knobs::LOG_MANAGER_EVENT_RECV_BUFFER_SIZE;
  std::shared_ptr<LogManagerClient> client = LogManager::start(rt);
  // The manager has not run yet: the queue fills up and the rest is dropped, without waiting.
  client->send_logs(events(capacity + 7));
  EXPECT_EQ(client->dropped_events(), 7u);
  EXPECT_EQ(client->drained_events(), 0u);

  rt->run_until_idle();
  EXPECT_EQ(client->drained_events(), capacity);
  // Room again: a later batch is queued whole.
  client->send_logs(events(3));
  rt->run_until_idle();
  EXPECT_EQ(client->drained_events(), capacity + 3);
  EXPECT_EQ(client->dropped_events(), 7u);
}

TEST(LogManagerTest, ShutdownDeliversWhatIsQueuedThenDropsLaterEvents) {
  auto rt = runtime::TestRuntime::make();
  std::shared_ptr<LogManagerClient> client = LogManager::start(rt);
  client->send_logs(events(5));
  rt->block_on(client->shutdown_and_join());
  EXPECT_EQ(client->drained_events(), 5u);

  client->send_logs(events(2));
  EXPECT_EQ(client->dropped_events(), 2u);
  // A second shutdown has nothing left to do.
  rt->block_on(client->shutdown_and_join());
}

}  // namespace
}  // namespace quorva::log_streaming
