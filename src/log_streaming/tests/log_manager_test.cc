// The log manager on the test runtime: the client never waits and drops everything while no sink
// runs; the listener gathers by interval and count and fans each batch out to every running sink
// in kind order; a full sink queue misses a batch, a closed one is removed; the egress worker
// turns sink egress into an event and a usage record once a minute; shutdown aborts everything.
#include "log_streaming/log_manager.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_names.h"
#include "database/usage_stats.h"
#include "log_streaming/metrics.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {
namespace log_manager_test {

using events::log_streaming::CustomAudit;
using events::log_streaming::LogStreamEgress;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<LogEvent> events(size_t n, int64_t first = 0) {
  std::vector<LogEvent> out;
  for (size_t i = 0; i < n; ++i) {
    const int64_t v = first + static_cast<int64_t>(i);
    out.push_back(LogEvent{runtime::UnixTimestamp::from_secs(static_cast<uint64_t>(v) + 1),
                           CustomAudit{json::Value(v)}});
  }
  return out;
}

int64_t number_of(const LogEventPtr& e) {
  return *std::get<CustomAudit>(e->payload).body.as_number().as_i64();
}

uint64_t value_of(quorva::metrics::Counter& c) { return c.value().get(); }

runtime::Future<void> wait_forever() {
  std::shared_ptr<runtime::AsyncEvent> never = runtime::AsyncEvent::make();
  co_await never->wait();
}

// A sink whose queue the test reads itself; its task only waits.
struct FakeSink {
  std::optional<runtime::BoundedReceiver<LogEventBatch>> receiver;
  std::optional<LogSinkClient> client;

  FakeSink(runtime::Runtime& rt, size_t capacity) {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(capacity);
    receiver.emplace(std::move(rx));
    client.emplace(rt.spawn(runtime::task_names::kLocalSink, wait_forever()), std::move(tx));
  }
  std::vector<LogEventBatch> take() {
    std::vector<LogEventBatch> out;
    while (std::optional<LogEventBatch> b = receiver->try_recv()) out.push_back(std::move(*b));
    return out;
  }
};

class RecordingUsage final : public database::UsageCounter {
 public:
  struct Call {
    common::functions::UdfIdentifier udf;
    std::string call_type;
    bool success;
    database::FunctionUsageStats stats;
  };
  runtime::Future<void> track_call(common::functions::UdfIdentifier udf,
                                   common::execution_context::ExecutionId,
                                   common::execution_context::RequestId,
                                   events::usage::CallType type, bool success,
                                   database::FunctionUsageStats stats) override {
    calls.push_back(Call{std::move(udf), std::string(type.text()), success, std::move(stats)});
    co_return;
  }
  std::vector<Call> calls;
};

class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usage_ = std::make_shared<RecordingUsage>();
    started_ = LogManager::start_with_handles(LogManagerArgs{
        .runtime = rt_,
        .usage_counter = usage_,
        .deployment_name = "quorva-test",
    });
  }
  void TearDown() override {
    rt_->block_on(started_.client->shutdown_and_join());
    rt_->run_until_idle();
  }
  std::shared_ptr<RunningSinks> sinks() { return started_.running_sinks.lock(); }
  LogManagerClient& client() { return *started_.client; }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  std::shared_ptr<RecordingUsage> usage_;
  LogManager::Started started_;
  const size_t capacity_ = *common::knobs::LOG_MANAGER_EVENT_RECV_BUFFER_SIZE;
  const milliseconds interval_{*common::knobs::LOG_MANAGER_AGGREGATION_INTERVAL_MILLIS};
};

TEST_F(LogManagerTest, WithoutRunningSinksEverythingIsDroppedUncounted) {
  const uint64_t total = value_of(metrics::log_event_total());
  const uint64_t overflow = value_of(metrics::log_event_dropped_overflow_error_total());
  client().send_logs(events(capacity_ + 10));
  rt_->advance(interval_);
  EXPECT_EQ(value_of(metrics::log_event_total()), total);
  EXPECT_EQ(value_of(metrics::log_event_dropped_overflow_error_total()), overflow);
  // A sink placed afterwards receives nothing of it.
  FakeSink sink(*rt_, 8);
  sinks()->insert(SinkType::Local, *sink.client);
  rt_->advance(interval_ * 2);
  EXPECT_TRUE(sink.take().empty());
}

