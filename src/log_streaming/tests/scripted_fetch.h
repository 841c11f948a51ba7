#pragma once
// A fetch client for the test runtime that answers each request with the next scripted step (a
// status, no answer ever, or a transport failure) and records every request with its body and
// the runtime's time.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/http/fetch_client.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "log_streaming/log_manager.h"
#include "runtime/testing.h"

namespace quorva::log_streaming::testing {

// Answers each request with the next scripted step: a status, or a hang (no answer ever), or a
// transport failure. Records every request.
class ScriptedFetch final : public common::http::FetchClient {
 public:
  struct Step {
    enum Kind { Status, Hang, Fail } kind = Status;
    uint16_t status = 200;
  };
  std::deque<Step> script;
  std::vector<common::http::HttpRequestStream> requests;
  std::vector<std::string> bodies;
  std::vector<runtime::Instant> times;
  runtime::Runtime* rt = nullptr;

  runtime::Future<common::http::HttpResponseStream> fetch(
      common::http::HttpRequestStream request) override {
    Step step = script.empty() ? Step{} : script.front();
    if (!script.empty()) script.pop_front();
    times.push_back(rt->monotonic_now());
    std::string body;
    if (request.body) {
      while (std::optional<std::string> c = co_await request.body->next()) body += *c;
    }
    const uint64_t size = body.size();
    bodies.push_back(std::move(body));
    requests.push_back(std::move(request));
    if (step.kind == Step::Hang) {
      std::shared_ptr<runtime::AsyncEvent> never = runtime::AsyncEvent::make();
      co_await never->wait();
    }
    if (step.kind == Step::Fail) throw errors::Error("Connection refused");
    common::http::HttpResponseStream r;
    r.status = step.status;
    r.request_size = std::make_shared<std::atomic<uint64_t>>(size);
    r.body = common::http::chunk_stream({});
    co_return r;
  }
};

// What every HTTP sink does with the outcome of an attempt, as cases: delivered, refused at once,
// or retried until delivered or until its `limit` attempts are spent.
struct AttemptCase {
  const char* name;
  std::vector<ScriptedFetch::Step> script;
  size_t attempts;
  // Empty when the batch is delivered.
  std::string error;
};

inline std::vector<AttemptCase> attempt_cases(size_t limit) {
  using S = ScriptedFetch::Step;
  const auto every_time = [&](S step) { return std::vector<S>(limit, step); };
  const std::string gave_up =
      "gave up after " + std::to_string(limit) + " attempts, last failure: ";
  return {
      {"ok", {{S::Status, 200}}, 1, ""},
      {"redirect is no failure", {{S::Status, 302}}, 1, ""},
      {"400 once", {{S::Status, 400}}, 1, "endpoint rejected the request with 400 Bad Request"},
      {"401 once", {{S::Status, 401}}, 1, "endpoint rejected the request with 401 Unauthorized"},
      {"403 once", {{S::Status, 403}}, 1, "endpoint rejected the request with 403 Forbidden"},
      {"404 once", {{S::Status, 404}}, 1, "endpoint rejected the request with 404 Not Found"},
      {"429 then ok", {{S::Status, 429}, {S::Status, 200}}, 2, ""},
      {"reset then ok", {{S::Fail}, {S::Status, 200}}, 2, ""},
      {"408 every time", every_time({S::Status, 408}), limit,
       gave_up + "endpoint returned 408 Request Timeout"},
      {"421 every time", every_time({S::Status, 421}), limit,
       gave_up + "endpoint returned 421 Misdirected Request"},
      {"425 every time", every_time({S::Status, 425}), limit,
       gave_up + "endpoint returned 425 Too Early"},
      {"503 every time", every_time({S::Status, 503}), limit,
       gave_up + "endpoint returned 503 Service Unavailable"},
      {"reset every time", every_time({S::Fail}), limit, gave_up + "Connection refused"},
  };
}

// A sink's surroundings on the test runtime: the scripted client, the deployment "app", the egress
// counter and, for the tests that feed a sink's loop, the sending end of its queue.
class ScriptedSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { fetch_->rt = rt_.get(); }

  // The error `delivery` ends with, none when it delivers.
  std::optional<errors::Error> deliver(runtime::Future<void> delivery) {
    try {
      rt_->block_on(std::move(delivery));
    } catch (const errors::Error& e) {
      return e;
    }
    return std::nullopt;
  }

  // Runs every case of `attempt_cases(limit)` through `delivery` (one batch, each time on a fresh
  // sink): the attempts made, the error (a `SinkEgressFailure`), one `warning` line before each
  // sleep between attempts, and no sleep after the last failed one.
  void expect_attempts_by_status(const std::function<runtime::Future<void>()>& delivery,
                                 std::string_view warning, size_t limit = 6) {
    for (const AttemptCase& c : attempt_cases(limit)) {
      fetch_->script.assign(c.script.begin(), c.script.end());
      fetch_->requests.clear();
      fetch_->bodies.clear();
      fetch_->times.clear();
      log::CapturedLogs logs;
      std::optional<errors::Error> e = deliver(delivery());
      EXPECT_EQ(fetch_->requests.size(), c.attempts) << c.name;
      EXPECT_EQ(e ? e->chain() : "", c.error) << c.name;
      if (e) {
        EXPECT_NE(e->find<SinkEgressFailure>(), nullptr) << c.name;
        EXPECT_EQ(rt_->monotonic_now(), fetch_->times.back()) << c.name;
      }
      size_t warned = 0;
      for (const log::Record& r : logs.records()) warned += r.message.starts_with(warning);
      // Every failed attempt but the last sleeps (the last gives up at once); a refusal none.
      EXPECT_EQ(warned, c.error.starts_with("endpoint rejected") ? 0u : c.attempts - 1) << c.name;
    }
  }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  std::shared_ptr<ScriptedFetch> fetch_ = std::make_shared<ScriptedFetch>();
  std::shared_ptr<SharedDeploymentMetadata> metadata_ = std::make_shared<SharedDeploymentMetadata>(
      LoggingDeploymentMetadata{.deployment_name = "app"});
  std::shared_ptr<std::atomic<uint64_t>> egress_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<runtime::BoundedSender<LogEventBatch>> sender_;
};

}  // namespace quorva::log_streaming::testing
