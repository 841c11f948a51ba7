// The Datadog sink: the exact event objects of both format versions, requests cut by count and
// size, attempts by status on the test runtime, and the request against a loopback receiver.
#include "log_streaming/sinks/datadog.h"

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
namespace datadog_sink_test {

using events::log_streaming::CustomAudit;
using model::log_sinks::DatadogConfig;
using testing::ScriptedFetch;

DatadogConfig config(LogEventFormatVersion version = LogEventFormatVersion::V2) {
  return DatadogConfig{.site_location = model::log_sinks::DatadogSiteLocation::EU,
                       .dd_api_key = "dd-key",
                       .dd_tags = {"env:prod", "team:quorva"},
                       .version = version,
                       .service = std::nullopt,
                       .topics = model::log_sinks::TopicSet{LogTopic::CustomAudit}};
}

LogEventPtr audit(json::Value body) {
  return std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(1700000000), CustomAudit{std::move(body)}});
}

const std::string kDeployment =
    R"({"deployment_name":"app","deployment_type":null,"deployment_ref":null,)"
    R"("project_name":null,"project_slug":null,"deployment_region":null})";

TEST(DatadogEventTest, ReservedAttributesThenTheEventThenTheDeployment) {
  const LoggingDeploymentMetadata deployment{.deployment_name = "app"};
  struct Case {
    DatadogMetadata metadata;
    LogEventFormatVersion version;
    std::string expected;
  };
  const Case cases[] = {
      {DatadogMetadata::make({"a:1", "b:2"}, "app", "api"), LogEventFormatVersion::V2,
       R"({"ddsource":"quorva","ddtags":"a:1,b:2","hostname":"app","service":"api",)"
       R"("timestamp":1700000000000,"topic":"custom_audit","body":1,"quorva":)" +
           kDeployment + "}"},
      {DatadogMetadata::make({}, "app", std::nullopt), LogEventFormatVersion::V2,
       R"({"ddsource":"quorva","ddtags":"","hostname":"app","service":null,)"
       R"("timestamp":1700000000000,"topic":"custom_audit","body":1,"quorva":)" +
           kDeployment + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datadog_event_text(*audit(json::Value(1)), c.metadata, c.version, deployment),
              c.expected);
  }
  // Version 1 writes the event's version 1 members in place.
  const std::string v1 = json::to_string(
      json::Value(audit(json::Value(1))->to_json_map(LogEventFormatVersion::V1)));
  const std::string got = datadog_event_text(*audit(json::Value(1)), cases[1].metadata,
                                             LogEventFormatVersion::V1, deployment);
  EXPECT_EQ(got, R"({"ddsource":"quorva","ddtags":"","hostname":"app","service":null,)" +
                     v1.substr(1, v1.size() - 2) + R"(,"quorva":)" + kDeployment + "}");
}

class DatadogSinkRetryTest : public testing::ScriptedSinkTest {
 protected:
  std::unique_ptr<DatadogSink> sink() {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
    sender_.emplace(std::move(tx));
    DatadogConfig c = config();
    DatadogMetadata m = DatadogMetadata::make(c.dd_tags, "app", c.service);
    return std::make_unique<DatadogSink>(rt_, std::move(c), *url::Url::parse("http://127.0.0.1:9/api/v2/logs"),
                                         std::move(m), fetch_, std::move(rx), metadata_, egress_);
  }
  size_t events_in(const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find(R"({"ddsource":)"); at != std::string::npos;
         at = body.find(R"({"ddsource":)", at + 1)) {
      ++n;
    }
    return n;
  }

};