TEST_F(LogManagerTest, OverflowIsCountedAndBatchesArriveByIntervalInOrder) {
  FakeSink sink(*rt_, 8);
  sinks()->insert(SinkType::Local, *sink.client);
  EXPECT_EQ(client().running_sink_count(), 1u);

  const uint64_t total = value_of(metrics::log_event_total());
  const uint64_t overflow = value_of(metrics::log_event_dropped_overflow_error_total());
  log::CapturedLogs logs;
  // The manager has not run: the queue fills and the rest is dropped without waiting.
  client().send_logs(events(capacity_ + 3));
  EXPECT_EQ(value_of(metrics::log_event_total()), total + capacity_ + 3);
  EXPECT_EQ(value_of(metrics::log_event_dropped_overflow_error_total()), overflow + 3);
  // An empty call counts nothing.
  client().send_logs({});
  EXPECT_EQ(value_of(metrics::log_event_total()), total + capacity_ + 3);
  for (const log::Record& r : logs.records()) EXPECT_GT(r.level, log::Level::warn) << r.message;

  // A full queue is a full cycle: routed at once, without waiting for the timer.
  rt_->run_until_idle();
  std::vector<LogEventBatch> got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), capacity_);
  EXPECT_EQ(number_of(got[0].front()), 0);
  EXPECT_EQ(number_of(got[0].back()), static_cast<int64_t>(capacity_ - 1));

  // Ten events early in a cycle come as one batch when its interval ends, in the order sent.
  rt_->advance(interval_);  // the empty cycle that followed ends
  client().send_logs(events(10, 100));
  rt_->advance(interval_ - milliseconds(1));
  EXPECT_TRUE(sink.take().empty());
  rt_->advance(milliseconds(1));
  got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(number_of(got[0][i]), 100 + static_cast<int64_t>(i));
}

TEST_F(LogManagerTest, EverySinkSharesTheEventsAndAFullQueueOnlyMissesThatBatch) {
  FakeSink full(*rt_, 1);
  FakeSink open(*rt_, 8);
  sinks()->insert(SinkType::Datadog, *full.client);
  sinks()->insert(SinkType::Webhook, *open.client);
  log::CapturedLogs logs;
  for (int64_t round = 0; round < 3; ++round) {
    client().send_logs(events(2, round * 10));
    rt_->advance(interval_);
  }
  std::vector<LogEventBatch> a = full.take();
  std::vector<LogEventBatch> b = open.take();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 3u);
  // The same event objects, not copies.
  EXPECT_EQ(a[0][0].get(), b[0][0].get());
  size_t full_lines = 0;
  for (const log::Record& r : logs.records()) {
    if (r.message == "Sink receive buffer full for Datadog, dropping logs.") {
      EXPECT_EQ(r.level, log::Level::info);
      ++full_lines;
    }
  }
  EXPECT_EQ(full_lines, 2u);
}

TEST_F(LogManagerTest, AClosedSinkQueueRemovesThatSinkAndTheListenerRestarts) {
  FakeSink closing(*rt_, 8);
  FakeSink later(*rt_, 8);
  sinks()->insert(SinkType::Datadog, *closing.client);
  sinks()->insert(SinkType::Webhook, *later.client);
  closing.receiver.reset();  // the sink's end is gone
  log::CapturedLogs logs;

  client().send_logs(events(3));
  rt_->advance(interval_);
  // The sink after it in kind order still got the batch; the closed one is no longer mapped.
  ASSERT_EQ(later.take().size(), 1u);
  EXPECT_FALSE(sinks()->contains(SinkType::Datadog));
  EXPECT_EQ(client().running_sink_count(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::error, "LogManager failed, sleeping "));
  EXPECT_TRUE(logs.contains("Sink receive buffer for Datadog closed unexpectedly."));

  // After the backoff (below one second for the first failure) the manager listens again.
  rt_->advance(seconds(1));
  client().send_logs(events(1, 50));
  rt_->advance(interval_);
  std::vector<LogEventBatch> got = later.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(number_of(got[0][0]), 50);
}

