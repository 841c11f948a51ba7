// The PostHog logs sink: OTLP records with their severities and attributes, the resource, batches
// and attempts on the test runtime through a scripted client; the request on the wire and the
// token check against a loopback receiver.
#include "log_streaming/sinks/posthog_logs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/sinks/posthog.h"
#include "log_streaming/tests/receiver.h"
#include "log_streaming/tests/scripted_fetch.h"
#include "log_streaming/tests/test_events.h"

namespace quorva::log_streaming {
namespace {
namespace posthog_logs_test {

namespace ls = events::log_streaming;
using events::log_lines::LogLevel;
using testing::ScriptedFetch;

LogEventPtr at(ls::LogEventPayload payload,
               runtime::UnixTimestamp t = runtime::UnixTimestamp::from_secs(1700000000)) {
  return std::make_shared<const LogEvent>(LogEvent{t, std::move(payload)});
}

LogEventPtr console(LogLevel level) {
  ls::Console c{.source = testing::source(), .log_line = {}};
  c.log_line.level = level;
  return at(c);
}

TEST(PostHogLogsRecordTest, SeveritiesAttributesAndTime) {
  const std::string fn = R"({"key":"quorva.function.path","value":{"stringValue":"app.js:run"}},)"
                         R"({"key":"quorva.function.type","value":{"stringValue":"mutation"}})";
  const auto topic = [](std::string_view t) {
    return std::string(R"({"key":"quorva.topic","value":{"stringValue":")") + std::string(t) +
           R"("}})";
  };
  ls::FunctionExecution failed{.source = testing::source()};
  failed.error = errors::JsError("boom");
  struct Case {
    const char* name;
    LogEventPtr event;
    std::string severity;
    std::string attributes;
  };
  const Case cases[] = {
      {"console LOG", console(LogLevel::Log), R"("severityText":"INFO","severityNumber":9)",
       topic("console") + "," + fn},
      {"console WARN", console(LogLevel::Warn), R"("severityText":"WARN","severityNumber":13)",
       topic("console") + "," + fn},
      {"console DEBUG", console(LogLevel::Debug), R"("severityText":"DEBUG","severityNumber":5)",
       topic("console") + "," + fn},
      {"console ERROR", console(LogLevel::Error), R"("severityText":"ERROR","severityNumber":17)",
       topic("console") + "," + fn},
      {"failed run", at(failed), R"("severityText":"ERROR","severityNumber":17)",
       topic("function_execution") + "," + fn},
      {"run", at(ls::FunctionExecution{.source = testing::source()}),
       R"("severityText":"INFO","severityNumber":9)", topic("function_execution") + "," + fn},
      {"scheduler stats", testing::event_of(LogTopic::SchedulerStats),
       R"("severityText":"INFO","severityNumber":9)", topic("scheduler_stats")},
      // The sink's own names for two kinds.
      {"audit log", testing::event_of(LogTopic::AuditLog),
       R"("severityText":"INFO","severityNumber":9)", topic("deployment_audit_log")},
      {"storage bandwidth", testing::event_of(LogTopic::StorageApiBandwidth),
       R"("severityText":"INFO","severityNumber":9)", topic("storage_bandwidth")},
  };
  for (const Case& c : cases) {
    const std::string body =
        json::to_string(json::Value(c.event->to_json_map(LogEventFormatVersion::V2)));
    EXPECT_EQ(log_event_to_otlp_record(*c.event),
              R"({"timeUnixNano":")" + std::to_string(c.event->timestamp.as_ms_since_epoch()) +
                  R"(000000",)" + c.severity + R"(,"body":{"stringValue":)" +
                  json::to_string(json::Value(body)) + R"(},"attributes":[)" + c.attributes +
                  "]}")
        << c.name;
  }
  // Below the millisecond is dropped.
  const std::string r = log_event_to_otlp_record(
      *at(ls::Verification{}, runtime::UnixTimestamp::from_parts(1700000000, 123456789)));
  EXPECT_TRUE(r.starts_with(R"({"timeUnixNano":"1700000000123000000")")) << r;
}

TEST(PostHogLogsRecordTest, ResourceAttributes) {
  EXPECT_EQ(build_resource_attributes("svc", LoggingDeploymentMetadata{.deployment_name = "app"}),
            R"([{"key":"service.name","value":{"stringValue":"svc"}},)"
            R"({"key":"quorva.deployment.name","value":{"stringValue":"app"}}])");
  EXPECT_EQ(build_resource_attributes(
                "svc", LoggingDeploymentMetadata{.deployment_name = "app",
                                                 .deployment_type = common::types::DeploymentType::Prod,
                                                 .deployment_region = "eu-1"}),
            R"([{"key":"service.name","value":{"stringValue":"svc"}},)"
            R"({"key":"quorva.deployment.name","value":{"stringValue":"app"}},)"
            R"({"key":"quorva.deployment.type","value":{"stringValue":"prod"}},)"
            R"({"key":"quorva.deployment.region","value":{"stringValue":"eu-1"}}])");
}

