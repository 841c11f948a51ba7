#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/runtime/bounded_thread_pool.h"
#include "runtime/prod.h"

namespace quorva::runtime {
namespace {
namespace prod_test {

using std::chrono::milliseconds;

std::shared_ptr<ProdRuntime> runtime() {
  static auto rt = ProdRuntime::make(init_executor());
  return rt;
}

std::string join_text(SpawnHandle& h) {
  return runtime()->block_on("test_join", [](SpawnHandle& h) -> Future<std::string> {
    try {
      co_await h.join();
    } catch (const errors::Error& e) {
      co_return e.chain();
    }
    co_return "ok";
  }(h));
}

TEST(ProdRuntime, BlockOnRunsTheMainFutureWithTasksAndTimers) {
  auto rt = runtime();
  int v = rt->block_on("main", [](Runtime& rt) -> Future<int> {
    auto start = rt.monotonic_now();
    auto h = rt.spawn("test_prod_child", [](Runtime& rt) -> Future<void> { co_await rt.wait(milliseconds(5)); }(rt));
    co_await h->join();
    EXPECT_GE(rt.monotonic_now() - start, milliseconds(5));
    co_return 42;
  }(*rt));
  EXPECT_EQ(v, 42);
  EXPECT_GE(rt->task_monitor("main").cumulative().instrumented_count, 1u);
}

TEST(ProdRuntime, DedicatedThreadCarriesItsNameAndRunsToTheEnd) {
  auto rt = runtime();
  auto name = std::make_shared<std::string>();
  auto h = rt->spawn_thread("isolate", [rt, name]() -> Future<void> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    *name = buf;
    co_await rt->wait(milliseconds(2));  // timers work on the thread
    int child = 0;
    co_await rt->spawn("test_thread_child", [](int* c) -> Future<void> {
      ++*c;
      co_return;
    }(&child))->join();
    EXPECT_EQ(child, 1);
  });
  EXPECT_EQ(join_text(*h), "ok");
  EXPECT_EQ(join_text(*h), "ok");
  EXPECT_EQ(*name, "isolate");
}

TEST(ProdRuntime, ShuttingDownADedicatedThreadCancelsItsFuture) {
  auto rt = runtime();
  auto h = rt->spawn_thread("bounded_thread_pool", [rt]() -> Future<void> { co_await rt->wait(std::chrono::hours(1)); });
  h->shutdown();
  EXPECT_EQ(join_text(*h), "Future canceled");
  EXPECT_EQ(join_text(*h), "ok");

  // Shutdown after the future finished changes nothing.
  auto quick = rt->spawn_thread("upload_new_segment", []() -> Future<void> { co_return; });
  while (!quick->is_finished()) std::this_thread::sleep_for(milliseconds(1));
  quick->shutdown();
  EXPECT_EQ(join_text(*quick), "ok");
}

TEST(ProdRuntime, DroppingAThreadHandleStopsItDetachingLetsItFinish) {
  auto rt = runtime();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto detached = std::make_shared<std::atomic<bool>>(false);
  auto body = [rt](std::shared_ptr<std::atomic<bool>> flag) {
    return [rt, flag]() -> Future<void> {
      co_await rt->wait(milliseconds(30));
      *flag = true;
    };
  };
  rt->spawn_thread("search_cache_cleaner", body(dropped));
  detach(rt->spawn_thread("search_cache_cleaner", body(detached)));
  for (int i = 0; i < 500 && !*detached; ++i) std::this_thread::sleep_for(milliseconds(2));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(*detached);
  EXPECT_FALSE(*dropped);
}

TEST(ProdRuntime, LastReferenceDroppedOnAWorkerFreesTheExecutorAfterItsWorkersReturn) {
  // A task holds the only reference to its runtime when it ends: the executor is destroyed from
  // one of its own workers. Under the sanitizers a join of that worker by itself, or an
  // io_context freed beneath it, fails the test.
  for (int round = 0; round < 20; ++round) {
    auto rt = ProdRuntime::make(init_executor());
    std::atomic<bool> ran{false};
    auto* raw = rt.get();
    auto task = [](std::shared_ptr<ProdRuntime> self, std::atomic<bool>* ran) -> Future<void> {
      co_await self->wait(milliseconds(1));
      ran->store(true);
    };
    auto handle = raw->spawn("test_prod_last_ref", task(std::move(rt), &ran));
    handle->detach();
    handle.reset();
    while (!ran.load()) std::this_thread::sleep_for(milliseconds(1));
  }
  // The freeing threads end on their own; give them a moment before the next test's executor.
  std::this_thread::sleep_for(milliseconds(50));
}

TEST(ProdRuntime, Sigusr1IsAbsorbed) {
  runtime();
  ASSERT_EQ(raise(SIGUSR1), 0);
  std::this_thread::sleep_for(milliseconds(10));
  SUCCEED();  // still running
}

TEST(ProdRuntime, UuidsAreVersion4) {
  auto rt = runtime();
  // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx
  auto is_v4 = [](const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (t[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(t[i]) == std::string_view::npos) return false;
    }
    return t[14] == '4' && std::string_view("89ab").find(t[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto text = format_uuid(rt->new_uuid_v4());
    EXPECT_TRUE(is_v4(text)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Small draws come from a per-thread block of generator output: no byte may be handed out twice,
// on one thread, across threads, or by a forked child after its parent.
TEST(ProdRuntime, GeneratorNeverRepeatsItsBytes) {
  auto rt = runtime();
  auto draw = [&rt] {
    std::array<uint8_t, 16> b{};
    rt->rng()->fill_bytes(b);
    return b;
  };
  std::set<std::array<uint8_t, 16>> seen;
  // More than one block's worth on this thread, in sizes that do not divide it.
  for (int i = 0; i < 600; ++i) {
    EXPECT_TRUE(seen.insert(draw()).second);
    (void)rt->rng()->next_u32();
  }
  std::vector<std::array<uint8_t, 16>> other(300);
  std::thread([&] {
    for (auto& b : other) b = draw();
  }).join();
  for (const auto& b : other) EXPECT_TRUE(seen.insert(b).second);
  // A large draw bypasses the block and still differs.
  std::vector<uint8_t> big(8192), big2(8192);
  rt->rng()->fill_bytes(big);
  rt->rng()->fill_bytes(big2);
  EXPECT_NE(big, big2);

  // The parent's block is partly used; a child that inherited it must not hand out the rest.
  (void)draw();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<uint8_t, 16> b = draw();
    _exit(write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::array<uint8_t, 16> child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child, draw());
}

// Where work runs on an executor of several workers, each with its own queue: a task stays on the
// worker that started it, work spawned from elsewhere spreads over the workers, and a result made
// on another thread comes back to the awaiting task's own thread.
TEST(ProdRuntimeWorkers, TasksStayOnTheirWorkerAndResultsComeBackToTheAwaiter) {
  auto rt = runtime();
  if (rt->executor_handle()->worker_count() < 2) GTEST_SKIP() << "needs two workers";
  BoundedThreadPool pool(rt, 16, 2, "test_blocking_pool");
  struct Seen {
    std::thread::id before, after_timer, after_child, after_blocking, after_foreign, child, blocking, foreign;
    int foreign_value = 0;
  };
  Seen seen = rt->block_on("main", [](std::shared_ptr<ProdRuntime> rt, BoundedThreadPool& pool) -> Future<Seen> {
    Seen s;
    s.before = std::this_thread::get_id();
    co_await rt->wait(milliseconds(2));
    s.after_timer = std::this_thread::get_id();
    // A task spawned here runs on this worker.
    auto child = rt->spawn("test_local_child", [](std::thread::id* at) -> Future<void> {
      *at = std::this_thread::get_id();
      co_return;
    }(&s.child));
    co_await child->join();
    s.after_child = std::this_thread::get_id();
    // Blocking work runs on a pool thread; its result resumes this task here.
    s.blocking = co_await pool.execute([] { return std::this_thread::get_id(); });
    s.after_blocking = std::this_thread::get_id();
    // A task spawned from a plain thread runs on some worker and hands its value back here.
    auto [tx, rx] = oneshot<std::pair<std::thread::id, int>>();
    std::thread([rt, tx = std::move(tx)]() mutable {
      rt->spawn_background("test_foreign_spawn", [](OneShotSender<std::pair<std::thread::id, int>> tx) -> Future<void> {
        tx.send({std::this_thread::get_id(), 7});
        co_return;
      }(std::move(tx)));
    }).join();
    auto got = co_await rx.recv();
    if (got) {
      s.foreign = got->first;
      s.foreign_value = got->second;
    }
    s.after_foreign = std::this_thread::get_id();
    co_return s;
  }(rt, pool));
  EXPECT_NE(seen.before, std::this_thread::get_id()) << "block_on runs its future on a worker";
  EXPECT_EQ(seen.after_timer, seen.before);
  EXPECT_EQ(seen.child, seen.before);
  EXPECT_EQ(seen.after_child, seen.before);
  EXPECT_NE(seen.blocking, seen.before);
  EXPECT_EQ(seen.after_blocking, seen.before);
  EXPECT_EQ(seen.foreign_value, 7);
  EXPECT_EQ(seen.after_foreign, seen.before);

  // Tasks spawned from outside the executor spread over its workers.
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::unique_ptr<SpawnHandle>> handles;
  for (int i = 0; i < 16; ++i) {
    handles.push_back(rt->spawn("test_spread", [](std::mutex* mu, std::set<std::thread::id>* threads) -> Future<void> {
      std::lock_guard lock(*mu);
      threads->insert(std::this_thread::get_id());
      co_return;
    }(&mu, &threads)));
  }
  for (auto& h : handles) EXPECT_EQ(join_text(*h), "ok");
  EXPECT_GE(threads.size(), 2u);
}

// A strand over one worker takes work posted from every worker in the order each poster posted
// it, one piece at a time.
TEST(ProdRuntimeWorkers, AStrandKeepsItsOrderAcrossThreads) {
  auto rt = runtime();
  if (rt->executor_handle()->worker_count() < 2) GTEST_SKIP() << "needs two workers";
  constexpr int kPosters = 8, kEach = 2000;
  auto strand = asio::make_strand(rt->executor_handle()->context(0).get_executor());
  struct Log {
    std::array<int, kPosters> last{};
    int received = 0;
    bool inside = false;
    bool overlapped = false;
    bool out_of_order = false;
    std::set<std::thread::id> posted_from;
    std::mutex posted_mu;
  };
  auto log = std::make_shared<Log>();
  log->last.fill(-1);
  std::vector<std::unique_ptr<SpawnHandle>> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.push_back(rt->spawn("test_strand_poster", [](decltype(strand) strand, std::shared_ptr<Log> log, int p) -> Future<void> {
      {
        std::lock_guard lock(log->posted_mu);
        log->posted_from.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kEach; ++i) {
        asio::post(strand, [log, p, i] {
          if (log->inside) log->overlapped = true;
          log->inside = true;
          if (log->last[p] != i - 1) log->out_of_order = true;
          log->last[p] = i;
          ++log->received;
          log->inside = false;
        });
        if (i % 100 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(strand, log, p)));
  }
  for (auto& h : posters) EXPECT_EQ(join_text(*h), "ok");
  std::atomic<bool> drained{false};
  asio::post(strand, [&drained] { drained = true; });
  while (!drained) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_GE(log->posted_from.size(), 2u);
  EXPECT_EQ(log->received, kPosters * kEach);
  EXPECT_FALSE(log->overlapped);
  EXPECT_FALSE(log->out_of_order);
}

TEST(ProdRuntimeDeathTest, BuildingAnExecutorInsideOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runtime()->block_on("main", []() -> Future<void> {
    init_executor();
    co_return;
  }()),
               "from within an executor context");
}

}  // namespace prod_test
}  // namespace
}  // namespace quorva::runtime
