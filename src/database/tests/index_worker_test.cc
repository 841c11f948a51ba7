// The index backfill worker and the index writer on a whole database over SQLite.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <random>

#include "base/log/log.h"
#include "common/runtime/task_names.h"
#include "database/database_index_workers/index_worker.h"
#include "database/tests/index_worker_test_util.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"

namespace quorva::database::testing {
namespace {
namespace index_worker_test {

using std::chrono::seconds;

constexpr const char* kWriterSource = "test_writer";

// {n, m}; a plain function: g++ 12 cannot build these braced lists inside a coroutine.
value::QuorvaObject nm_object(int64_t n, int64_t m) { return int_object({{"n", n}, {"m", m}}); }

// Inserts, patches and deletes documents of "items" until `stop`; conflicts are skipped.
runtime::Future<void> write_randomly(Database db, std::shared_ptr<bool> stop,
                                     std::shared_ptr<std::vector<value::ResolvedDocumentId>> ids,
                                     int seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const WriteSource source = WriteSource::system(kWriterSource);
  while (!*stop) {
    Transaction tx = co_await db.begin_system();
    const int op = static_cast<int>(rng() % 3);
    const value::ResolvedDocumentId target = (*ids)[rng() % ids->size()];
    const int64_t n = static_cast<int64_t>(rng() % 1000);
    try {
      if (op == 0) {
        ids->push_back(co_await insert_doc(tx, "items", nm_object(n, 0)));
      } else if (op == 1) {
        if (co_await tx.get(target)) co_await tx.replace_inner(target, nm_object(n, 1));
      } else if (co_await tx.get(target)) {
        co_await tx.delete_inner(target);
      }
      co_await db.commit_with_write_source(std::move(tx), source);
    } catch (const errors::Error&) {
      // Conflicts between writers are expected.
    }
    co_await db.runtime()->wait(std::chrono::milliseconds(20));
  }
}

class IndexWorkerTest : public SqliteDatabaseTest {
 protected:
  std::unique_ptr<runtime::SpawnHandle> start_worker() {
    return rt_->spawn(runtime::task_names::kIndexWorker,
                      database_index_workers::IndexWorker::create(
                          rt_, store_, db_->retention_manager(), *db_, "quorva", nullptr));
  }
  bool wait_until(std::function<bool()> condition, runtime::Duration limit = std::chrono::hours(2)) {
    return run(eventually(*rt_, std::move(condition), limit));
  }
  // `n` documents {n: i, pad: ...} in commits of 1000.
  std::vector<value::ResolvedDocumentId> fill(const std::string& table, int n) {
    run(create_table(*db_, table));
    std::vector<value::ResolvedDocumentId> ids;
    for (int start = 0; start < n; start += 1000) {
      Transaction tx = begin();
      for (int i = start; i < std::min(n, start + 1000); ++i) {
        ids.push_back(run(insert_doc(tx, table, int_object({{"n", i}, {"m", i % 7}}))));
      }
      commit(std::move(tx));
    }
    return ids;
  }
  // (n, public id) of every document of the table, sorted.
  std::vector<std::pair<int64_t, std::string>> sorted_scan(const std::string& table) {
    auto rows = run(read_index(*db_, table, "by_id", "n"));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// Eight writers insert, patch and delete while an index of a 100k-document table fills.
TEST_F(IndexWorkerTest, BackfillsUnderConcurrentWrites) {
  std::vector<value::ResolvedDocumentId> ids = fill("items", 100'000);
  const value::ResolvedDocumentId index = run(add_backfilling_index(*db_, "items", "by_n", {"n"}));
  EXPECT_EQ(index_state(*db_, index), "Backfilling");

  auto stop = std::make_shared<bool>(false);
  auto shared_ids = std::make_shared<std::vector<value::ResolvedDocumentId>>(std::move(ids));
  std::vector<std::unique_ptr<runtime::SpawnHandle>> writers;
  for (int w = 0; w < 8; ++w) {
    writers.push_back(rt_->spawn("test_writer", write_randomly(*db_, stop, shared_ids, w)));
  }
  auto worker = start_worker();
  ASSERT_TRUE(wait_until([&] { return index_state(*db_, index) == "Backfilled"; }));
  *stop = true;
  for (auto& w : writers) run(w->join());
  worker->shutdown();

  run(enable(*db_, index));
  auto by_n = run(read_index(*db_, "items", "by_n", "n"));
  EXPECT_TRUE(std::is_sorted(by_n.begin(), by_n.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  std::sort(by_n.begin(), by_n.end());
  EXPECT_EQ(by_n, sorted_scan("items"));
  EXPECT_GT(by_n.size(), 90'000u);
}

// Until the index's stored record shows indexed documents (a progress report committed).
runtime::Future<bool> wait_for_progress(Database db, value::ResolvedDocumentId index) {
  for (int i = 0; i < 6000; ++i) {
    auto record = co_await backfill_record(db, index);
    if (record.has_value() && record->num_docs_indexed > 0) co_return true;
    co_await db.runtime()->wait(std::chrono::milliseconds(100));
  }
  co_return false;
}

// Stopped mid-way with the store reloaded, the backfill goes on after its stored cursor: the
// documents before it are not read again, so every document is counted exactly once.
TEST_F(IndexWorkerTest, ResumesAfterTheStoredCursor) {
  run(db_->finish_table_summary_bootstrap());
  constexpr uint64_t kDocs = 40'000;
  fill("items", static_cast<int>(kDocs));
  const value::ResolvedDocumentId index = run(add_backfilling_index(*db_, "items", "by_n", {"n"}));
  auto worker = start_worker();
  ASSERT_TRUE(run(wait_for_progress(*db_, index)));
  worker->shutdown();
  worker.reset();
  reopen();
  run(db_->finish_table_summary_bootstrap());

  auto stopped = run(backfill_record(*db_, index));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_GT(stopped->num_docs_indexed, 0u);
  EXPECT_LT(stopped->num_docs_indexed, kDocs);
  EXPECT_EQ(stopped->total_docs, std::optional<uint64_t>(kDocs));
  ASSERT_TRUE(stopped->cursor.has_value() && stopped->cursor->cursor.has_value());
  EXPECT_EQ(index_state(*db_, index), "Backfilling");

  log::CapturedLogs logs;
  worker = start_worker();
  ASSERT_TRUE(wait_until([&] { return index_state(*db_, index) == "Backfilled"; }));
  worker->shutdown();
  EXPECT_TRUE(logs.contains("Resuming backfill of 1 indexes for items"));
  EXPECT_FALSE(logs.contains("Starting backfill of"));
  auto done = run(backfill_record(*db_, index));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->num_docs_indexed, kDocs);

  run(enable(*db_, index));
  auto by_n = run(read_index(*db_, "items", "by_n", "n"));
  std::sort(by_n.begin(), by_n.end());
  EXPECT_EQ(by_n, sorted_scan("items"));
}

TEST_F(IndexWorkerTest, IndexesOfOneTableShareOneTaskAndKeepTheirStagedFlag) {
  fill("items", 500);
  log::CapturedLogs logs;
  const value::ResolvedDocumentId a = run(add_backfilling_index(*db_, "items", "by_n", {"n"}));
  const value::ResolvedDocumentId b =
      run(add_backfilling_index(*db_, "items", "by_m", {"m", "n"}, /*staged=*/true));
  auto worker = start_worker();
  ASSERT_TRUE(wait_until([&] {
    return index_state(*db_, a) == "Backfilled" && index_state(*db_, b) == "Backfilled(staged)";
  }));
  worker->shutdown();
  // One task for both: its key names both ids.
  bool both = false;
  for (const auto& r : logs.records()) {
    if (r.message.find("Finished backfilling [") == 0 &&
        r.message.find(a.developer_id.internal_id().to_string()) != std::string::npos &&
        r.message.find(b.developer_id.internal_id().to_string()) != std::string::npos) {
      both = true;
    }
  }
  EXPECT_TRUE(both);
  // Table counts are not known here (no table summaries), so the records keep their start.
  for (const auto& id : {a, b}) {
    auto record = run(backfill_record(*db_, id));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->num_docs_indexed, 0u);
    EXPECT_EQ(record->total_docs, std::nullopt);
    ASSERT_TRUE(record->cursor.has_value());
    EXPECT_FALSE(record->cursor->cursor.has_value());
  }
  run(enable(*db_, a));
  auto by_n = run(read_index(*db_, "items", "by_n", "n"));
  std::sort(by_n.begin(), by_n.end());
  EXPECT_EQ(by_n, sorted_scan("items"));
}

TEST_F(IndexWorkerTest, NothingToBackfillWaitsForAnInvalidation) {
  fill("items", 10);
  log::CapturedLogs logs;
  auto worker = start_worker();
  wait_until([] { return false; }, seconds(30));
  EXPECT_TRUE(logs.contains("0 database indexes to backfill @ "));
  EXPECT_FALSE(logs.contains("Queuing index backfill"));
  // A new index is picked up through the subscription.
  const value::ResolvedDocumentId index = run(add_backfilling_index(*db_, "items", "by_n", {"n"}));
  ASSERT_TRUE(wait_until([&] { return index_state(*db_, index) == "Backfilled"; }));
  EXPECT_TRUE(logs.contains("Index backfill worker got invalidation at "));
  worker->shutdown();
}

}  // namespace index_worker_test
}  // namespace
}  // namespace quorva::database::testing