TEST_F(DatadogSinkRetryTest, RequestsAreCutByCountAndSizeAndAFailedOneDoesNotStopTheRest) {
  using S = ScriptedFetch::Step;
  struct Case {
    const char* name;
    std::vector<LogEventPtr> events;
    std::vector<S> script;
    std::vector<size_t> per_request;
  };
  std::vector<LogEventPtr> small, large;
  for (int i = 0; i < 2500; ++i) small.push_back(audit(json::Value(int64_t{i})));
  for (int i = 0; i < 4; ++i) large.push_back(audit(json::Value(std::string(1500000, 'x'))));
  const Case cases[] = {
      {"2500 small", small, std::vector<S>(3, {S::Status, 202}), {1000, 1000, 500}},
      {"1.5 MB each", large, std::vector<S>(2, {S::Status, 202}), {2, 2}},
      {"one 5 MB", {audit(json::Value(std::string(5 * 1024 * 1024, 'y')))}, {{S::Status, 202}}, {1}},
      // A refused request is tried once; the next one of the same input still goes.
      {"403 then ok", small, {{S::Status, 403}, {S::Status, 202}, {S::Status, 202}},
       {1000, 1000, 500}},
      {"503 six times then ok",
       std::vector<LogEventPtr>(small.begin(), small.begin() + 1001),
       {{S::Status, 503}, {S::Status, 503}, {S::Status, 503}, {S::Status, 503}, {S::Status, 503},
        {S::Status, 503}, {S::Status, 202}},
       {1000, 1000, 1000, 1000, 1000, 1000, 1}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<DatadogSink> s = sink();
    fetch_->script.assign(c.script.begin(), c.script.end());
    fetch_->bodies.clear();
    fetch_->requests.clear();
    fetch_->times.clear();
    log::CapturedLogs logs;
    rt_->block_on(s->process_events(c.events));
    std::vector<size_t> got;
    for (const std::string& b : fetch_->bodies) got.push_back(events_in(b));
    EXPECT_EQ(got, c.per_request) << c.name;
    ASSERT_FALSE(fetch_->requests.empty());
    EXPECT_EQ(fetch_->requests[0].headers,
              (common::http::HttpHeaders{{"dd-api-key", "dd-key"},
                                         {"Content-Type", "application/json"}}));
    for (const std::string& b : fetch_->bodies) {
      EXPECT_TRUE(b.size() <= kDatadogMaxBatchBytes || events_in(b) == 1) << c.name;
    }
    if (std::string(c.name) == "503 six times then ok") {
      // The batch gives up at its sixth failure and the next one goes at once.
      ASSERT_EQ(fetch_->times.size(), 7u);
      EXPECT_EQ(fetch_->times[6], fetch_->times[5]);
      EXPECT_TRUE(logs.contains(log::Level::warn,
                                "datadog sink failed to emit a log event batch: gave up after 6 "
                                "attempts, last failure: endpoint returned 503 Service Unavailable"));
    }
  }
}

TEST_F(DatadogSinkRetryTest, AttemptsByStatus) {
  expect_attempts_by_status(
      [&]() -> runtime::Future<void> {
        std::unique_ptr<DatadogSink> s = sink();
        const std::vector<DatadogSink::SerializedEvent> one = {{"{}", false}};
        co_await s->send_batch(one, /*verification=*/false, /*has_non_egress_events=*/true);
      },
      "Failed to send in Datadog sink: ");
}

TEST_F(DatadogSinkRetryTest, VerificationAndEgressReportsCountNoEgress) {
  using S = ScriptedFetch::Step;
  std::unique_ptr<DatadogSink> s = sink();
  fetch_->script.assign(3, {S::Status, 202});
  rt_->block_on(s->verify());
  EXPECT_EQ(egress_->load(), 0u);
  auto egress_event = std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(1), events::log_streaming::LogStreamEgress{5}});
  rt_->block_on(s->process_events({egress_event}));
  EXPECT_EQ(egress_->load(), 0u);
  rt_->block_on(s->process_events({audit(json::Value(1))}));
  EXPECT_EQ(egress_->load(), fetch_->bodies.back().size());
}

TEST(DatadogSinkWireTest, TheRequestReachesTheReceiverAsSent) {
  testing::Receiver server({202});
  auto fetch = testing::loopback_fetch();
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
  auto metadata = testing::deployment_metadata();
  DatadogConfig c = config();
  DatadogMetadata m = DatadogMetadata::make(c.dd_tags, "app", c.service);
  DatadogSink sink(testing::prod(), std::move(c), *url::Url::parse(server.origin() + "/api/v2/logs"), m,
                   fetch, std::move(rx), metadata, std::make_shared<std::atomic<uint64_t>>(0));
  testing::prod()->block_on("test_datadog", sink.process_events({audit(json::Value(1)), audit(json::Value(2))}));
  const std::vector<common::http::testing::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v2/logs");
  EXPECT_EQ(seen[0].header("DD-API-KEY"), "dd-key");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has("Content-Encoding"));
  const LoggingDeploymentMetadata d = metadata->get();
  EXPECT_EQ(seen[0].body, "[" + datadog_event_text(*audit(json::Value(1)), m, LogEventFormatVersion::V2, d) +
                              "," + datadog_event_text(*audit(json::Value(2)), m, LogEventFormatVersion::V2, d) +
                              "]");
}

}  // namespace datadog_sink_test
}  // namespace
}  // namespace quorva::log_streaming
