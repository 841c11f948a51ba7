// The webhook sink. Attempts, delays and egress on the test runtime through a scripted client;
// the requests themselves (method, path, headers, exact bodies in both formats and both
// signatures) through the production client against a loopback receiver.
#include "log_streaming/sinks/webhook.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <deque>

#include "base/log/log.h"
#include "common/http/fetch/proxied_fetch_client.h"
#include "common/http/fetch/tests/loopback.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/metrics.h"
#include "log_streaming/tests/receiver.h"
#include "log_streaming/tests/scripted_fetch.h"
#include "log_streaming/tests/test_events.h"
#include "runtime/prod.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {
namespace webhook_sink_test {

using events::log_streaming::Console;
using events::log_streaming::CustomAudit;
using events::log_streaming::LogStreamEgress;
using model::log_sinks::WebhookConfig;
using model::log_sinks::WebhookFormat;
using std::chrono::seconds;
using testing::ScriptedFetch;

// Subscribed to custom audit events, which the default selection leaves out.
WebhookConfig config(std::string url, WebhookFormat format = WebhookFormat::Json) {
  return WebhookConfig{.url = *url::Url::parse(url),
                       .format = format,
                       .hmac_secret = "0123456789abcdef0123456789abcdef",
                       .topics = model::log_sinks::TopicSet{LogTopic::CustomAudit,
                                                            LogTopic::LogStreamEgress}};
}

LogEventPtr audit(int64_t n) {
  return std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(1700000000), CustomAudit{json::Value(n)}});
}
LogEventPtr egress(uint64_t bytes) {
  return std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(1700000000), LogStreamEgress{bytes}});
}

class WebhookSinkRetryTest : public testing::ScriptedSinkTest {
 protected:
  WebhookSink sink(bool with_queue = false) {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
    if (with_queue) sender_.emplace(std::move(tx));
    return WebhookSink(rt_, config("http://127.0.0.1:9/hook"), fetch_, std::move(rx), metadata_,
                       egress_);
  }
  void script(std::vector<ScriptedFetch::Step> steps) {
    fetch_->script.assign(steps.begin(), steps.end());
  }
};

TEST_F(WebhookSinkRetryTest, AttemptsByStatus) {
  expect_attempts_by_status(
      [&]() -> runtime::Future<void> {
        WebhookSink s = sink();
        co_await s.process_events({audit(1)});
      },
      "Failed to send in Webhook sink, waiting ");
}

TEST_F(WebhookSinkRetryTest, DelaysGrowAcrossBatchesUntilADeliveryResetsThem) {
  using S = ScriptedFetch::Step;
  WebhookSink s = sink();
  script(std::vector<S>(6, {S::Status, 500}));
  const runtime::Instant t0 = rt_->monotonic_now();
  ASSERT_TRUE(deliver(s.process_events({audit(1)})).has_value());
  ASSERT_EQ(fetch_->times.size(), 6u);
  // The n-th delay is below 2^(n-1) seconds; the batch ends at the sixth failure, not after a
  // further sleep.
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_LT(fetch_->times[i] - fetch_->times[i - 1], seconds(1 << (i - 1))) << i;
  }
  EXPECT_EQ(rt_->monotonic_now(), fetch_->times.back());
  EXPECT_LT(fetch_->times.back() - t0, seconds(31));
  // The next batch (no reset in between: nothing was delivered) keeps the grown ceiling; the
  // manager's loop resets after a delivery.
  fetch_->times.clear();
  script({{S::Status, 500}, {S::Status, 200}});
  ASSERT_FALSE(deliver(s.process_events({audit(2)})).has_value());
  ASSERT_EQ(fetch_->times.size(), 2u);
  EXPECT_LT(fetch_->times[1] - fetch_->times[0], seconds(60));
}

TEST_F(WebhookSinkRetryTest, AnAttemptWithoutAnswerEndsAfterThirtySeconds) {
  using S = ScriptedFetch::Step;
  WebhookSink s = sink();
  script({{S::Hang}, {S::Status, 200}});
  const runtime::Instant t0 = rt_->monotonic_now();
  log::CapturedLogs logs;
  ASSERT_FALSE(deliver(s.process_events({audit(1)})).has_value());
  ASSERT_EQ(fetch_->times.size(), 2u);
  EXPECT_GE(fetch_->times[1] - t0, seconds(30));
  EXPECT_TRUE(logs.contains("'webhook_sink_request' timeout after 30s"));
}

