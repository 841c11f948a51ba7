// The Axiom sink: its endpoint rule, the exact envelopes of both format versions, attempts by
// status on the test runtime, batches of 10000, and the request against a loopback receiver.
#include "log_streaming/sinks/axiom.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "common/http/fetch/proxied_fetch_client.h"
#include "common/http/fetch/tests/loopback.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/tests/receiver.h"
#include "log_streaming/tests/scripted_fetch.h"
#include "runtime/prod.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {
namespace axiom_sink_test {

using events::log_streaming::CustomAudit;
using model::log_sinks::AxiomAttribute;
using model::log_sinks::AxiomConfig;
using testing::ScriptedFetch;

AxiomConfig config(std::optional<std::string> ingest_url,
                   LogEventFormatVersion version = LogEventFormatVersion::V2) {
  return AxiomConfig{.api_key = "xaat-token",
                     .dataset_name = "quorva-logs",
                     .attributes = {{"b", "2"}, {"a", "1"}, {"b", "3"}},
                     .version = version,
                     .ingest_url = std::move(ingest_url),
                     .topics = model::log_sinks::TopicSet{LogTopic::CustomAudit}};
}

LogEventPtr audit(int64_t n) {
  return std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_parts(1700000000, 5'000'000), CustomAudit{json::Value(n)}});
}

TEST(AxiomEndpointTest, DefaultHostAndOtherBases) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://api.axiom.co/v1/datasets/quorva-logs/ingest"},
      {"https://api.axiom.co", "https://api.axiom.co/v1/datasets/quorva-logs/ingest"},
      // Another text, so the other form; its path begins with a double slash.
      {"https://api.axiom.co/", "https://api.axiom.co//v1/ingest/quorva-logs"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/ingest/quorva-logs"},
  };
  for (const auto& [base, expected] : cases) {
    EXPECT_EQ(axiom_endpoint(config(base)).href(), expected) << base.value_or("(none)");
  }
  EXPECT_THROW(axiom_endpoint(config("not a url")), errors::Error);
}

TEST(AxiomEnvelopeTest, BothVersionsWithAttributesByKey) {
  auto rt = runtime::TestRuntime::make();
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(1);
  AxiomSink sink(rt, config(std::nullopt), axiom_endpoint(config(std::nullopt)), nullptr,
                 std::move(rx), std::make_shared<SharedDeploymentMetadata>(
                                    LoggingDeploymentMetadata{.deployment_name = "app"}),
                 std::make_shared<std::atomic<uint64_t>>(0));
  // Last of a key wins; keys in order.
  EXPECT_EQ(sink.attributes(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  const std::string deployment =
      R"({"deployment_name":"app","deployment_type":null,"deployment_ref":null,)"
      R"("project_name":null,"project_slug":null,"deployment_region":null})";
  const std::pair<LogEventFormatVersion, std::string> cases[] = {
      {LogEventFormatVersion::V2, R"({"timestamp":1700000000005,"topic":"custom_audit","body":4})"},
      {LogEventFormatVersion::V1, json::to_string(json::Value(
                                      audit(4)->to_json_map(LogEventFormatVersion::V1)))},
  };
  for (const auto& [version, data] : cases) {
    std::string out;
    json::Writer w(out);
    write_axiom_event(w, *audit(4), sink.attributes(), version, LoggingDeploymentMetadata{.deployment_name = "app"});
    EXPECT_EQ(out, R"({"_time":1700000000005,"data":)" + data +
                       R"(,"attributes":{"a":"1","b":"3"},"quorva":)" + deployment + "}");
  }
}

class AxiomSinkRetryTest : public testing::ScriptedSinkTest {
 protected:
  std::unique_ptr<AxiomSink> sink() {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
    sender_.emplace(std::move(tx));
    AxiomConfig c = config("http://127.0.0.1:9");
    url::Url endpoint = axiom_endpoint(c);
    return std::make_unique<AxiomSink>(rt_, std::move(c), std::move(endpoint), fetch_,
                                       std::move(rx), metadata_, egress_);
  }
};

TEST_F(AxiomSinkRetryTest, AttemptsByStatus) {
  expect_attempts_by_status(
      [&]() -> runtime::Future<void> {
        std::unique_ptr<AxiomSink> s = sink();
        co_await s->process_events({audit(1)});
      },
      "Failed to send in Axiom sink: ");
  // Each attempt is the same request.
  ASSERT_FALSE(fetch_->requests.empty());
  for (const common::http::HttpRequestStream& r : fetch_->requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://127.0.0.1:9/v1/ingest/quorva-logs");
    EXPECT_EQ(r.headers, (common::http::HttpHeaders{{"Authorization", "Bearer xaat-token"},
                                                    {"Content-Type", "application/json"}}));
  }
}

TEST_F(AxiomSinkRetryTest, TheLoopCutsBatchesOf10000AndVerificationCountsNoEgress) {
  using S = ScriptedFetch::Step;
  std::unique_ptr<AxiomSink> s = sink();
  fetch_->script.assign(4, {S::Status, 200});
  rt_->block_on(s->verify());
  EXPECT_EQ(egress_->load(), 0u);
  ASSERT_EQ(fetch_->bodies.size(), 1u);
  EXPECT_NE(fetch_->bodies[0].find(R"("topic":"verification","message":"Quorva connection test")"),
            std::string::npos);

  LogEventBatch input;
  for (int i = 0; i < 25000; ++i) input.push_back(audit(i));
  ASSERT_EQ(sender_->try_send(input), runtime::TrySendStatus::Sent);
  sender_->close();
  rt_->block_on(s->go());
  ASSERT_EQ(fetch_->bodies.size(), 4u);
  std::vector<size_t> envelopes;
  uint64_t bytes = 0;
  for (size_t i = 1; i < 4; ++i) {
    size_t n = 0;
    for (size_t at = fetch_->bodies[i].find(R"({"_time":)"); at != std::string::npos;
         at = fetch_->bodies[i].find(R"({"_time":)", at + 1)) {
      ++n;
    }
    envelopes.push_back(n);
    bytes += fetch_->bodies[i].size();
  }
  EXPECT_EQ(envelopes, (std::vector<size_t>{10000, 10000, 5000}));
  EXPECT_EQ(egress_->load(), bytes);
}

TEST(AxiomSinkWireTest, TheRequestReachesTheReceiverAsSent) {
  testing::Receiver server;
  auto fetch = testing::loopback_fetch();
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
  auto metadata = testing::deployment_metadata();
  AxiomConfig c = config(server.origin());
  url::Url endpoint = axiom_endpoint(c);
  AxiomSink sink(testing::prod(), std::move(c), std::move(endpoint), fetch, std::move(rx), metadata,
                 std::make_shared<std::atomic<uint64_t>>(0));
  testing::prod()->block_on("test_axiom", sink.process_events({audit(1), audit(2)}));
  const std::vector<common::http::testing::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/ingest/quorva-logs");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer xaat-token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has("Content-Encoding"));
  std::string expected;
  json::Writer w(expected);
  w.begin_array();
  write_axiom_event(w, *audit(1), sink.attributes(), LogEventFormatVersion::V2, metadata->get());
  write_axiom_event(w, *audit(2), sink.attributes(), LogEventFormatVersion::V2, metadata->get());
  w.end_array();
  EXPECT_EQ(seen[0].body, expected);
}

}  // namespace axiom_sink_test
}  // namespace
}  // namespace quorva::log_streaming