// The restart delays double while `listen` keeps failing soon after it starts; a run that lasted
// longer than the longest delay starts them from the bottom again.
TEST_F(LogManagerTest, AGoodRunResetsTheRestartBackoff) {
  // Fails the running `listen` (a sink whose queue closed) and gives the delay it logged.
  const auto fail = [&]() -> std::string {
    FakeSink closing(*rt_, 8);
    sinks()->insert(SinkType::Datadog, *closing.client);
    closing.receiver.reset();
    log::CapturedLogs logs;
    client().send_logs(events(1));
    rt_->advance(interval_);
    for (const log::Record& r : logs.records()) {
      if (r.message.starts_with("LogManager failed, sleeping ")) {
        return r.message.substr(std::string_view("LogManager failed, sleeping ").size());
      }
    }
    ADD_FAILURE() << "listen did not fail";
    return "";
  };
  const auto below_a_second = [](const std::string& delay) {
    return delay.ends_with("ms") || delay.ends_with("µs") || delay.ends_with("ns");
  };
  // Sleeps out the delay, until the manager listens again.
  const auto relisten = [&] {
    log::CapturedLogs logs;
    for (int i = 0; i < 3100 && !logs.contains("Starting listening for logs"); ++i) {
      rt_->advance(milliseconds(10));
    }
    ASSERT_TRUE(logs.contains("Starting listening for logs"));
  };
  // Five failures, each soon after the manager listens again: the next ceiling would be 30 s.
  for (int i = 0; i < 5; ++i) {
    (void)fail();
    relisten();
  }
  // Each failure after a long run draws below the first ceiling again.
  for (int i = 0; i < 4; ++i) {
    rt_->advance(seconds(40));
    const std::string delay = fail();
    EXPECT_TRUE(below_a_second(delay)) << i << ": " << delay;
  }
}

TEST_F(LogManagerTest, EgressBecomesAnEventAndAUsageRecordOncePerMinute) {
  FakeSink sink(*rt_, 8);
  sinks()->insert(SinkType::Local, *sink.client);
  // A minute without egress: nothing.
  rt_->advance(seconds(60));
  EXPECT_TRUE(usage_->calls.empty());
  EXPECT_TRUE(sink.take().empty());

  started_.egress_bytes->fetch_add(1234);
  rt_->advance(seconds(60));
  ASSERT_EQ(usage_->calls.size(), 1u);
  const RecordingUsage::Call& call = usage_->calls[0];
  EXPECT_EQ(call.udf.to_string(), "_system_job/log_stream_payload");
  EXPECT_EQ(call.call_type, "log_stream_payload");
  EXPECT_TRUE(call.success);
  // The bytes are the system job's fetch egress.
  EXPECT_EQ(call.stats.fetch_egress,
            (std::map<std::string, uint64_t>{{"log_stream_payload", 1234}}));
  EXPECT_EQ(started_.egress_bytes->load(), 0u);

  rt_->advance(interval_);
  std::vector<LogEventBatch> got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(std::get<LogStreamEgress>(got[0][0]->payload).egress_bytes, 1234u);
}

TEST_F(LogManagerTest, ShutdownAbortsTheSinksAndLaterEventsReportTheDisconnect) {
  FakeSink sink(*rt_, 8);
  sinks()->insert(SinkType::Local, *sink.client);
  std::weak_ptr<RunningSinks> weak = started_.running_sinks;
  sink.client.reset();  // the map holds the only copy now
  rt_->block_on(client().shutdown_and_join());
  rt_->run_until_idle();
  // The manager took its sinks with it: the sink's queue is closed.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(sink.receiver->try_recv().has_value());
  EXPECT_TRUE(sink.receiver->is_finished());

  const uint64_t total = value_of(metrics::log_event_total());
  log::CapturedLogs logs;
  client().send_logs(events(4));
  EXPECT_EQ(value_of(metrics::log_event_total()), total + 4);
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Log event(s) skipped from disconnect: Dropped 0/4 logs due to "
                            "overflow. Skipped 4/4 due to disconnect."));
  // A second shutdown has nothing left to do.
  rt_->block_on(client().shutdown_and_join());
}