TEST_F(WebhookSinkRetryTest, VerificationTriesThreeTimesAndCountsNoEgress) {
  using S = ScriptedFetch::Step;
  WebhookSink s = sink();
  script(std::vector<S>(3, {S::Status, 500}));
  errors::Error e("none");
  try {
    rt_->block_on(s.verify());
    FAIL() << "verification passed";
  } catch (const errors::Error& caught) {
    e = caught;
  }
  EXPECT_EQ(e.chain(),
            "gave up after 3 attempts, last failure: endpoint returned 500 Internal Server Error");
  EXPECT_EQ(fetch_->requests.size(), 3u);
  EXPECT_EQ(egress_->load(), 0u);
  // The test event is the verification event in the version 2 form.
  ASSERT_FALSE(fetch_->bodies.empty());
  EXPECT_TRUE(fetch_->bodies[0].starts_with(R"([{"timestamp":)")) << fetch_->bodies[0];
  EXPECT_NE(fetch_->bodies[0].find(R"("topic":"verification","message":"Quorva connection test")"),
            std::string::npos)
      << fetch_->bodies[0];
}

// Each attempt is signed with the secret the sink holds at that moment: a retry after a rotation
// carries the rotated secret's signatures.
TEST_F(WebhookSinkRetryTest, EachAttemptSignsWithTheSecretHeldThen) {
  using S = ScriptedFetch::Step;
  WebhookSink s = sink();
  script({{S::Status, 503}, {S::Status, 200}});
  std::unique_ptr<runtime::SpawnHandle> task =
      rt_->spawn(runtime::task_names::kWebhookSink, s.process_events({audit(1)}));
  rt_->run_until_idle();
  ASSERT_EQ(fetch_->requests.size(), 1u);
  s.signing_secret()->offer("rotated", sync_types::Timestamp::from_u64(1));
  rt_->advance(seconds(1));
  ASSERT_EQ(fetch_->requests.size(), 2u);
  const auto header = [&](size_t i, std::string_view name) {
    for (const auto& [k, v] : fetch_->requests[i].headers) {
      if (k == name) return v;
    }
    return std::string();
  };
  const std::string& body = fetch_->bodies[0];
  EXPECT_EQ(fetch_->bodies[1], body);
  EXPECT_EQ(header(0, "x-webhook-signature"),
            "sha256=" + hmac_sha256_hex("0123456789abcdef0123456789abcdef", body));
  EXPECT_EQ(header(1, "x-webhook-signature"), "sha256=" + hmac_sha256_hex("rotated", body));
  const std::string ts = header(1, "x-webhook-timestamp");
  EXPECT_EQ(header(1, "x-webhook-signature-v2"),
            "sha256=" + hmac_sha256_hex("rotated", ts + "." + body));
}

TEST_F(WebhookSinkRetryTest, EgressCountsOnlyBatchesWithOtherEvents) {
  using S = ScriptedFetch::Step;
  WebhookSink s = sink();
  script({{S::Status, 200}, {S::Status, 503}, {S::Status, 200}});
  ASSERT_FALSE(deliver(s.process_events({egress(10), egress(20)})).has_value());
  EXPECT_EQ(egress_->load(), 0u);
  // Every attempt that got an answer counts its bytes, the failed one included.
  ASSERT_FALSE(deliver(s.process_events({egress(10), audit(1)})).has_value());
  const uint64_t body = webhook_body(WebhookFormat::Json,
                                     {webhook_log_event(*egress(10), metadata_->get()),
                                      webhook_log_event(*audit(1), metadata_->get())})
                            .size();
  EXPECT_EQ(egress_->load(), 2 * body);
}

