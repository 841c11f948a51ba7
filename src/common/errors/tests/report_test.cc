#include "common/errors/report.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/sentry/client.h"
#include "base/sentry/tests/loopback_receiver.h"
#include "common/errors/js_error.h"
#include "common/errors/redact.h"
#include "common/errors/sentry.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "errors/error_metrics.h"
#include "metrics/reporting.h"

namespace quorva::errors {
namespace {
namespace report_test {

using log::CapturedLogs;
using log::Level;

// Keeps every envelope in memory; the loopback test below covers the wire.
class RecordingTransport final : public sentry::Transport {
 public:
  void send(sentry::Envelope envelope) override {
    std::lock_guard lock(mu_);
    envelopes_.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  size_t count() const {
    std::lock_guard lock(mu_);
    return envelopes_.size();
  }
  // The event JSON of the i-th envelope.
  json::Value event(size_t i) const {
    std::lock_guard lock(mu_);
    const std::string& body = envelopes_.at(i).body;
    size_t second = body.find('\n', body.find('\n') + 1);
    return json::parse(body.substr(second + 1));
  }

 private:
  mutable std::mutex mu_;
  std::vector<sentry::Envelope> envelopes_;
};

class Reporting : public ::testing::Test {
 protected:
  void TearDown() override {
    sentry::bind_main_hub(nullptr);
    set_sampling_source(nullptr);
  }

  // Binds a main hub whose client has a destination when `with_dsn`.
  void bind_client(bool with_dsn) {
    sentry::ClientOptions options;
    if (with_dsn) options.dsn = sentry::Dsn::parse("http://key@127.0.0.1:9/1");
    options.transport = transport_;
    sentry::bind_main_hub(
        std::make_shared<sentry::Hub>(std::make_shared<sentry::Client>(options), nullptr));
  }

  // Draws that give exactly `r` = k * 2^-53.
  static uint64_t bits_for(uint64_t k) { return k << 11; }

  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  CapturedLogs logs_;
};

uint64_t reported_total(const char* type) {
  return ERRORS_REPORTED_TOTAL->with_label_values({type})->value.get();
}

Error internal_two_lines() { return Error("inner cause\nsecond line").context("outer step"); }

TEST_F(Reporting, LogErrorLevelsLinesAndCounter) {
  uint64_t internal_before = reported_total("internal");
  Error internal = internal_two_lines();
  log_error(internal);
  EXPECT_EQ(reported_total("internal"), internal_before + 1);
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].target, "common::errors");
  EXPECT_EQ(records[0].message,
            "Caught error error (QUORVA_BACKTRACE=1 QUORVA_LOG=info,common::errors=debug for full "
            "trace): outer step: inner cause\\nsecond line");
  EXPECT_EQ(records[1].level, Level::debug);
  EXPECT_EQ(records[1].message.rfind("outer step: inner cause\nsecond line\n", 0), 0u);

  logs_.clear();
  Error bad = Error(ErrorMetadata::bad_request("BadJsonBody", "Body of jane@example.com is bad"));
  log_error(bad);
  EXPECT_EQ(reported_total("internal"), internal_before + 1);
  records = logs_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_NE(records[0].message.find("Caught developer_error error ("), std::string::npos);
  // Personal data never reaches either line.
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find("jane@"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("Body of *****@*****.*** is bad"), std::string::npos) << r.message;
  }

