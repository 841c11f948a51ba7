// The helpers every sink shares: which events a filter admits, how batches are cut, how one
// delivery attempt is judged, and how the failure reporter counts and warns.
#include "log_streaming/sinks/utils.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <utility>

#include "base/log/log.h"
#include "log_streaming/sinks/failure.h"
#include "log_streaming/sinks/vendor_origins.h"
#include "log_streaming/tests/test_events.h"
#include "metrics/reporting.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {
namespace sink_utils_test {

using events::log_streaming::LogEventPayload;
using model::log_sinks::SinkType;
using model::log_sinks::TopicSet;

using testing::event_of;

constexpr LogTopic kAllTopics[] = {
    LogTopic::Verification,      LogTopic::Console,           LogTopic::FunctionExecution,
    LogTopic::Exception,         LogTopic::AuditLog,          LogTopic::SchedulerStats,
    LogTopic::ScheduledJobLag,   LogTopic::CurrentStorageUsage, LogTopic::ConcurrencyStats,
    LogTopic::StorageApiBandwidth, LogTopic::LogStreamEgress, LogTopic::CustomAudit,
};

TEST(SinkFilterTest, AdmitsByTopicAndVersion) {
  struct Case {
    const char* name;
    SinkFilter filter;
    std::vector<LogTopic> admitted;
  };
  const std::vector<LogTopic> defaults = {
      LogTopic::Verification,    LogTopic::Console,         LogTopic::FunctionExecution,
      LogTopic::AuditLog,        LogTopic::SchedulerStats,  LogTopic::ScheduledJobLag,
      LogTopic::CurrentStorageUsage, LogTopic::ConcurrencyStats, LogTopic::StorageApiBandwidth,
      LogTopic::LogStreamEgress};
  const Case cases[] = {
      // Version 1 discards the set: the default selection.
      {"v1 {console}", SinkFilter::for_version(LogEventFormatVersion::V1, TopicSet{LogTopic::Console}),
       defaults},
      // Version 2 keeps it; verification always passes, exception never.
      {"v2 {console, exception}",
       SinkFilter::for_version(LogEventFormatVersion::V2,
                               TopicSet{LogTopic::Console, LogTopic::Exception}),
       {LogTopic::Verification, LogTopic::Console}},
      {"v2 no set", SinkFilter::for_version(LogEventFormatVersion::V2, std::nullopt), defaults},
      {"v2 empty set", SinkFilter::for_version(LogEventFormatVersion::V2, TopicSet{}),
       {LogTopic::Verification}},
      {"v2 {custom_audit}", SinkFilter::for_version(LogEventFormatVersion::V2, TopicSet{LogTopic::CustomAudit}),
       {LogTopic::Verification, LogTopic::CustomAudit}},
      {"exceptions only", SinkFilter::exceptions_only(), {LogTopic::Exception}},
  };
  for (const Case& c : cases) {
    for (LogTopic t : kAllTopics) {
      const bool expected =
          std::find(c.admitted.begin(), c.admitted.end(), t) != c.admitted.end();
      EXPECT_EQ(c.filter.allows(*event_of(t)), expected)
          << c.name << ": " << events::log_streaming::to_string(t);
    }
  }
}

TEST(BuildEventBatchesTest, KeepsAdmittedEventsInOrderAndCutsThem) {
  LogEventBatch in;
  std::vector<const LogEvent*> admitted;
  for (int i = 0; i < 300; ++i) {
    // Every sixth is an exception, which a topic filter refuses.
    in.push_back(event_of(i % 6 == 5 ? LogTopic::Exception : LogTopic::Console));
    if (i % 6 != 5) admitted.push_back(in.back().get());
  }
  ASSERT_EQ(admitted.size(), 250u);
  std::vector<LogEventBatch> out =
      build_event_batches(in, 100, SinkFilter::for_version(LogEventFormatVersion::V2, std::nullopt));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), 100u);
  EXPECT_EQ(out[1].size(), 100u);
  EXPECT_EQ(out[2].size(), 50u);
  size_t k = 0;
  for (const LogEventBatch& b : out) {
    for (const LogEventPtr& e : b) EXPECT_EQ(e.get(), admitted[k++]);
  }
  EXPECT_TRUE(build_event_batches(in, 100, SinkFilter::exceptions_only()).size() == 1);
  EXPECT_TRUE(build_event_batches({event_of(LogTopic::Console)}, 100, SinkFilter::exceptions_only())
                  .empty());
  EXPECT_THROW(build_event_batches(in, 0, SinkFilter::exceptions_only()), errors::Error);
}

