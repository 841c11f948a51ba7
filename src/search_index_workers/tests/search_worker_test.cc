// The worker loop on the test runtime's manual clock: steps that find work run back to back, a
// wait ends on the read set's invalidation, then the wake signal, then the poll, in that order of
// preference; only live flushers see the signal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/runtime/sync.h"
#include "runtime/testing.h"
#include "search_index_workers/search_worker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {
namespace {
namespace search_worker_test {

using namespace std::chrono_literals;
using runtime::AsyncEvent;

// A wake signal: a counter raised by the test; a subscription has seen the value it was made at.
struct FakeSignal {
  std::shared_ptr<uint64_t> counter = std::make_shared<uint64_t>(0);
  std::shared_ptr<std::shared_ptr<AsyncEvent>> event =
      std::make_shared<std::shared_ptr<AsyncEvent>>(AsyncEvent::make());

  void raise() {
    ++*counter;
    std::shared_ptr<AsyncEvent> fired = *event;
    *event = AsyncEvent::make();
    fired->set();
  }
  static runtime::Future<void> changed(std::shared_ptr<uint64_t> counter,
                                       std::shared_ptr<std::shared_ptr<AsyncEvent>> event,
                                       std::shared_ptr<uint64_t> seen) {
    while (*seen == *counter) {
      std::shared_ptr<AsyncEvent> e = *event;
      co_await e->wait();
    }
    *seen = *counter;
  }
  WakeWait subscribe() const {
    auto seen = std::make_shared<uint64_t>(*counter);
    return [c = counter, e = event, seen] { return changed(c, e, seen); };
  }
};

runtime::Future<void> wait_event(std::shared_ptr<AsyncEvent> e) { co_await e->wait(); }
runtime::Future<void> fail_now() {
  throw errors::Error("subscription failed");
  co_return;
}

TEST(WorkerLoop, WaitsEndInOrderOfPreference) {
  struct Case {
    std::string name;
    bool invalidated;
    bool invalidation_fails;
    bool signalled;
    bool has_receiver;
    WakeReason want;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"both ready", true, false, true, true, WakeReason::Invalidated,
       "Flusher resuming after index subscription notification"},
      {"failed subscription", false, true, true, true, WakeReason::Invalidated,
       "Flusher resuming after index subscription notification"},
      {"signal only", false, false, true, true, WakeReason::SoftLimit,
       "Flusher resuming after an index exceeded the soft size limit"},
      {"signal without a receiver", false, false, true, false, WakeReason::Poll,
       "Flusher starting background checks"},
      {"nothing", false, false, false, true, WakeReason::Poll,
       "Flusher starting background checks"},
  };
  for (const Case& c : cases) {
    auto rt = runtime::TestRuntime::make(1);
    log::CapturedLogs logs;
    auto invalidation = AsyncEvent::make();
    FakeSignal signal;
    WakeWait wake = signal.subscribe();
    StepResult result;
    if (c.invalidation_fails) {
      result.wait_for_invalidation = [] { return fail_now(); };
    } else {
      result.wait_for_invalidation = [invalidation] { return wait_event(invalidation); };
    }
    if (c.invalidated) invalidation->set();
    if (c.signalled) signal.raise();
    const runtime::Instant before = rt->monotonic_now();
    const WakeReason got = rt->block_on(
        work_and_wait_for_changes("Flusher", rt, result, c.has_receiver ? &wake : nullptr, 20s));
    const auto waited = rt->monotonic_now() - before;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::debug, c.line)) << c.name;
    if (c.want == WakeReason::Poll) {
      EXPECT_GE(waited, 10s) << c.name;
      EXPECT_LT(waited, 30s) << c.name;
    } else {
      EXPECT_EQ(waited, 0s) << c.name;
    }
    rt->run_until_idle();
  }
}

// Steps played from a script; each records when it ran.
struct Script {
  struct Step {
    uint64_t built = 0;  // 0: an empty map
    bool fail = false;
    bool raise_signal = false;
  };
  std::vector<Step> steps;
  std::vector<runtime::Instant> times;
  FakeSignal signal;
  runtime::RuntimePtr rt;
};

runtime::Future<StepResult> play(std::shared_ptr<Script> s) {
  s->times.push_back(s->rt->monotonic_now());
  const Script::Step step = s->steps.at(s->times.size() - 1);
  if (step.raise_signal) s->signal.raise();
  if (step.fail) throw errors::Error("step failed");
  StepResult r;
  if (step.built > 0) r.built.emplace("app.search", step.built);
  co_return r;
}

TEST(WorkerLoop, StepsAgainAtOnceWhileThereIsWork) {
  struct Case {
    std::string name;
    bool live;
    // Whether the wait after the second step ends at once.
    bool at_once;
  };
  const std::vector<Case> cases = {
      // The signal raised during a step ends the live flusher's next wait at once.
      {"live flusher", true, true},
      {"backfill flusher or compactor", false, false},
  };
  for (const Case& c : cases) {
    auto rt = runtime::TestRuntime::make(2);
    auto script = std::make_shared<Script>();
    script->rt = rt;
    script->steps = {{1}, {0, false, true}, {0}, {0, true}};
    std::optional<SearchIndexWorker::Subscribe> subscribe;
    if (c.live) subscribe = [script] { return script->signal.subscribe(); };
    SearchIndexWorker worker([script] { return play(script); }, subscribe, 20s);
    sync_types::Backoff backoff(sync_types::Duration::from_millis(500),
                                sync_types::Duration::from_secs(30));
    auto rng = rt->rng();
    (void)backoff.fail(*rng);
    (void)backoff.fail(*rng);
    std::string error;
    try {
      rt->block_on(worker.work_loop("Flusher", rt, backoff));
    } catch (const errors::Error& e) {
      error = e.display();
    }
    EXPECT_EQ(error, "step failed") << c.name;
    EXPECT_EQ(backoff.failures(), 0u) << c.name;
    ASSERT_EQ(script->times.size(), 4u) << c.name;
    EXPECT_EQ(script->times[1], script->times[0]) << c.name;
    const auto second_wait = script->times[2] - script->times[1];
    if (c.at_once) {
      EXPECT_EQ(second_wait, 0s) << c.name;
    } else {
      EXPECT_GE(second_wait, 10s) << c.name;
      EXPECT_LT(second_wait, 30s) << c.name;
    }
    const auto third_wait = script->times[3] - script->times[2];
    EXPECT_GE(third_wait, 10s) << c.name;
    EXPECT_LT(third_wait, 30s) << c.name;
    rt->run_until_idle();
  }
}

}  // namespace search_worker_test
}  // namespace
}  // namespace quorva::search_index_workers
