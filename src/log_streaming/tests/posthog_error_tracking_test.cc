// The PostHog error tracking sink: the "$exception" events, batches and attempts on the test
// runtime through a scripted client; the requests and the token check through the production
// client against a loopback receiver.
#include "log_streaming/sinks/posthog_error_tracking.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/sinks/posthog.h"
#include "log_streaming/tests/receiver.h"
#include "log_streaming/tests/scripted_fetch.h"
#include "log_streaming/tests/test_events.h"

namespace quorva::log_streaming {
namespace {
namespace posthog_error_tracking_test {

namespace ls = events::log_streaming;
using model::log_sinks::PostHogErrorTrackingConfig;
using testing::ScriptedFetch;

LogEvent exception_event(runtime::UnixTimestamp at,
                         std::function<void(ls::Exception&)> change = nullptr) {
  ls::Exception e{.source = testing::source(), .message = "Uncaught Error: boom"};
  if (change) change(e);
  return LogEvent{at, e};
}

const runtime::UnixTimestamp kAt = runtime::UnixTimestamp::from_secs(1700000000);

TEST(PostHogExceptionEventTest, TheEventAsSent) {
  const LoggingDeploymentMetadata deployment{.deployment_name = "app"};
  const std::string no_frames =
      R"({"event":"$exception","distinct_id":"app","timestamp":"2023-11-14T22:13:20+00:00",)"
      R"("properties":{"$exception_list":[{"type":"Error","value":"Uncaught Error: boom",)"
      R"("mechanism":{"handled":false,"type":"generic"},"stacktrace":{"type":"raw","frames":[]}}],)"
      R"("$exception_level":"error","$exception_types":["Error"],)"
      R"("$exception_values":["Uncaught Error: boom"],"$exception_sources":[],)"
      R"("$exception_functions":[],"$lib":"quorva","$lib_version":"unknown",)"
      R"("quorva_function":"app.js:run","quorva_function_type":"mutation",)"
      R"("quorva_function_runtime":"default","quorva_deployment":"app",)"
      R"("quorva_deployment_type":null,"quorva_request_id":"0123456789abcdef"}})";
  EXPECT_EQ(posthog_exception_event(exception_event(kAt), deployment), no_frames);

  const std::string got = *posthog_exception_event(
      exception_event(runtime::UnixTimestamp::from_parts(1700000000, 1000000),
                      [](ls::Exception& e) {
                        errors::FrameData named;
                        named.function_name = "run";
                        named.file_name = "app.js";
                        named.line_number = 4;
                        named.column_number = 9;
                        errors::FrameData method;
                        method.method_name = "call";
                        errors::FrameData bare;
                        e.frames = std::vector<errors::FrameData>{named, method, bare};
                        e.user_identifier = sync_types::UserIdentifier("issuer|subject");
                        e.udf_server_version = semver::Version::parse("1.4.0");
                      }),
      LoggingDeploymentMetadata{.deployment_name = "app",
                                .deployment_type = common::types::DeploymentType::Dev});
  for (const std::string_view part : {
           R"("distinct_id":"issuer|subject","timestamp":"2023-11-14T22:13:20.001+00:00")",
           R"("frames":[{"platform":"custom","lang":"javascript","filename":"app.js","function":"run","lineno":4,"colno":9,"in_app":true},)"
           R"({"platform":"custom","lang":"javascript","filename":null,"function":"call","lineno":null,"colno":null,"in_app":true},)"
           R"({"platform":"custom","lang":"javascript","filename":null,"function":"<anonymous>","lineno":null,"colno":null,"in_app":true}]})",
           R"("$exception_sources":["app.js"],"$exception_functions":["run","call","<anonymous>"])",
           R"("$lib_version":"1.4.0")",
           R"("quorva_deployment_type":"dev")",
       }) {
    EXPECT_NE(got.find(part), std::string::npos) << part << " in " << got;
  }
  EXPECT_EQ(posthog_exception_event(*testing::event_of(LogTopic::Console), deployment),
            std::nullopt);
}

TEST(PostHogExceptionEventTest, TimestampDigits) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {1000000, "2023-11-14T22:13:20.001+00:00"},
      {1500, "2023-11-14T22:13:20.000001500+00:00"},
      {120000, "2023-11-14T22:13:20.000120+00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(rfc3339_utc(runtime::UnixTimestamp::from_parts(1700000000, nanos)), text);
  }
}

class PostHogErrorTrackingRetryTest : public testing::ScriptedSinkTest {
 protected:
  std::unique_ptr<PostHogErrorTrackingSink> sink() {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
    sender_.emplace(std::move(tx));
    return std::make_unique<PostHogErrorTrackingSink>(
        rt_, PostHogErrorTrackingConfig{.api_key = "phc_key"},
        *url::Url::parse("http://127.0.0.1:9/i/v0/e/"), fetch_, std::move(rx), metadata_, egress_);
  }
};

TEST_F(PostHogErrorTrackingRetryTest, BatchesOfAHundredAndAttemptsByStatus) {
  {
    std::unique_ptr<PostHogErrorTrackingSink> s = sink();
    LogEventBatch input = {testing::event_of(LogTopic::Console)};
    for (int i = 0; i < 250; ++i) input.push_back(testing::event_of(LogTopic::Exception));
    ASSERT_EQ(sender_->try_send(input), runtime::TrySendStatus::Sent);
    sender_->close();
    log::CapturedLogs logs;
    rt_->block_on(s->go());
    std::vector<size_t> sizes;
    for (const std::string& b : fetch_->bodies) {
      EXPECT_TRUE(b.starts_with(R"({"api_key":"phc_key","batch":[{"event":"$exception")")) << b;
      size_t n = 0;
      for (size_t at = b.find(R"("event":"$exception")"); at != std::string::npos;
           at = b.find(R"("event":"$exception")", at + 1)) {
        ++n;
      }
      sizes.push_back(n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(fetch_->requests[0].headers,
              (common::http::HttpHeaders{{"Content-Type", "application/json"}}));
    uint64_t bytes = 0;
    for (const std::string& b : fetch_->bodies) bytes += b.size();
    EXPECT_EQ(egress_->load(), bytes);
    EXPECT_TRUE(logs.contains(log::Level::warn,
                              "Stopping PostHogErrorTrackingSink. Sender was closed."));
  }
  expect_attempts_by_status(
      [&]() -> runtime::Future<void> {
        std::unique_ptr<PostHogErrorTrackingSink> s = sink();
        co_await s->process_events({testing::event_of(LogTopic::Exception)});
      },
      "Failed to send in PostHog Error Tracking sink: ");
}

TEST(PostHogErrorTrackingWireTest, TokenCheckThenDelivery) {
  struct Case {
    const char* name;
    std::vector<unsigned> statuses;
    std::string host_path;
    std::string error;
  };
  const Case cases[] = {
      {"verified", {200}, "", ""},
      // The configured path stays in the ingest URL but not in the token check.
      {"a host with a path", {200}, "/ph", ""},
      {"503 fails at once", {503}, "",
       "Failed to verify PostHog project token: endpoint returned 503 Service Unavailable"},
      {"401", {401}, "",
       "Failed to verify PostHog project token: endpoint rejected the request with 401 "
       "Unauthorized"},
  };
  for (const Case& c : cases) {
    testing::Receiver receiver(c.statuses);
    std::string error;
    std::optional<LogSinkClient> client;
    // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
    std::shared_ptr<runtime::ProdRuntime> rt = testing::prod();
    PostHogErrorTrackingConfig settings{.api_key = "phc_key", .host = receiver.origin() + c.host_path};
    std::string default_host = "https://unused.example";
    common::http::FetchClientPtr fetch = testing::loopback_fetch();
    std::shared_ptr<SharedDeploymentMetadata> metadata = testing::deployment_metadata();
    auto egress = std::make_shared<std::atomic<uint64_t>>(0);
    try {
      testing::prod()->block_on("test_posthog", [&]() -> runtime::Future<void> {
        client.emplace(co_await PostHogErrorTrackingSink::start(rt, settings, default_host, fetch,
                                                                metadata, egress, /*verify=*/true));
      }());
    } catch (const errors::Error& e) {
      error = e.chain();
    }
    EXPECT_EQ(error, c.error) << c.name;
    const auto seen = receiver.seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, "POST") << c.name;
    EXPECT_EQ(seen[0].target, "/decide?v=3") << c.name;
    EXPECT_EQ(seen[0].body, R"({"api_key":"phc_key","distinct_id":"quorva-verification"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].has("Authorization"));
  }

  // A delivery: to "{host}/i/v0/e/", the key in the body only.
  testing::Receiver receiver;
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
  PostHogErrorTrackingSink sink(testing::prod(), PostHogErrorTrackingConfig{.api_key = "phc_key"},
                                posthog_url(receiver.origin() + "/ph", kPostHogCapturePath),
                                testing::loopback_fetch(), std::move(rx),
                                testing::deployment_metadata(),
                                std::make_shared<std::atomic<uint64_t>>(0));
  testing::prod()->block_on("test_posthog",
                            sink.process_events({testing::event_of(LogTopic::Exception)}));
  const auto seen = receiver.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ph/i/v0/e/");
  EXPECT_FALSE(seen[0].has("Authorization"));
  EXPECT_FALSE(seen[0].has("Content-Encoding"));
  EXPECT_EQ(seen[0].body,
            R"({"api_key":"phc_key","batch":[)" +
                *posthog_exception_event(*testing::event_of(LogTopic::Exception),
                                         LoggingDeploymentMetadata{.deployment_name = "app"}) +
                "]}");
}

}  // namespace posthog_error_tracking_test
}  // namespace
}  // namespace quorva::log_streaming
