#pragma once
// A fetch client for the test runtime that answers each request with the next scripted step (a
// status, no answer ever, or a transport failure) and records every request with its body and
// the runtime's time.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/http/fetch_client.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "log_streaming/log_manager.h"
#include "runtime/testing.h"
#include <gtest/gtest.h>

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

// A sink's surroundings on the test runtime: the scripted client, the deployment "app", the egress
// counter and, for the tests that feed a sink's loop, the sending end of its queue.
class ScriptedSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { fetch_->rt = rt_.get(); }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  std::shared_ptr<ScriptedFetch> fetch_ = std::make_shared<ScriptedFetch>();
  std::shared_ptr<SharedDeploymentMetadata> metadata_ = std::make_shared<SharedDeploymentMetadata>(
      LoggingDeploymentMetadata{.deployment_name = "app"});
  std::shared_ptr<std::atomic<uint64_t>> egress_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<runtime::BoundedSender<LogEventBatch>> sender_;
};

}  // namespace quorva::log_streaming::testing
