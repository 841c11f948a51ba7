// The index writer with INDEX_BACKFILL_CHUNK_RATE=1 (set by this test's ctest entry): a quota of
// 1024 rows per second, burst 1024.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/runtime/task_names.h"
#include "database/database_index_workers/index_worker.h"
#include "database/tests/index_worker_test_util.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"

namespace quorva::database::testing {
namespace {

class IndexWorkerKnobsTest : public SqliteDatabaseTest {
 protected:
  std::unique_ptr<runtime::SpawnHandle> start_worker() {
    return rt_->spawn(runtime::task_names::kIndexWorker,
                      database_index_workers::IndexWorker::create(
                          rt_, store_, db_->retention_manager(), *db_, "quorva", nullptr));
  }
};

// With three indexes a chunk holds 342 documents, 1026 rows: more than the burst. It is written
// in parts of at most the burst instead of failing every retry.
TEST_F(IndexWorkerKnobsTest, ChunksAboveTheBurstAreWrittenInParts) {
  run(create_table(*db_, "items"));
  {
    Transaction tx = begin();
    for (int i = 0; i < 1100; ++i) run(insert_doc(tx, "items", int_object({{"n", i}, {"m", i % 5}})));
    commit(std::move(tx));
  }
  std::vector<value::ResolvedDocumentId> indexes;
  indexes.push_back(run(add_backfilling_index(*db_, "items", "by_n", {"n"})));
  indexes.push_back(run(add_backfilling_index(*db_, "items", "by_m", {"m"})));
  indexes.push_back(run(add_backfilling_index(*db_, "items", "by_m_n", {"m", "n"})));
  const runtime::Duration start = rt_->elapsed();
  auto worker = start_worker();
  ASSERT_TRUE(run(eventually(
      *rt_,
      [&] {
        return std::all_of(indexes.begin(), indexes.end(),
                           [&](const auto& id) { return index_state(*db_, id) == "Backfilled"; });
      },
      std::chrono::hours(1))));
  worker->shutdown();
  // 3300 rows at 1024 per second after the first burst.
  EXPECT_GE(rt_->elapsed() - start, std::chrono::seconds(2));
  run(enable(*db_, indexes[2]));
  auto rows = run(read_index(*db_, "items", "by_m_n", "n"));
  ASSERT_EQ(rows.size(), 1100u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::make_pair(a.first % 5, a.first) < std::make_pair(b.first % 5, b.first);
  }));
}

}  // namespace
}  // namespace quorva::database::testing
