#include "common/runtime/propagate_tracing_blocking.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "runtime/prod.h"

namespace quorva::runtime {
namespace {
namespace propagate_tracing_blocking_test {

// The production executor (one per process), whose tasks the pool's threads wake from outside.
ProdRuntime& rt() {
  static std::shared_ptr<ProdRuntime> r = ProdRuntime::make(init_executor());
  return *r;
}

TEST(PropagateTracingBlocking, RunsOffTheTaskThreadInsideTheCallersSpan) {
  rt().block_on("main", []() -> Future<void> {
    const log::SpanRef span = log::make_span("segment_fetch");
    log::SpanGuard guard(span);
    const std::thread::id caller = std::this_thread::get_id();
    const std::pair<std::thread::id, log::SpanRef> got = co_await propagate_tracing_blocking([] {
      return std::pair{std::this_thread::get_id(), log::current_span()};
    });
    EXPECT_NE(got.first, caller);
    EXPECT_EQ(got.second, span);
  }());
}

TEST(PropagateTracingBlocking, ValuesAndFailuresComeBack) {
  rt().block_on("main", []() -> Future<void> {
    const std::string done =
        co_await propagate_tracing_blocking([] { return std::string("done"); });
    EXPECT_EQ(done, "done");
    int side = 0;
    co_await propagate_tracing_blocking([&side] { side = 7; });
    EXPECT_EQ(side, 7);
    bool thrown = false;
    try {
      co_await propagate_tracing_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(thrown);
  }());
}

}  // namespace propagate_tracing_blocking_test
}  // namespace
}  // namespace quorva::runtime