TEST(BuildSizedBatchesTest, CutsByCountAndBytes) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t max_items;
    size_t max_bytes;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      {"none", {}, 10, 100, {}},
      {"two fit exactly", {10, 10}, 10, 23, {2}},
      {"one byte short", {10, 10}, 10, 22, {1, 1}},
      {"count bound", std::vector<size_t>(2500, 1), 1000, 4194304, {1000, 1000, 500}},
      {"oversized item alone", {5, 5 * 1024 * 1024, 5}, 1000, 4194304, {1, 1, 1}},
      {"oversized first item", {5 * 1024 * 1024}, 1000, 4194304, {1}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const size_t>> out = build_sized_batches(
        std::span<const size_t>(c.sizes), c.max_items, c.max_bytes, [](size_t s) { return s; });
    std::vector<size_t> lengths;
    const size_t* next = c.sizes.data();
    for (const auto& b : out) {
      lengths.push_back(b.size());
      // Consecutive views into the input, covering it in order.
      EXPECT_EQ(b.data(), next) << c.name;
      next += b.size();
    }
    EXPECT_EQ(lengths, c.expected) << c.name;
  }
}

TEST(BatchHasNonEgressEventsTest, OnlyEgressReportsDoNotCount) {
  EXPECT_FALSE(batch_has_non_egress_events({}));
  const LogEventBatch egress = {event_of(LogTopic::LogStreamEgress),
                                event_of(LogTopic::LogStreamEgress)};
  EXPECT_FALSE(batch_has_non_egress_events(egress));
  const LogEventBatch mixed = {event_of(LogTopic::LogStreamEgress), event_of(LogTopic::Console)};
  EXPECT_TRUE(batch_has_non_egress_events(mixed));
}

FetchOutcome response(uint16_t status) {
  common::http::HttpResponseStream r;
  r.status = status;
  r.body = common::http::chunk_stream({"never read"});
  return FetchOutcome(std::move(r));
}

TEST(ClassifySinkResponseTest, StatusesAndTransportErrors) {
  struct Case {
    uint16_t status;
    // Empty for success; "rejected" or the transient description.
    std::string expected;
  };
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {302, ""},
      {399, ""},
      {600, ""},
      {400, "rejected"},
      {401, "rejected"},
      {403, "rejected"},
      {404, "rejected"},
      {499, "rejected"},
      {408, "endpoint returned 408 Request Timeout"},
      {421, "endpoint returned 421 Misdirected Request"},
      {425, "endpoint returned 425 Too Early"},
      {429, "endpoint returned 429 Too Many Requests"},
      {500, "endpoint returned 500 Internal Server Error"},
      {503, "endpoint returned 503 Service Unavailable"},
      {599, "endpoint returned 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    std::optional<SinkEgressFailure> got = classify_sink_response(response(c.status));
    if (c.expected.empty()) {
      EXPECT_FALSE(got.has_value()) << c.status;
    } else if (c.expected == "rejected") {
      ASSERT_TRUE(got.has_value()) << c.status;
      EXPECT_EQ(got->debug_string(), SinkEgressFailure::rejected(c.status).debug_string());
    } else {
      ASSERT_TRUE(got.has_value()) << c.status;
      EXPECT_EQ(got->display(), c.expected) << c.status;
      EXPECT_TRUE(got->is_transient()) << c.status;
    }
  }
  // A request without a response: its outermost message only.
  errors::Error transport = errors::Error("connection refused").context("while posting");
  std::optional<SinkEgressFailure> refused = classify_sink_response(FetchOutcome(transport));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->debug_string(), R"(Transient { description: "while posting" })");
  // The client's message quotes the URL: its credentials stay out of the description, which
  // reaches log lines and the row's failure reason.
  std::optional<SinkEgressFailure> quoted = classify_sink_response(FetchOutcome(errors::Error(
      "error sending request for url (https://u:pw@hooks.example/x?token=t): Couldn't connect")));
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->display(),
            "error sending request for url (https://***@hooks.example/x?token=***): Couldn't "
            "connect");
}