TEST_F(WebhookSinkRetryTest, TheLoopCutsBatchesOf128AndSkipsFilteredEvents) {
  using S = ScriptedFetch::Step;
  WebhookSink s = sink(/*with_queue=*/true);
  script(std::vector<S>(3, {S::Status, 200}));
  LogEventBatch input;
  for (int i = 0; i < 300; ++i) input.push_back(audit(i));
  // Exceptions never reach a topic-based sink.
  input.push_back(std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(1), testing::payload_of(LogTopic::Exception)}));
  ASSERT_EQ(sender_->try_send(input), runtime::TrySendStatus::Sent);
  sender_->close();
  log::CapturedLogs logs;
  rt_->block_on(s.go());
  ASSERT_EQ(fetch_->requests.size(), 3u);
  // Bodies of 128, 128 and 44 events, in order.
  std::vector<size_t> sizes;
  for (const std::string& body : fetch_->bodies) {
    size_t n = 0;
    for (size_t at = body.find(R"("topic":"custom_audit")"); at != std::string::npos;
         at = body.find(R"("topic":"custom_audit")", at + 1)) {
      ++n;
    }
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 44}));
  EXPECT_NE(fetch_->bodies[0].find(R"("body":0,)"), std::string::npos);
  EXPECT_NE(fetch_->bodies[2].find(R"("body":299,)"), std::string::npos);
  EXPECT_EQ(fetch_->bodies[2].find("exception"), std::string::npos);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Stopping WebhookSink. Sender was closed."));
}

TEST(WebhookTextsTest, SignatureAndBodies) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const LoggingDeploymentMetadata m{.deployment_name = "app"};
  const std::vector<json::Object> one = {webhook_log_event(*audit(1), m)};
  const std::string event =
      R"({"timestamp":1700000000000,"topic":"custom_audit","body":1,"quorva":{"deployment_name":"app",)"
      R"("deployment_type":null,"deployment_ref":null,"project_name":null,"project_slug":null,)"
      R"("deployment_region":null}})";
  EXPECT_EQ(webhook_body(WebhookFormat::Json, one), "[" + event + "]");
  EXPECT_EQ(webhook_body(WebhookFormat::Jsonl, one), event);
  const std::vector<json::Object> two = {one[0], one[0]};
  EXPECT_EQ(webhook_body(WebhookFormat::Jsonl, two), event + "\n" + event);
  EXPECT_EQ(webhook_body(WebhookFormat::Json, two), "[" + event + "," + event + "]");
}

// ---- Against a loopback receiver, through the production client.

TEST(WebhookSinkWireTest, RequestsCarryTheBodyAndBothSignatures) {
  for (WebhookFormat format : {WebhookFormat::Json, WebhookFormat::Jsonl}) {
    testing::Receiver server;
    auto fetch = testing::loopback_fetch();
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
    auto metadata = testing::deployment_metadata();
    auto egress = std::make_shared<std::atomic<uint64_t>>(0);
    WebhookSink sink(testing::prod(), config(server.origin() + "/hook?x=1", format), fetch, std::move(rx),
                     metadata, egress);
    testing::prod()->block_on("test_webhook", sink.process_events({audit(1), audit(2)}));

    const std::vector<common::http::testing::Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    const common::http::testing::Seen& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook?x=1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has("Content-Encoding"));
    const LoggingDeploymentMetadata m = metadata->get();
    EXPECT_EQ(r.body, webhook_body(format, {webhook_log_event(*audit(1), m),
                                            webhook_log_event(*audit(2), m)}));
    const std::string secret = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(r.header("x-webhook-signature"), "sha256=" + hmac_sha256_hex(secret, r.body));
    const std::string ts = r.header("x-webhook-timestamp");
    ASSERT_FALSE(ts.empty());
    const int64_t now = std::chrono::duration_cast<seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(std::abs(std::stoll(ts) - now), 5);
    EXPECT_EQ(r.header("x-webhook-signature-v2"),
              "sha256=" + hmac_sha256_hex(secret, ts + "." + r.body));
    // The bytes the client sent count as egress.
    EXPECT_EQ(egress->load(), r.body.size());
  }
}

}  // namespace webhook_sink_test
}  // namespace
}  // namespace quorva::log_streaming