  Error overloaded = Error(ErrorMetadata::overloaded("CommitterFullError", "full"));
  uint64_t before = reported_total("overloaded");
  log_error(overloaded);
  EXPECT_EQ(reported_total("overloaded"), before + 1);
}

TEST_F(Reporting, NoClientMeansNotConfiguredButStillMarks) {
  Error e = Error(ErrorMetadata::bad_request("BadPathArgs", "bad"));
  EXPECT_FALSE(report_to_error_tracker(e).has_value());
  EXPECT_TRUE(logs_.contains(Level::error, "Not reporting above error: Sentry is not configured"));
  ASSERT_NE(find_metadata(e), nullptr);
  EXPECT_EQ(find_metadata(e)->source, *::quorva::metrics::SERVICE_NAME);
}

TEST_F(Reporting, CodeCountersMoveBeforeAnyDecision) {
  uint64_t forbidden = metrics::FORBIDDEN_ERROR_TOTAL->value().get();
  auto& family =
      *metrics::SAMPLED_CLIENT_ERROR_TOTAL->with_label_values({"forbidden_unauthorized"});
  uint64_t sampled = family.value.get();
  Error e{ErrorMetadata::forbidden("Unauthorized", "no")};
  report_to_error_tracker(e);  // no client at all
  report_to_error_tracker(e);  // already marked
  EXPECT_EQ(metrics::FORBIDDEN_ERROR_TOTAL->value().get(), forbidden + 2);
  EXPECT_EQ(family.value.get(), sampled + 2);
}

TEST_F(Reporting, SameValueIsSentOnce) {
  bind_client(true);
  uint64_t bad_requests = metrics::BAD_REQUEST_ERROR_TOTAL->value().get();
  Error e = Error(ErrorMetadata::bad_request("InvalidArgument", "nope"));
  auto first = report_to_error_tracker(e);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(logs_.contains(Level::error,
                             "Reporting above error to sentry with event_id " + first->simple()));
  EXPECT_EQ(first->simple().size(), 32u);

  EXPECT_FALSE(report_to_error_tracker(e).has_value());
  EXPECT_TRUE(logs_.contains(Level::debug, "Not reporting above error: already reported by " +
                                               *::quorva::metrics::SERVICE_NAME));
  EXPECT_EQ(transport_->count(), 1u);
  // The code's own counter moves on every call, the second included.
  EXPECT_EQ(metrics::BAD_REQUEST_ERROR_TOTAL->value().get(), bad_requests + 2);

  // A copy of the metadata carries the mark; an error without metadata keeps none.
  Error copy = clone_error(e);
  EXPECT_FALSE(report_to_error_tracker(copy).has_value());
  Error internal("disk on fire");
  EXPECT_TRUE(report_to_error_tracker(internal).has_value());
  EXPECT_TRUE(report_to_error_tracker(internal).has_value());
  EXPECT_EQ(transport_->count(), 3u);
}

TEST_F(Reporting, DecisionsInOrder) {
  struct Case {
    const char* name;
    bool with_dsn;
    ErrorMetadata md;
    uint64_t draw_k;  // the draw is draw_k * 2^-53
    const char* expected_log;
  };
  const uint64_t k_tenth = static_cast<uint64_t>(std::ldexp(0.1, 53));
  Case cases[] = {
      {"not reportable", true,
       ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"), 0,
       "Not reporting above error to sentry."},
      {"sampled out before destination", false,
       ErrorMetadata::overloaded("SubscriptionsWorkerFullError", "x"), k_tenth + 1,
       "Not reporting above error to sentry - due to sampling."},
      {"no destination", false, ErrorMetadata::overloaded("SubscriptionsWorkerFullError", "x"),
       k_tenth, "Not reporting above error: SENTRY_DSN not set."},
      {"sampled out", true, ErrorMetadata::overloaded("SubscriptionsWorkerFullError", "x"),
       k_tenth + 1, "Not reporting above error to sentry - due to sampling."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bind_client(c.with_dsn);
    set_sampling_source([k = c.draw_k] { return bits_for(k); });
    logs_.clear();
    Error e{ErrorMetadata(c.md)};
    EXPECT_FALSE(report_to_error_tracker(e).has_value());
    EXPECT_TRUE(logs_.contains(Level::debug, c.expected_log));
    // Marked all the same.
    logs_.clear();
    EXPECT_FALSE(report_to_error_tracker(e).has_value());
    EXPECT_TRUE(logs_.contains("Not reporting above error: already reported by"));
  }
  EXPECT_EQ(transport_->count(), 0u);

  // A draw equal to the rate is kept: only a rate below the draw drops the error.
  bind_client(true);
  set_sampling_source([&] { return bits_for(k_tenth); });
  Error kept{ErrorMetadata::overloaded("SubscriptionsWorkerFullError", "x")};
  EXPECT_TRUE(report_to_error_tracker(kept).has_value());
}

TEST_F(Reporting, SamplingDecidedPerCall) {
  bind_client(true);
  // Alternating draws of 0 and just under 1 against a rate of 0.001.
  uint64_t n = 0;
  set_sampling_source([&n] { return (n++ % 2 == 0) ? 0 : ~uint64_t{0}; });
  int sent = 0;
  for (int i = 0; i < 10; ++i) {
    Error e{ErrorMetadata::not_found("FileNotFound", "missing")};
    if (report_to_error_tracker(e)) ++sent;
  }
  EXPECT_EQ(sent, 5);

  // With the default per-thread generator, a rate of 0.1 keeps about a tenth.
  set_sampling_source(nullptr);
  log::set_default_level(Level::warn);
  sent = 0;
  constexpr int kCalls = 2000;
  for (int i = 0; i < kCalls; ++i) {
    Error e{ErrorMetadata::feature_temporarily_unavailable("SearchIndexesUnavailable", "later")};
    if (report_to_error_tracker(e)) ++sent;
  }
  log::set_default_level(Level::info);
  EXPECT_GT(sent, 140);  // mean 200, standard deviation about 13
  EXPECT_LT(sent, 260);
}

TEST_F(Reporting, EventCarriesTagLevelAndRedaction) {
  bind_client(true);
  Error e = Error(ErrorMetadata::not_found("FileNotFound", "File jane@Example.COM not found"))
                .context("while serving");
  set_sampling_source([] { return uint64_t{0}; });
  ASSERT_TRUE(report_to_error_tracker(e).has_value());
  json::Value event = transport_->event(0);
  EXPECT_EQ(event.find("level")->as_string(), "info");
  EXPECT_EQ(event.find("tags")->find("short_msg")->as_string(), "FileNotFound");
  const auto& values = event.find("exception")->find("values")->as_array();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].find("type")->as_string(), "FileNotFound");
  EXPECT_EQ(values[0].find("value")->as_string(), "File *****@*****.*** not found");
  EXPECT_EQ(values[1].find("type")->as_string(), "Error");
  EXPECT_EQ(values[1].find("value")->as_string(), "while serving");
  EXPECT_EQ(event.find("threads"), nullptr);

