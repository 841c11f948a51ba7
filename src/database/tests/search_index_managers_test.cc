#include "database/search_index_managers.h"

#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/tests/snapshot_test_util.h"
#include "errors/testing.h"

namespace quorva::database {
namespace {
namespace search_index_managers_test {

using namespace testing;  // NOLINT
using common::types::IndexId;

IndexId id(uint8_t n) { return IndexId(internal_id(2, n)); }

// Each row: the sizes of one update (index id, bytes) with limit 100, and whether it wakes.
TEST(SearchFlusherWakeSignals, WakesWhenAnIndexNewlyCrossesTheLimit) {
  struct Step {
    IndexSizes sizes;
    bool wakes;
  };
  const std::vector<Step> steps = {
      {{{id(1), 100}}, false},               // at the limit is not over
      {{{id(1), 101}}, true},                // one byte more
      {{{id(1), 500}}, false},               // still over: no new wake
      {{{id(1), 500}, {id(2), 101}}, true},  // a second index newly over
      {{{id(2), 101}}, false},               // only a removal
      {{{id(2), 101}, {id(1), 200}}, true},  // 1 over again
      {{}, false},                           // everything leaves
  };
  auto signals = SearchFlusherWakeSignals::make();
  uint64_t expected = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    signals->update_index_sizes(true, steps[i].sizes, 100);
    if (steps[i].wakes) ++expected;
    EXPECT_EQ(signals->text().wake_counter(), expected) << "step " << i;
  }
  EXPECT_EQ(signals->vector().wake_counter(), 0u);  // independent of the text signal
}

TEST(SearchFlusherWakeSignals, ReceiversSeeOnlyLaterWakes) {
  auto rt = runtime::TestRuntime::make();
  auto signals = SearchFlusherWakeSignals::make();
  const IndexSizes over = {{id(1), 11}};
  signals->update_index_sizes(false, over, 10);  // before anyone subscribed

  auto receiver = signals->subscribe(false);
  bool woke = false;
  auto waiter = [](SearchFlusherSignal::Receiver& r, bool& out) -> runtime::Future<void> {
    co_await r.changed();
    out = true;
  };
  auto handle = rt->spawn("flusher", waiter(receiver, woke));
  rt->run_until_idle();
  EXPECT_FALSE(woke);
  signals->update_index_sizes(true, over, 10);  // the other kind
  rt->run_until_idle();
  EXPECT_FALSE(woke);
  signals->update_index_sizes(false, {}, 10);
  signals->update_index_sizes(false, over, 10);
  rt->run_until_idle();
  EXPECT_TRUE(woke);

  // A wake with nobody waiting ends the next wait at once.
  signals->update_index_sizes(false, {}, 10);
  signals->update_index_sizes(false, over, 10);
  rt->block_on(receiver.changed());
}

}  // namespace search_index_managers_test
}  // namespace
}  // namespace quorva::database
