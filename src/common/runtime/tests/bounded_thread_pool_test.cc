#include "common/runtime/bounded_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "common/runtime/blocking_work.h"
#include "runtime/prod.h"

namespace quorva::runtime {
namespace {
namespace bounded_thread_pool_test {

using namespace std::chrono_literals;

// The production runtime, with a grip on every thread it starts so that tests can count the
// pool's threads and stop one of them.
class WatchingRuntime final : public Runtime {
 public:
  explicit WatchingRuntime(RuntimePtr inner) : inner_(std::move(inner)) {}

  asio::any_io_executor executor() override { return inner_->executor(); }
  std::unique_ptr<SpawnHandle> spawn(TaskName name, Future<void> future) override {
    return inner_->spawn(name, std::move(future));
  }
  using Runtime::spawn;
  std::unique_ptr<SpawnHandle> spawn_thread(std::string name, std::function<Future<void>()> make) override {
    EXPECT_EQ(name, "bounded_thread_pool");
    auto box = std::make_shared<Box>();
    box->handle = inner_->spawn_thread(std::move(name), std::move(make));
    std::lock_guard lock(mu_);
    threads_.push_back(box);
    return std::make_unique<Shared>(box);
  }
  using Runtime::spawn_thread;
  Future<void> wait(Duration d) override { return inner_->wait(d); }
  SystemTime system_time() override { return inner_->system_time(); }
  Instant monotonic_now() override { return inner_->monotonic_now(); }
  std::unique_ptr<Rng> rng() override { return inner_->rng(); }
  Future<void> settle() override { return inner_->settle(); }

  size_t threads_started() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  // Stops the future of the i-th thread started, as its owner's `shutdown` would.
  void stop_thread(size_t i) {
    auto box = thread(i);
    std::lock_guard lock(box->mu);
    if (box->handle) box->handle->shutdown();
  }
  bool thread_finished(size_t i) {
    auto box = thread(i);
    std::lock_guard lock(box->mu);
    return !box->handle || box->handle->is_finished();
  }

 private:
  struct Box {
    std::mutex mu;
    std::unique_ptr<SpawnHandle> handle;
  };
  // The handle given to the pool: shares the real one with the test.
  class Shared final : public SpawnHandle {
   public:
    explicit Shared(std::shared_ptr<Box> box) : box_(std::move(box)) {}
    ~Shared() override {
      std::lock_guard lock(box_->mu);
      if (!detached_) box_->handle.reset();  // asks the thread to stop
    }
    void shutdown() override {
      std::lock_guard lock(box_->mu);
      if (box_->handle) box_->handle->shutdown();
    }
    Future<void> join() override { co_return; }
    bool is_finished() const override {
      std::lock_guard lock(box_->mu);
      return !box_->handle || box_->handle->is_finished();
    }
    void detach() override {
      detached_ = true;
      std::lock_guard lock(box_->mu);
      if (box_->handle) box_->handle->detach();
      box_->handle.reset();
    }

   private:
    std::shared_ptr<Box> box_;
    bool detached_ = false;
  };
  std::shared_ptr<Box> thread(size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

  RuntimePtr inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Box>> threads_;
};

std::shared_ptr<Executor>& executor() {
  static auto exec = init_executor();
  return exec;
}

// Work blocks on a gate until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Outcomes of calls made from tasks: "value" or "error: <chain>", by call name.
class Calls {
 public:
  void set(const std::string& name, std::string outcome) {
    std::lock_guard lock(mu_);
    outcomes_[name] = std::move(outcome);
  }
  std::string get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(name);
    return it == outcomes_.end() ? "<pending>" : it->second;
  }
  bool done(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (get(n) == "<pending>") return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> outcomes_;
};

std::string describe_current() {
  try {
    throw;
  } catch (...) {
    return "error: " + errors::current_exception_as_error().chain();
  }
}

struct PoolTest : ::testing::Test {
  std::shared_ptr<ProdRuntime> prod = ProdRuntime::make(executor());
  std::shared_ptr<WatchingRuntime> rt = std::make_shared<WatchingRuntime>(prod);
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::vector<std::unique_ptr<SpawnHandle>> tasks;