// A rotated webhook secret reaches the running sink of its row; a rotation that reaches it late,
// committed before the row was read for its start, never brings an older secret back.
TEST(RunningSinksTest, ARotationReachesTheRunningSinkOfItsRow) {
  auto rt = runtime::TestRuntime::make();
  const value::DeveloperDocumentId row(value::TableNumber::try_from(535),
                                       value::InternalId(std::array<uint8_t, 16>{1}));
  const value::DeveloperDocumentId other(value::TableNumber::try_from(535),
                                         value::InternalId(std::array<uint8_t, 16>{2}));
  const auto ts = [](uint64_t n) { return sync_types::Timestamp::from_u64(n); };
  const auto webhook = [&](std::string secret) {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(1);
    return LogSinkClient(rt->spawn(runtime::task_names::kWebhookSink, wait_forever()),
                         std::move(tx), std::make_shared<SigningSecret>(std::move(secret)));
  };
  {
    RunningSinks sinks(std::make_shared<std::atomic<uint64_t>>(0));
    // No sink of the row runs yet: nothing to change.
    sinks.rotate_secret(row, "before the start", ts(5));
    // Started from the row as read at 10.
    LogSinkClient started = webhook("started");
    sinks.insert(SinkType::Webhook, started, row, ts(10));
    EXPECT_EQ(started.signing_secret()->get(), "started");
    // A late rotation committed before the read, and another row's, change nothing.
    sinks.rotate_secret(row, "late", ts(8));
    sinks.rotate_secret(other, "another row", ts(40));
    EXPECT_EQ(started.signing_secret()->get(), "started");
    // Later rotations apply at once; of two, the newer holds whichever arrives last.
    sinks.rotate_secret(row, "newer", ts(30));
    sinks.rotate_secret(row, "older", ts(20));
    EXPECT_EQ(started.signing_secret()->get(), "newer");
    // A sink placed by hand serves no row: rotations pass it by.
    LogSinkClient by_hand = webhook("by hand");
    sinks.insert(SinkType::Webhook, by_hand);
    sinks.rotate_secret(row, "newest", ts(50));
    EXPECT_EQ(by_hand.signing_secret()->get(), "by hand");
  }
  // The sinks' tasks were aborted with them: the runtime finishes them.
  rt->run_until_idle();
}

TEST(SendLogBatchErrorTest, DisplayAndDebugForms) {
  EXPECT_EQ(SendLogBatchError(3, 5, std::nullopt).display(), "Dropped 3/5 logs due to overflow.");
  EXPECT_EQ(SendLogBatchError(0, 4, 4).display(),
            "Dropped 0/4 logs due to overflow. Skipped 4/4 due to disconnect.");
  EXPECT_EQ(SendLogBatchError(1, 4, 2).debug_string(),
            "SendLogBatchError { dropped: 1, total: 4, skipped_from_disconnect: Some(2) }");
  EXPECT_EQ(SendLogBatchError(1, 4, std::nullopt).debug_string(),
            "SendLogBatchError { dropped: 1, total: 4, skipped_from_disconnect: None }");
}

TEST(LoggingDeploymentMetadataTest, BothJsonFormsAgree) {
  const LoggingDeploymentMetadata cases[] = {
      {.deployment_name = "app"},
      {.deployment_name = "app",
       .deployment_type = common::types::DeploymentType::Prod,
       .deployment_ref = "ref",
       .project_name = "quorva",
       .project_slug = "quorva-slug",
       .deployment_region = "local"},
  };
  const std::string expected[] = {
      R"({"deployment_name":"app","deployment_type":null,"deployment_ref":null,)"
      R"("project_name":null,"project_slug":null,"deployment_region":null})",
      R"({"deployment_name":"app","deployment_type":"prod","deployment_ref":"ref",)"
      R"("project_name":"quorva","project_slug":"quorva-slug","deployment_region":"local"})",
  };
  for (size_t i = 0; i < 2; ++i) {
    std::string written;
    json::Writer w(written);
    cases[i].write_json(w);
    EXPECT_EQ(written, expected[i]);
    EXPECT_EQ(json::to_string(cases[i].to_json()), expected[i]);
  }
}

}  // namespace log_manager_test
}  // namespace
}  // namespace quorva::log_streaming
