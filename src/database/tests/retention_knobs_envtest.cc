// Retention under knob values set in this process's environment by its ctest entry (knobs are
// read once per process): values that cannot be used stop the load before anything is deleted;
// a chunk above the rate limiter's burst and parallel deletions still delete exactly what is due.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"

namespace quorva::database::testing {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class RetentionKnobsTest : public SqliteDatabaseTest {
 protected:
  void SetUp() override {}  // each test opens the store itself
};

TEST_F(RetentionKnobsTest, UnusableValuesFailTheLoad) {
  std::string expected;
  if (env("RETENTION_CHECKPOINT_PERIOD_SECS") == "0") expected = "Checkpoint period cannot be zero";
  if (env("DELETE_TABLET_CHUNK_SIZE") == "0") expected = "DELETE_TABLET_CHUNK_SIZE must be at least 1";
  if (env("DOCUMENT_RETENTION_DELETE_PARALLEL") == "0") {
    expected = "DOCUMENT_RETENTION_DELETE_PARALLEL must be at least 1";
  }
  if (expected.empty()) GTEST_SKIP() << "no unusable knob set";
  rt_ = runtime::TestRuntime::make();
  store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
  errors::Error e = run_error(Database::load(store_, rt_, DatabaseOptions{}));
  EXPECT_EQ(e.chain(), expected);
}

// 300 documents, each replaced once and 50 of them deleted; then 15 days later document retention
// must have left exactly the live revisions.
TEST_F(RetentionKnobsTest, ChunkedAndParallelDeletionsDeleteWhatIsDue) {
  if (env("DOCUMENT_RETENTION_DELETE_CHUNK").empty() &&
      env("DOCUMENT_RETENTION_DELETE_PARALLEL") != "4") {
    GTEST_SKIP() << "for the chunk and parallelism entries";
  }
  log::CapturedLogs logs;
  open();
  run(create_table(*db_, "items"));
  run(create_table(*db_, "ticks"));
  std::vector<value::ResolvedDocumentId> ids;
  {
    Transaction tx = begin();
    for (int i = 0; i < 300; ++i) ids.push_back(run(insert_doc(tx, "items", int_object({{"n", i}}))));
    commit(std::move(tx));
  }
  {
    Transaction tx = begin();
    for (int i = 0; i < 300; ++i) run(tx.replace_inner(ids[i], int_object({{"n", i + 1000}})));
    commit(std::move(tx));
  }
  Timestamp deleted_at = Timestamp::min();
  {
    Transaction tx = begin();
    for (int i = 0; i < 50; ++i) run(tx.delete_inner(ids[i]));
    deleted_at = commit(std::move(tx));
  }
  const value::TabletId items = begin()
                                    .table_mapping()
                                    .namespace_view(value::TableNamespace::global())
                                    .id(value::TableName::from_str("items"))
                                    .tablet_id;
  const std::string path = dir_.path() + "/db.sqlite3";
  const std::vector<RawRow> before = raw_documents(path, items);
  ASSERT_EQ(before.size(), 650u);
  auto tick = [&] {
    Transaction tx = begin();
    run(insert_doc(tx, "ticks", int_object({{"n", 0}})));
    return commit(std::move(tx));
  };
  rt_->advance(std::chrono::hours(24 * 15));
  tick();
  ASSERT_TRUE(run(eventually(
      *rt_,
      [&] {
        auto cp = db_->retention_manager()->document_checkpoint();
        return cp.has_value() && cp->ts() >= deleted_at;
      },
      std::chrono::hours(48))));
  const Timestamp done = db_->retention_manager()->document_checkpoint()->ts().succ();
  const std::vector<RawRow> after = raw_documents(path, items);
  EXPECT_EQ(after, expected_after_retention(before, done));
  EXPECT_EQ(after.size(), 250u);
  if (env("DOCUMENT_RETENTION_DELETE_CHUNK") == "600") {
    // A chunk's replaced revisions form one part, above the limiter's burst of 256.
    EXPECT_TRUE(logs.contains(log::Level::warn,
                              "Retention rate limiter quota is insufficient for chunks of "));
  }
}

}  // namespace
}  // namespace quorva::database::testing