TEST(SinkEgressFailureTest, TextsAndLookupUnderContext) {
  EXPECT_EQ(SinkEgressFailure::rejected(401).display(),
            "endpoint rejected the request with 401 Unauthorized");
  EXPECT_EQ(SinkEgressFailure::rejected(401).debug_string(), "Rejected { status: 401 }");
  EXPECT_EQ(SinkEgressFailure::transient("x \"y\"").debug_string(),
            "Transient { description: \"x \\\"y\\\"\" }");
  EXPECT_EQ(SinkEgressFailure::retries_exhausted(6, std::nullopt).display(),
            "gave up after 6 attempts");
  EXPECT_EQ(SinkEgressFailure::retries_exhausted(
                3, SinkEgressFailure::transient("endpoint returned 500 Internal Server Error"))
                .display(),
            "gave up after 3 attempts, last failure: endpoint returned 500 Internal Server Error");
  errors::Error e = SinkEgressFailure::rejected(403).to_error();
  e.context("Failed to verify").context("outer");
  ASSERT_NE(e.find<SinkEgressFailure>(), nullptr);
  EXPECT_TRUE(e.find<SinkEgressFailure>()->is_rejected());
  EXPECT_EQ(e.chain(), "outer: Failed to verify: endpoint rejected the request with 403 Forbidden");
}

uint64_t failures_counted(std::string_view outcome) {
  const std::string text = quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string needle = fmt::format(
      "log_sink_egress_failures_total{{outcome=\"{}\",phase=\"runtime\",sink_type=\"webhook\"}} ",
      outcome);
  const size_t at = text.find(needle);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + needle.size()));
}

TEST(SinkFailureReporterTest, CountsEveryFailureAndWarnsOncePerRun) {
  auto rt = runtime::TestRuntime::make();
  SinkFailureReporter reporter(SinkType::Webhook);
  log::CapturedLogs logs;
  auto warnings = [&] {
    size_t n = 0;
    for (const log::Record& r : logs.records()) {
      if (r.level == log::Level::warn &&
          r.message.starts_with("webhook sink failed to emit a log event batch: ")) {
        ++n;
      }
    }
    return n;
  };
  const uint64_t transient = failures_counted("transient");
  const uint64_t rejected = failures_counted("rejected");
  for (int i = 0; i < 3; ++i) {
    rt->block_on(reporter.record_failure(
        SinkEgressFailure::transient("endpoint returned 503 Service Unavailable").to_error().context(
            "while delivering")));
  }
  EXPECT_EQ(failures_counted("transient"), transient + 3);
  EXPECT_EQ(warnings(), 1u);
  // Context around the failure is not part of the line.
  EXPECT_TRUE(logs.contains(
      "webhook sink failed to emit a log event batch: endpoint returned 503 Service Unavailable"));
  EXPECT_FALSE(logs.contains("while delivering"));

  reporter.delivered();
  rt->block_on(reporter.record_failure(SinkEgressFailure::rejected(404).to_error()));
  EXPECT_EQ(failures_counted("rejected"), rejected + 1);
  EXPECT_EQ(warnings(), 2u);

  // Any other error: an ERROR line with its causes every time, nothing counted, no warning state.
  reporter.delivered();
  rt->block_on(reporter.record_failure(errors::Error("disk gone").context("writing body")));
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Error emitting log event batch in webhook sink: writing body: disk gone"));
  EXPECT_FALSE(reporter.warned());
  EXPECT_EQ(failures_counted("transient"), transient + 3);
}

TEST(VendorOriginsTest, AStandInReplacesEveryServiceOriginAndKeepsThePaths) {
  using model::log_sinks::DatadogSiteLocation;
  const VendorOrigins own;
  EXPECT_EQ(own.axiom(), "https://api.axiom.co");
  EXPECT_EQ(own.posthog(), "https://us.i.posthog.com");
  EXPECT_EQ(own.datadog(DatadogSiteLocation::EU).href(),
            "https://http-intake.logs.datadoghq.eu/api/v2/logs");
  const VendorOrigins local{.stand_in = "http://127.0.0.1:8123"};
  EXPECT_EQ(local.axiom(), "http://127.0.0.1:8123");
  EXPECT_EQ(local.posthog(), "http://127.0.0.1:8123");
  for (DatadogSiteLocation site : {DatadogSiteLocation::US1, DatadogSiteLocation::AP1}) {
    EXPECT_EQ(local.datadog(site).href(), "http://127.0.0.1:8123/api/v2/logs");
  }
}

}  // namespace sink_utils_test
}  // namespace
}  // namespace quorva::log_streaming