  Error internal("boom");
  ASSERT_TRUE(report_to_error_tracker(internal).has_value());
  json::Value second = transport_->event(1);
  EXPECT_EQ(second.find("level")->as_string(), "error");
  EXPECT_EQ(second.find("tags")->find("short_msg")->as_string(), "InternalServerError");
}

template <typename T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs the coroutine to its end on an executor of its own.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto done = boost::asio::co_spawn(io, store(std::move(task), &out), boost::asio::use_future);
  io.run();
  done.get();
  return std::move(*out);
}

TEST_F(Reporting, RecaptureWithoutMetadataBecomesAlreadyReported) {
  bind_client(true);
  Error received = run(recapture_stacktrace(internal_two_lines()));
  ASSERT_EQ(received.layer_count(), 1u);
  ASSERT_TRUE(received.is<AlreadyReported>());
  EXPECT_EQ(received.display(), "Orig Error: outer step: inner cause\nsecond line.");
  EXPECT_EQ(received.find<AlreadyReported>()->debug_string(),
            "\"Orig Error: outer step: inner cause\\nsecond line.\"");
  ASSERT_EQ(transport_->count(), 1u);
  // The report carries the stack where the error was received.
  json::Value event = transport_->event(0);
  const auto& thread = event.find("threads")->find("values")->as_array().at(0);
  EXPECT_EQ(thread.find("name")->as_string(), "recapture_stacktrace");
  EXPECT_FALSE(thread.find("stacktrace")->find("frames")->as_array().empty());

  logs_.clear();
  EXPECT_FALSE(report_error_sync(received).has_value());
  EXPECT_TRUE(logs_.contains(
      Level::debug, "Not reporting above error: already reported where it was recaptured"));
  received.context("joined");
  EXPECT_FALSE(run(report_error(received)).has_value());
  EXPECT_EQ(transport_->count(), 1u);
}

TEST_F(Reporting, RecaptureWithMetadataKeepsTheValue) {
  bind_client(true);
  Error received =
      run(recapture_stacktrace(Error(ErrorMetadata::conflict("LogStreamAlreadyExists", "exists"))));
  ASSERT_FALSE(received.is<AlreadyReported>());
  EXPECT_EQ(http_status(received), 409);
  EXPECT_EQ(find_metadata(received)->source, *::quorva::metrics::SERVICE_NAME);
  EXPECT_FALSE(report_error_sync(received).has_value());
  EXPECT_EQ(transport_->count(), 1u);
}

TEST_F(Reporting, ReportErrorLogsBeforeReporting) {
  bind_client(true);
  Error e("async failure");
  auto id = run(report_error(e));
  ASSERT_TRUE(id.has_value());
  auto records = logs_.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].message.rfind("Caught error error", 0), 0u);
  EXPECT_EQ(records.back().message,
            "Reporting above error to sentry with event_id " + id->simple());
}