class PostHogLogsRetryTest : public testing::ScriptedSinkTest {
 protected:
  std::unique_ptr<PostHogLogsSink> sink(std::string api_key = "phc_key") {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
    sender_.emplace(std::move(tx));
    return std::make_unique<PostHogLogsSink>(
        rt_, *url::Url::parse("http://127.0.0.1:9/i/v1/logs"), std::move(api_key), "svc",
        SinkFilter::for_version(LogEventFormatVersion::V2, std::nullopt), fetch_, std::move(rx),
        metadata_, egress_);
  }
  static size_t records(const std::string& body) {
    size_t n = 0;
    for (size_t p = body.find("timeUnixNano"); p != std::string::npos;
         p = body.find("timeUnixNano", p + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(PostHogLogsRetryTest, BatchesOfFourHundredAndEgress) {
  std::unique_ptr<PostHogLogsSink> s = sink();
  LogEventBatch input;
  for (int i = 0; i < 900; ++i) input.push_back(console(LogLevel::Log));
  // Left out by the default selection.
  input.push_back(testing::event_of(LogTopic::Exception));
  input.push_back(testing::event_of(LogTopic::CustomAudit));
  ASSERT_EQ(sender_->try_send(input), runtime::TrySendStatus::Sent);
  LogEventBatch egress_only = {testing::event_of(LogTopic::LogStreamEgress)};
  ASSERT_EQ(sender_->try_send(egress_only), runtime::TrySendStatus::Sent);
  sender_->close();
  log::CapturedLogs logs;
  rt_->block_on(s->go());
  std::vector<size_t> sizes;
  for (const std::string& b : fetch_->bodies) sizes.push_back(records(b));
  EXPECT_EQ(sizes, (std::vector<size_t>{400, 400, 100, 1}));
  EXPECT_TRUE(fetch_->bodies[0].starts_with(
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}},)"
      R"({"key":"quorva.deployment.name","value":{"stringValue":"app"}}]},"scopeLogs":[{"scope":{"name":"quorva"},"logRecords":[{"timeUnixNano":)"));
  EXPECT_TRUE(fetch_->bodies[0].ends_with("]}]}]}"));
  EXPECT_EQ(fetch_->requests[0].headers,
            (common::http::HttpHeaders{{"Authorization", "Bearer phc_key"},
                                       {"Content-Type", "application/json"}}));
  // The batch of egress reports alone counts no egress.
  EXPECT_EQ(egress_->load(),
            fetch_->bodies[0].size() + fetch_->bodies[1].size() + fetch_->bodies[2].size());
  EXPECT_TRUE(logs.contains(log::Level::warn, "Stopping PostHogLogsSink. Sender was closed."));
}

TEST_F(PostHogLogsRetryTest, AttemptsByStatusAndAKeyThatIsNoHeader) {
  expect_attempts_by_status(
      [&]() -> runtime::Future<void> {
        std::unique_ptr<PostHogLogsSink> s = sink();
        co_await s->process_events({console(LogLevel::Log)});
      },
      "Failed to send in PostHog Logs sink: ");
  // A key that cannot be a header value fails the batch before any request.
  fetch_->requests.clear();
  std::unique_ptr<PostHogLogsSink> s = sink("phc\nkey");
  std::optional<errors::Error> e = deliver(s->process_events({console(LogLevel::Log)}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->chain(), "invalid HTTP header value");
  EXPECT_TRUE(fetch_->requests.empty());
}

TEST(PostHogLogsWireTest, TokenCheckThenDelivery) {
  testing::Receiver receiver;
  auto metadata = testing::deployment_metadata();
  std::optional<LogSinkClient> client;
  log::CapturedLogs logs;
  // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
  std::shared_ptr<runtime::ProdRuntime> rt = testing::prod();
  model::log_sinks::PostHogLogsConfig settings{.api_key = "phc_key"};
  std::string default_host = receiver.origin() + "/base";
  common::http::FetchClientPtr fetch = testing::loopback_fetch();
  auto egress = std::make_shared<std::atomic<uint64_t>>(0);
  testing::prod()->block_on("test_posthog", [&]() -> runtime::Future<void> {
    client.emplace(co_await PostHogLogsSink::start(rt, settings, default_host, fetch, metadata,
                                                   egress, /*verify=*/true));
  }());
  EXPECT_TRUE(logs.contains(log::Level::info, "PostHogLogsSink verified!"));
  ASSERT_EQ(receiver.seen().size(), 1u);
  EXPECT_EQ(receiver.seen()[0].target, "/decide?v=3");
  EXPECT_EQ(receiver.seen()[0].body, R"({"api_key":"phc_key","distinct_id":"quorva-verification"})");

  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
  PostHogLogsSink sink(testing::prod(), posthog_url(receiver.origin() + "/base", kPostHogLogsPath),
                       "phc_key", "app", SinkFilter::for_version(LogEventFormatVersion::V2, std::nullopt),
                       testing::loopback_fetch(), std::move(rx), metadata,
                       std::make_shared<std::atomic<uint64_t>>(0));
  const LogEventPtr event = console(LogLevel::Warn);
  testing::prod()->block_on("test_posthog", sink.process_events({event}));
  const auto seen = receiver.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/base/i/v1/logs");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer phc_key");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].has("Content-Encoding"));
  EXPECT_EQ(seen[1].body,
            R"({"resourceLogs":[{"resource":{"attributes":)" +
                build_resource_attributes("app", metadata->get()) +
                R"(},"scopeLogs":[{"scope":{"name":"quorva"},"logRecords":[)" +
                log_event_to_otlp_record(*event) + "]}]}]}");
}

}  // namespace posthog_logs_test
}  // namespace
}  // namespace quorva::log_streaming
