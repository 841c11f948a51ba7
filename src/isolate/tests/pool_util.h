#pragma once
// Running requests through a test pool on the production runtime.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "isolate/testing/script_environment.h"
#include "runtime/prod.h"

namespace quorva::isolate::testing {

// A request running as a task; its reply once it has one.
class Pending {
 public:
  Pending(runtime::ProdRuntime& rt, IsolateClient client, std::string client_id, TestScript s)
      : state_(std::make_shared<State>()) {
    task_ = rt.spawn("test_request", run(state_, std::move(client), std::move(client_id), std::move(s)));
  }
  bool done() const { return state_->done->is_set(); }
  // Waits for the reply.
  Result<UdfRunOutcome> get(runtime::ProdRuntime& rt) {
    rt.block_on("test_wait", wait(state_));
    std::lock_guard lock(state_->mu);
    return std::move(*state_->result);
  }
  // The caller stops waiting.
  void abandon() { task_->shutdown(); }
  std::chrono::steady_clock::time_point finished_at() const { return state_->finished_at; }

 private:
  struct State {
    std::mutex mu;
    std::optional<Result<UdfRunOutcome>> result;
    std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
    std::chrono::steady_clock::time_point finished_at;
  };
  static runtime::Future<void> run(std::shared_ptr<State> s, IsolateClient client, std::string id,
                                   TestScript script) {
    std::optional<Result<UdfRunOutcome>> r;
    try {
      r.emplace(co_await client.execute_udf(make_request(std::move(script)), Payload(), std::move(id), true));
    } catch (const errors::Error& e) {
      r.emplace(e);
    }
    {
      std::lock_guard lock(s->mu);
      s->result = std::move(r);
      s->finished_at = std::chrono::steady_clock::now();
    }
    s->done->set();
  }
  static runtime::Future<void> wait(std::shared_ptr<State> s) { co_await s->done->wait(); }

  std::shared_ptr<State> state_;
  std::unique_ptr<runtime::SpawnHandle> task_;
};

// Runs one request and waits for its reply.
inline Result<UdfRunOutcome> run_request(IsolateClient& client, std::string client_id, TestScript s) {
  auto rt = prod_runtime();
  return Pending(*rt, client, std::move(client_id), std::move(s)).get(*rt);
}

// The outcome of a request that succeeded; fails the test otherwise.
inline TestOutcome outcome_of(Result<UdfRunOutcome> r) {
  if (auto* e = std::get_if<errors::Error>(&r)) {
    ADD_FAILURE() << "request failed: " << e->chain();
    return {};
  }
  return std::get<UdfRunOutcome>(r).outcome.take<TestOutcome>();
}

inline std::string error_tag(const Result<UdfRunOutcome>& r) {
  if (const auto* e = std::get_if<errors::Error>(&r)) {
    if (const auto* md = e->find<errors::ErrorMetadata>()) return md->short_msg.str();
    return "<no metadata: " + e->chain() + ">";
  }
  return "<success>";
}

// Drops the pool and waits for its worker threads to end.
inline void shut_down(std::optional<IsolateClient>& client) {
  auto handles = client->worker_handles();
  client.reset();
  prod_runtime()->block_on("join_workers", handles->join_all());
}

}  // namespace quorva::isolate::testing
