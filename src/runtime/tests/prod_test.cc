#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "runtime/prod.h"

namespace quorva::runtime {
namespace {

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

TEST(ProdRuntimeDeathTest, BuildingAnExecutorInsideOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runtime()->block_on("main", []() -> Future<void> {
    init_executor();
    co_return;
  }()),
               "from within an executor context");
}

}  // namespace
}  // namespace quorva::runtime
