#include <gtest/gtest.h>

#include "runtime/testing.h"

namespace quorva::runtime {
namespace {
namespace testing_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

Future<int> value_after(Runtime& rt, Duration d, int v) {
  co_await rt.wait(d);
  co_return v;
}

Future<std::string> timed(Runtime& rt, Duration limit, Future<int> op) {
  try {
    co_return std::to_string(co_await with_timeout(rt, "op", limit, std::move(op)));
  } catch (const errors::Error& e) {
    co_return (e.find<TimeoutError>() ? "timeout: " : "error: ") + e.chain();
  }
}

TEST(TestRuntime, TimersFireOnlyWhenTheManualClockMoves) {
  auto rt = TestRuntime::make();
  std::vector<int> fired;
  auto task = rt->spawn("test_manual_clock", [](Runtime& rt, std::vector<int>* fired) -> Future<void> {
    auto late = rt.wait(milliseconds(30));  // the deadline is fixed here, not when awaited
    co_await rt.wait(milliseconds(20));
    fired->push_back(20);
    co_await std::move(late);
    fired->push_back(30);
  }(*rt, &fired));
  rt->run_until_idle();
  EXPECT_TRUE(fired.empty());
  rt->advance(milliseconds(19));
  EXPECT_TRUE(fired.empty());
  rt->advance(milliseconds(1));
  EXPECT_EQ(fired, (std::vector<int>{20}));
  rt->advance(milliseconds(10));
  EXPECT_EQ(fired, (std::vector<int>{20, 30}));
  EXPECT_EQ(rt->elapsed(), milliseconds(30));
  auto t0 = rt->unix_timestamp();
  rt->advance(seconds(2));
  EXPECT_EQ(rt->unix_timestamp().checked_sub(t0), seconds(2));
}

TEST(WithTimeout, OperationWinsATieAndOtherwiseTheLimitHolds) {
  auto rt = TestRuntime::make();
  struct Case {
    Duration op_takes;
    Duration limit;
    std::string result;
  } cases[] = {
      {milliseconds(5), seconds(1), "7"},
      {seconds(1), seconds(1), "7"},  // finishing exactly at the deadline counts as success
      {seconds(1) + std::chrono::nanoseconds(1), seconds(1), "timeout: 'op' timeout after 1s"},
      {seconds(5), milliseconds(250), "timeout: 'op' timeout after 250ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt->block_on(timed(*rt, c.limit, value_after(*rt, c.op_takes, 7))), c.result)
        << c.op_takes.count();
  }
  EXPECT_EQ(rt->pending_timers(), 0u);
}

TEST(WithTimeout, OperationFailuresPassThroughAndTheLimitCountsFromTheFirstRun) {
  auto rt = TestRuntime::make();
  auto failing = [](Runtime& rt) -> Future<int> {
    co_await rt.wait(milliseconds(1));
    throw errors::Error("disk full").context("writing segment");
  };
  EXPECT_EQ(rt->block_on(timed(*rt, seconds(1), failing(*rt))), "error: writing segment: disk full");

  // Made now, awaited 10 s later: the 1 s limit starts then.
  auto later = with_timeout(*rt, "op", seconds(1), value_after(*rt, milliseconds(500), 3));
  rt->advance(seconds(10));
  EXPECT_EQ(rt->block_on(std::move(later)), 3);
}

TEST(WithTimeout, CarriesResultsThatOwnMemory) {
  auto rt = TestRuntime::make();
  auto text_after = [](Runtime& rt, Duration d) -> Future<std::string> {
    co_await rt.wait(d);
    co_return std::string(100, 'x');
  };
  EXPECT_EQ(rt->block_on(with_timeout(*rt, "op", seconds(1), text_after(*rt, milliseconds(5)))),
            std::string(100, 'x'));
  EXPECT_THROW(rt->block_on(with_timeout(*rt, "op", milliseconds(1), text_after(*rt, seconds(1)))),
               errors::Error);
}

TEST(TestRuntime, SeededGeneratorIsRepeatable) {
  auto a = TestRuntime::make(42), b = TestRuntime::make(42);
  EXPECT_EQ(a->rng()->next_u64(), b->rng()->next_u64());
  EXPECT_EQ(a->new_uuid_v4(), b->new_uuid_v4());
}

TEST(TestRuntime, BlockOnAFutureThatCannotProgressFails) {
  auto rt = TestRuntime::make();
  auto never = AsyncEvent::make();
  EXPECT_THROW(rt->block_on(never->wait()), errors::Error);
}

}  // namespace testing_test
}  // namespace
}  // namespace quorva::runtime
