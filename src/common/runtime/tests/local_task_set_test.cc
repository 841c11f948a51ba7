// Members of a local task set: coroutines of the owning task, joined in the order they finish,
// failures kept as outcomes, all of them run on the owner's strand, and stopped when the set is
// dropped.
#include "common/runtime/local_task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/runtime/tests/timed_futures.h"
#include "runtime/prod.h"
#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace local_task_set_test {

using std::chrono::milliseconds;
using testing::fail_after;
using testing::ticker;
using testing::value_after;

Future<int> at_once(int v) { co_return v; }

TEST(LocalTaskSet, OutcomesComeInCompletionOrderWithFailures) {
  auto rt = TestRuntime::make();
  auto got = rt->block_on([](TestRuntime& rt) -> Future<std::vector<std::string>> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    LocalTaskSet<int> set(ex);
    std::vector<std::string> out;
    EXPECT_FALSE((co_await set.join_next()).has_value());  // empty: none at once
    set.spawn(value_after(rt, milliseconds(20), 1));
    set.spawn(fail_after(rt, milliseconds(30), errors::Error("disk on fire")));
    set.spawn(value_after(rt, milliseconds(10), 3));
    // A member that finishes without waiting has finished when `spawn` returns.
    set.spawn(at_once(0));
    EXPECT_EQ(set.size(), 4u);
    EXPECT_TRUE(set.finished_event()->is_set());
    while (auto o = co_await set.join_next()) {
      if (o->ok()) {
        out.push_back(std::to_string(o->value()));
        continue;
      }
      try {
        std::rethrow_exception(o->error());
      } catch (const errors::Error& e) {
        out.push_back(e.chain());
      }
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.finished_event()->is_set());
    co_return out;
  }(*rt));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "3", "1", "disk on fire"}));
}

TEST(LocalTaskSet, DroppingTheSetStopsItsMembers) {
  auto rt = TestRuntime::make();
  int ticks = 0;
  rt->block_on([](TestRuntime& rt, int* ticks) -> Future<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    {
      LocalTaskSet<int> set(ex);
      set.spawn(ticker(rt, ticks));
      co_await rt.wait(milliseconds(35));
    }
    EXPECT_EQ(*ticks, 3);
  }(*rt, &ticks));
  rt->advance(milliseconds(100));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(rt->pending_timers(), 0u);
}

// On a runtime of several worker threads, members never run at the same time as each other or
// as their owner.
TEST(LocalTaskSet, MembersShareTheOwnersStrand) {
  auto rt = ProdRuntime::make(init_executor());
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  const auto section = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(milliseconds(5));
    --running;
  };
  struct Member {
    static Future<int> run(Runtime& rt, const std::function<void()>* section) {
      for (int i = 0; i < 3; ++i) {
        (*section)();
        co_await rt.wait(milliseconds(1));
      }
      co_return 0;
    }
  };
  const std::function<void()> f = section;
  rt->block_on("test_local_task_set",
               [](Runtime& rt, const std::function<void()>* f) -> Future<void> {
                 const asio::any_io_executor ex = co_await asio::this_coro::executor;
                 LocalTaskSet<int> set(ex);
                 for (int i = 0; i < 4; ++i) set.spawn(Member::run(rt, f));
                 while (!set.empty()) {
                   (*f)();
                   (void)co_await set.join_next();
                 }
               }(*rt, &f));
  EXPECT_EQ(most.load(), 1);
}

}  // namespace local_task_set_test
}  // namespace
}  // namespace quorva::runtime