TEST_F(Reporting, NoreportCopyClassifiesLikeTheOriginal) {
  Error original =
      Error(ErrorMetadata::rate_limited("TooManyWrites", "slow down")).context("in batcher");
  find_metadata(original)->source = "other_service";
  Error copy = recapture_stacktrace_noreport(original);
  EXPECT_EQ(copy.display(), "slow down");
  EXPECT_EQ(copy.chain(), "slow down: Orig Error: in batcher: slow down.");
  EXPECT_EQ(http_status(copy), 429);
  EXPECT_EQ(find_metadata(copy)->source, "other_service");
  EXPECT_TRUE(logs_.records().empty());
  // The original is untouched and the copy is independent of it.
  find_metadata(copy)->source.reset();
  EXPECT_EQ(find_metadata(original)->source, "other_service");

  Error plain = recapture_stacktrace_noreport(Error("x").context("y"));
  EXPECT_EQ(plain.chain(), "Orig Error: y: x.");
  EXPECT_EQ(find_metadata(plain), nullptr);
}

TEST(MainExit, WritesOutermostLayerAndFails) {
  ::testing::internal::CaptureStderr();
  int status = run_main([] { throw Error("root cause").context("Failed to start"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: Failed to start\n");
  EXPECT_EQ(run_main([] {}), 0);
}

TEST(EventFromError, OneEntryPerChainElementRootFirst) {
  Error e =
      Error(ErrorMetadata::bad_request("BadJsonBody", "bad body")).context("handling request");
  sentry::Event event = event_from_error(e);
  ASSERT_EQ(event.exceptions.size(), 2u);
  EXPECT_EQ(event.exceptions[0].type, "ErrorMetadata");
  EXPECT_EQ(event.exceptions[0].value, "bad body");
  EXPECT_EQ(event.exceptions[1].type, "Error");
  EXPECT_EQ(event.exceptions[1].value, "handling request");
  Error typed{AlreadyReported("x")};
  EXPECT_EQ(event_from_error(typed).exceptions.at(0).type, "AlreadyReported");

  // JavaScript frames come most recent first; the event lists the oldest call first.
  FrameData inner;
  inner.function_name = "inner";
  inner.file_name = "quorva:/user/a.js";
  inner.line_number = 3;
  FrameData outer;
  outer.file_name = "quorva:/user/node_modules/lib.js";
  JsError js("Uncaught Error: boom");
  js.frames = JsFrames({inner, outer});
  sentry::Event js_event = event_from_error(Error(js));
  ASSERT_EQ(js_event.exceptions.size(), 1u);
  EXPECT_EQ(js_event.exceptions[0].type, "JsError");
  ASSERT_TRUE(js_event.exceptions[0].stacktrace.has_value());
  const auto& frames = js_event.exceptions[0].stacktrace->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "<anonymous>");
  EXPECT_EQ(frames[0].in_app, false);
  EXPECT_EQ(frames[1].function, "inner");
  EXPECT_EQ(frames[1].lineno, 3u);
  EXPECT_EQ(frames[1].in_app, true);
}

TEST(ErrorTracker, ReportReachesLoopbackReceiver) {
  sentry::testing::LoopbackReceiver receiver;
  sentry::ClientOptions options;
  options.dsn =
      sentry::Dsn::parse("http://abc123@127.0.0.1:" + std::to_string(receiver.port()) + "/77");
  auto hub = init_sentry(options);
  hub->scope().set_tag("nomad_dc", "test-dc");
  CapturedLogs logs;
  Error e =
      Error(ErrorMetadata::forbidden("BadDeployKey", "deploy key for bob@example.com is wrong"));
  auto id = report_error_sync(e);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(hub->client()->flush(std::chrono::seconds(10)));
  auto requests = receiver.wait_for(1);
  sentry::bind_main_hub(nullptr);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/77/envelope/");
  EXPECT_EQ(requests[0].headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=quorva-native/0.1.0, sentry_key=abc123");
  const std::string& body = requests[0].body;
  EXPECT_EQ(body.find("bob@example.com"), std::string::npos);
  size_t second = body.find('\n', body.find('\n') + 1);
  json::Value event = json::parse(body.substr(second + 1));
  EXPECT_EQ(event.find("event_id")->as_string(), id->simple());
  EXPECT_EQ(event.find("level")->as_string(), "info");
  EXPECT_EQ(event.find("tags")->find("nomad_dc")->as_string(), "test-dc");
  EXPECT_EQ(event.find("tags")->find("short_msg")->as_string(), "BadDeployKey");
  const auto& values = event.find("exception")->find("values")->as_array();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].find("type")->as_string(), "BadDeployKey");
  EXPECT_EQ(values[0].find("value")->as_string(), "deploy key for *****@*****.*** is wrong");
}

}  // namespace report_test
}  // namespace
}  // namespace quorva::errors