  // Calls `pool.execute(f)` from a task of its own.
  void call(BoundedThreadPool& pool, const std::string& name, std::function<int()> f) {
    auto fut = pool.execute(std::move(f));
    tasks.push_back(rt->spawn("test", [calls = calls, name, fut = std::make_shared<Future<int>>(std::move(fut))]() -> Future<void> {
      try {
        int v = co_await std::move(*fut);
        calls->set(name, std::to_string(v));
      } catch (...) {
        calls->set(name, describe_current());
      }
    }));
  }
};

TEST_F(PoolTest, OneWorkerRunsRequestsInTurn) {
  BoundedThreadPool pool(rt, 10, 1, "general", 1h, 1h);
  ASSERT_TRUE(eventually([&] { return rt->threads_started() == 1; }));  // before any request
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  auto job = [&](int v) {
    return [&, v] {
      int now = ++running;
      max_running = std::max(max_running.load(), now);
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      gate.wait();
      --running;
      return v;
    };
  };
  call(pool, "a", job(1));
  ASSERT_TRUE(eventually([&] { return running == 1; }));
  call(pool, "b", job(2));
  call(pool, "c", job(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 1);  // the others wait in the queue
  gate.open();
  ASSERT_TRUE(eventually([&] { return calls->done({"a", "b", "c"}); }));
  EXPECT_EQ(calls->get("a"), "1");
  EXPECT_EQ(calls->get("b"), "2");
  EXPECT_EQ(calls->get("c"), "3");
  EXPECT_EQ(max_running, 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(rt->threads_started(), 1u);
}

TEST_F(PoolTest, StartsThreadsOneAtATimeUpToTheLimit) {
  BoundedThreadPool pool(rt, 100, 3, "general", 1h, 1h);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  auto job = [&] {
    int now = ++running;
    max_running = std::max(max_running.load(), now);
    gate.wait();
    --running;
    return 7;
  };
  ASSERT_TRUE(eventually([&] { return rt->threads_started() == 1; }));
  call(pool, "0", job);
  // One idle worker is kept ahead of demand while the limit allows.
  ASSERT_TRUE(eventually([&] { return running == 1 && rt->threads_started() == 2; }));
  std::vector<std::string> names = {"0"};
  for (int i = 1; i < 10; ++i) {
    names.push_back(std::to_string(i));
    call(pool, names.back(), job);
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 3);
  EXPECT_EQ(rt->threads_started(), 3u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return calls->done(names); }));
  for (const auto& n : names) EXPECT_EQ(calls->get(n), "7") << n;
  EXPECT_EQ(max_running, 3);
  EXPECT_EQ(rt->threads_started(), 3u);
}

struct Custom final : errors::ErrorObjectBase<Custom> {
  std::string display() const override { return "custom failure"; }
};

Future<int> sleep_then(Runtime& rt, int v) {
  co_await rt.wait(5ms);
  co_return v;
}

TEST_F(PoolTest, ResultsAndFailuresReachTheCaller) {
  BoundedThreadPool pool(rt, 10, 2, "general", 1h, 1h);
  std::thread::id caller = std::this_thread::get_id();
  std::string out;
  auto body = [](BoundedThreadPool& pool, WatchingRuntime& rt, std::thread::id caller, std::string& out) -> Future<void> {
    out += std::to_string(co_await pool.execute([] { return 41; })) + ";";
    // Work that awaits runs to its end on the worker thread.
    out += std::to_string(co_await pool.execute_async([&rt, caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return sleep_then(rt, 42);
    })) + ";";
    bool ran = false;
    co_await pool.execute([&ran] { ran = true; });
    out += ran ? "void;" : "no;";
    try {
      co_await pool.execute([]() -> int { throw errors::Error(Custom()).context("while working"); });
    } catch (const errors::Error& e) {
      // The work's own failure arrives unchanged.
      out += e.chain() + (e.find<Custom>() ? " (typed)" : "") + ";";
    }
    try {
      co_await pool.execute([]() -> int { throw std::runtime_error("plain"); });
    } catch (const std::runtime_error& e) {
      out += std::string(e.what()) + ";";
    }
    out += std::to_string(co_await pool.execute([] { return 43; }));
  };
  prod->block_on("main", with_timeout(*rt, "test", 20s, body(pool, *rt, caller, out)));
  EXPECT_EQ(out, "41;42;void;while working: custom failure (typed);plain;43");
  // A throwing job does not cost its worker thread.
  EXPECT_LE(rt->threads_started(), 2u);
}

// What a piece of work captured is released before its caller has the result (a last reference
// to a segment must not be dropped on the worker thread while the caller, or the program, goes
// on), whether the work returned, threw or was synchronous or not.
TEST_F(PoolTest, WorkIsReleasedBeforeTheCallerIsAnswered) {
  BoundedThreadPool pool(rt, 10, 2, "general", 1h, 1h);
  // Its destructor takes a while, as closing a store does.
  struct SlowToRelease {
    std::atomic<bool>& released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(30ms);
      released = true;
    }
  };
  auto body = [](BoundedThreadPool& pool, WatchingRuntime& rt) -> Future<std::string> {
    std::string out;
    for (int kind = 0; kind < 3; ++kind) {
      std::atomic<bool> released{false};
      auto held = std::make_shared<SlowToRelease>(released);
      // Each future is named before it is awaited (g++ 12 mishandles temporaries in co_await).
      try {
        if (kind == 0) {
          auto work = pool.execute([held = std::move(held)] { return 1; });
          (void)co_await std::move(work);
        } else if (kind == 1) {
          auto work = pool.execute([held = std::move(held)]() -> int { throw std::runtime_error("x"); });
          (void)co_await std::move(work);
        } else {
          auto work = pool.execute_async([&rt, held = std::move(held)] { return sleep_then(rt, 2); });
          (void)co_await std::move(work);
        }
      } catch (const std::runtime_error&) {
      }
      out += released ? "released;" : "held;";
    }
    co_return out;
  };
  EXPECT_EQ(prod->block_on("main", with_timeout(*rt, "test", 20s, body(pool, *rt))),
            "released;released;released;");
}

// Work whose caller is gone still runs to its end; shutting an executor down waits for it (the
// program may end right after), and a pool thread running work never waits for itself.
TEST(PoolShutdown, ExecutorShutdownWaitsForRunningWork) {
  auto exec = init_executor();
  auto rt = ProdRuntime::make(exec);
  std::atomic<bool> started{false}, finished{false}, waited_on_itself{true};
  {
    BoundedThreadPool pool(rt, 10, 1, "general", 1h, 1h);
    auto caller = rt->spawn("caller", [&pool, &started, &finished, &waited_on_itself]() -> Future<void> {
      auto work = pool.execute([&] {
        started = true;
        waited_on_itself = wait_for_blocking_work(10s);
        std::this_thread::sleep_for(300ms);
        finished = true;
      });
      co_await std::move(work);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_EQ(blocking_work_running(), 1u);
    EXPECT_FALSE(wait_for_blocking_work(10ms));
    caller.reset();  // the caller goes away; the work goes on
  }
  EXPECT_FALSE(finished);
  exec->shutdown();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(waited_on_itself);
  EXPECT_TRUE(wait_for_blocking_work(1s));
}

TEST_F(PoolTest, FullQueueRefusesAtOnceAndStaleWorkExpires) {
  // Expirations long enough for the first job to reach the worker thread on a loaded machine.
  BoundedThreadPool pool(rt, 2, 1, "text_writer", 250ms, 250ms);
  Gate gate;
  std::atomic<bool> busy{false};
  call(pool, "busy", [&] {
    busy = true;
    gate.wait();
    return 1;
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::atomic<int> stale_runs{0};
  call(pool, "q1", [&] { return ++stale_runs; });
  call(pool, "q2", [&] { return ++stale_runs; });
  std::this_thread::sleep_for(100ms);  // both are queued by now
  call(pool, "refused", [] { return 3; });
  ASSERT_TRUE(eventually([&] { return calls->done({"refused"}); }));
  EXPECT_EQ(calls->get("refused"), "error: Queue full");
  std::this_thread::sleep_for(600ms);  // well past the queued requests' deadlines
  gate.open();
  ASSERT_TRUE(eventually([&] { return calls->done({"busy", "q1", "q2"}); }));
  EXPECT_EQ(calls->get("busy"), "1");
  EXPECT_EQ(calls->get("q1"), "error: Item expired in queue");
  EXPECT_EQ(calls->get("q2"), "error: Item expired in queue");
  EXPECT_EQ(stale_runs, 0);
}

Future<int> never(Runtime& rt, std::atomic<bool>& started) {
  started = true;
  co_await rt.wait(1h);
  co_return 0;
}

// A worker thread that ends while its pool lives must not strand the callers queued behind it.
TEST_F(PoolTest, DeadWorkerIsReplacedAndQueuedWorkStillRuns) {
  log::CapturedLogs logs;
  BoundedThreadPool pool(rt, 10, 1, "vector_writer", 1h, 1h);
  std::atomic<bool> started{false};
  auto fut = pool.execute_async([rt = rt, &started] { return never(*rt, started); });
  tasks.push_back(rt->spawn("test", [calls = calls, fut = std::make_shared<Future<int>>(std::move(fut))]() -> Future<void> {
    try {
      calls->set("stuck", std::to_string(co_await std::move(*fut)));
    } catch (...) {
      calls->set("stuck", describe_current());
    }
  }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  call(pool, "queued", [] { return 5; });
  rt->stop_thread(0);  // the busy worker's thread ends
  ASSERT_TRUE(eventually([&] { return calls->done({"stuck", "queued"}); }));
  EXPECT_NE(calls->get("stuck").find("error: "), std::string::npos);  // the lost work fails
  EXPECT_EQ(calls->get("queued"), "5");
  EXPECT_EQ(rt->threads_started(), 2u);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Worker thread of the vector_writer pool ended; starting a new one."));

  // An idle worker that ends is replaced when work is handed to it.
  rt->stop_thread(1);
  ASSERT_TRUE(eventually([&] { return rt->thread_finished(1); }));
  call(pool, "later", [] { return 6; });
  ASSERT_TRUE(eventually([&] { return calls->done({"later"}); }));
  EXPECT_EQ(calls->get("later"), "6");
  EXPECT_EQ(rt->threads_started(), 3u);
}

TEST_F(PoolTest, DroppingThePoolAnswersQueuedCallers) {
  Gate gate;
  std::atomic<bool> busy{false};
  std::atomic<int> queued_runs{0};
  {
    BoundedThreadPool pool(rt, 10, 1, "general", 1h, 1h);
    BoundedThreadPool copy = pool;
    call(copy, "running", [&] {
      busy = true;
      gate.wait();
      return 1;
    });
    ASSERT_TRUE(eventually([&] { return busy.load(); }));
    call(pool, "q1", [&] { return ++queued_runs; });
    call(copy, "q2", [&] { return ++queued_runs; });
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return calls->done({"q1", "q2"}); }));
  EXPECT_EQ(calls->get("q1"), "error: channel closed");
  EXPECT_EQ(calls->get("q2"), "error: channel closed");
  // Synchronous work in progress runs to its end and is still answered.
  gate.open();
  ASSERT_TRUE(eventually([&] { return calls->done({"running"}); }));
  EXPECT_EQ(calls->get("running"), "1");
  EXPECT_EQ(queued_runs, 0);
}

}  // namespace bounded_thread_pool_test
}  // namespace
}  // namespace quorva::runtime
