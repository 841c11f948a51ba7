// The live flushers' wake signal as the workers receive it, on the test runtime's manual clock with
// a database on SQLite: a commit that finds a text index's memory index over the soft limit (this
// test's ctest entry lowers SEARCH_INDEX_SIZE_SOFT_LIMIT) wakes the text live flusher at once,
// long before its poll; the vector live flusher sleeps on, and commits while the index stays over
// the limit wake nobody again.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "search_index_workers/flusher.h"
#include "search_index_workers/tests/manual_clock_fixture.h"

namespace quorva::search_index_workers {
namespace {
namespace live_flush_wake_test {

using namespace std::chrono_literals;
using namespace testing;

const std::string kTable = "messages";

// A worker whose steps find no work and record when they ran.
struct Recorder {
  std::vector<runtime::Instant> times;
};
runtime::Future<StepResult> record(std::shared_ptr<Recorder> r, runtime::RuntimePtr rt) {
  r->times.push_back(rt->monotonic_now());
  co_return StepResult{};
}
runtime::Future<void> work(std::shared_ptr<SearchIndexWorker> worker, std::string name,
                           runtime::RuntimePtr rt, std::shared_ptr<sync_types::Backoff> backoff) {
  co_await worker->work_loop(name, rt, *backoff);
}

class LiveFlushWakeTest : public ManualClockWorkersTest {
 protected:
  void TearDown() override {
    for (auto& h : handles_) h->shutdown();
    handles_.clear();
    ManualClockWorkersTest::TearDown();
  }

  void insert(int n) {
    insert_body(kTable, "quorva message number " + std::to_string(n));
    rt_->run_until_idle();
  }
  uint64_t memory_size() {
    uint64_t total = 0;
    for (const auto& [id, bytes] :
         db_->latest_snapshot().text_indexes.flushable_in_memory_index_sizes()) {
      total += bytes;
    }
    return total;
  }

  // A live flusher of `kind` subscribed as the server's start-up subscribes it, polling hourly.
  std::shared_ptr<Recorder> start_live_flusher(SearchType kind, runtime::TaskName task,
                                               std::string name) {
    auto r = std::make_shared<Recorder>();
    runtime::RuntimePtr rt = rt_;
    auto worker = std::make_shared<SearchIndexWorker>(
        [r, rt] { return record(r, rt); }, live_flush_wake(*db_, kind), std::chrono::hours(1));
    auto backoff = std::make_shared<sync_types::Backoff>(sync_types::Duration::from_millis(500),
                                                         sync_types::Duration::from_secs(30));
    handles_.push_back(rt_->spawn(task, work(worker, std::move(name), rt, backoff)));
    return r;
  }

  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles_;
};

TEST_F(LiveFlushWakeTest, ACommitOverTheSoftLimitWakesTheLiveFlusherBeforeItsPoll) {
  const uint64_t limit = common::knobs::SEARCH_INDEX_SIZE_SOFT_LIMIT.get();
  ASSERT_LT(limit, 100000u) << "run through ctest, whose entry lowers the soft limit";
  // An enabled text index without segments: the committed documents collect in its memory
  // index, which counts toward the soft limit.
  run(database::testing::create_table(*db_, kTable));
  const auto index = add_index(kTable, "search", text_backfilling());
  snapshot_text(index, db_->now_ts_for_reads().ts(), si::TextSnapshotVersion::V2UseStringIds);
  log::CapturedLogs logs;
  std::shared_ptr<Recorder> text =
      start_live_flusher(SearchType::Text, runtime::task_names::kTextLiveFlush, "TextLiveFlusher");
  std::shared_ptr<Recorder> vec = start_live_flusher(
      SearchType::Vector, runtime::task_names::kVectorLiveFlush, "VectorLiveFlusher");
  rt_->run_until_idle();
  ASSERT_EQ(text->times.size(), 1u);
  ASSERT_EQ(vec->times.size(), 1u);
  const runtime::Instant started = text->times[0];

  // Each commit hands the memory index's size as of the commit before it to the signal: the one
  // after the index went over the limit wakes the text flusher.
  int n = 0;
  while (memory_size() <= limit && n < 1000) {
    insert(n++);
    EXPECT_EQ(text->times.size(), 1u) << "woken at " << memory_size() << " bytes, under the limit";
  }
  ASSERT_GT(memory_size(), limit);
  insert(n++);
  ASSERT_EQ(text->times.size(), 2u) << "the commit over the soft limit did not wake the flusher";
  EXPECT_LT(text->times[1] - started, 30min) << "woken by its poll, not by the signal";
  EXPECT_TRUE(logs.contains(
      log::Level::debug, "TextLiveFlusher resuming after an index exceeded the soft size limit"));
  EXPECT_EQ(vec->times.size(), 1u) << "a text index over the limit woke the vector flusher";

  // Still over the limit: no new crossing, no new wake.
  insert(n++);
  insert(n++);
  EXPECT_EQ(text->times.size(), 2u);
  EXPECT_EQ(vec->times.size(), 1u);
}

}  // namespace live_flush_wake_test
}  // namespace
}  // namespace quorva::search_index_workers
