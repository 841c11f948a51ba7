// The live flushers' wake signal as the workers receive it, on the test runtime's manual clock with
// a database on SQLite: a commit that finds a text index's memory index over the soft limit (this
// test's ctest entry lowers SEARCH_INDEX_SIZE_SOFT_LIMIT) wakes the text live flusher at once,
// long before its poll; the vector live flusher sleeps on, and commits while the index stays over
// the limit wake nobody again.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "common/search_index/text_index.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/tests/database_test_util.h"
#include "database/tests/retention_test_util.h"
#include "runtime/testing.h"
#include "search_index_workers/index_meta.h"
#include "search_index_workers/flusher.h"
#include "search_index_workers/search_index_workers.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::search_index_workers {
namespace {

using namespace std::chrono_literals;
namespace cbm = common::bootstrap_model;
namespace bm = database::bootstrap_model;
using value::QuorvaValue;

const std::string kTable = "messages";

// A worker whose steps find no work and record when they ran.
struct Recorder {
  std::vector<runtime::Instant> times;
};
runtime::Future<StepResult> record(std::shared_ptr<Recorder> r, runtime::RuntimePtr rt) {
  r->times.push_back(rt->monotonic_now());
  co_return StepResult{};
}

class LiveFlushWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    db_.emplace(run(database::Database::load(store_, rt_, database::DatabaseOptions{})));
    db_->start_search_and_vector_bootstrap();
    ASSERT_TRUE(run(database::testing::eventually(
        *rt_, [&] { return !db_->latest_snapshot().text_indexes.is_bootstrapping(); }, 60s)));
    run(database::testing::create_table(*db_, kTable));
  }
  void TearDown() override {
    for (auto& h : handles_) h->shutdown();
    handles_.clear();
    if (db_) run(db_->shutdown());
    db_.reset();
    store_.reset();
    rt_->run_until_idle();
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }
  database::Transaction begin() { return run(db_->begin_system()); }
  void commit(database::Transaction tx) {
    (void)run(db_->commit_with_write_source(std::move(tx), "test"));
  }

  // A text index on "body", backfilled with no segments: from here on the committed documents
  // collect in its memory index, which counts toward the soft limit.
  void add_backfilled_text_index() {
    database::Transaction tx = begin();
    cbm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str(kTable), "search"),
        cbm::IndexConfig{cbm::IndexConfig::Text{
            si::TextIndexSpec{value::FieldPath::from_str("body"), {}},
            si::TextIndexState{si::TextIndexState::Backfilling{
                si::TextBackfillState{{}, std::nullopt, false}}}}}};
    const value::ResolvedDocumentId id = run(bm::IndexModel(tx).add_application_index(
        value::TableNamespace::global(), std::move(index)));
    commit(std::move(tx));

    tx = begin();
    TextIndexConfig state =
        extract_text_metadata(run(bm::IndexModel(tx).require_index_by_id(id))->config);
    using S = SearchOnDiskState<si::FragmentedTextSegment>;
    state.on_disk_state.v = S::Backfilled{
        {tx.begin_timestamp().ts(), si::SnapshotData<si::FragmentedTextSegment>::multi_segment({})},
        false};
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(new_text_index_config(state).to_value()));
    (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                  .patch(id, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }

  void insert(int n) {
    database::Transaction tx = begin();
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("body"),
                       QuorvaValue::string("quorva message number " + std::to_string(n)));
    (void)run(database::testing::insert_doc(tx, kTable, value::QuorvaObject::try_from(std::move(m))));
    commit(std::move(tx));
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
    auto worker = std::make_shared<SearchIndexWorker>(
        [r, rt = runtime::RuntimePtr(rt_)] { return record(r, rt); },
        live_flush_wake(*db_, kind), std::chrono::hours(1));
    auto backoff = std::make_shared<sync_types::Backoff>(sync_types::Duration::from_millis(500),
                                                         sync_types::Duration::from_secs(30));
    handles_.push_back(rt_->spawn(task,
                                  [](std::shared_ptr<SearchIndexWorker> w, std::string name,
                                     runtime::RuntimePtr rt,
                                     std::shared_ptr<sync_types::Backoff> b) -> runtime::Future<void> {
                                    co_await w->work_loop(name, rt, *b);
                                  }(worker, std::move(name), rt_, backoff)));
    return r;
  }

  database::testing::TempDir dir_;
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(11);
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  std::optional<database::Database> db_;
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles_;
};

TEST_F(LiveFlushWakeTest, ACommitOverTheSoftLimitWakesTheLiveFlusherBeforeItsPoll) {
  const uint64_t limit = common::knobs::SEARCH_INDEX_SIZE_SOFT_LIMIT.get();
  ASSERT_LT(limit, 100000u) << "run through ctest, whose entry lowers the soft limit";
  add_backfilled_text_index();
  log::CapturedLogs logs;
  std::shared_ptr<Recorder> text = start_live_flusher(SearchType::Text, runtime::task_names::kTextLiveFlush, "TextLiveFlusher");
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
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "TextLiveFlusher resuming after an index exceeded the soft size limit"));
  EXPECT_EQ(vec->times.size(), 1u) << "a text index over the limit woke the vector flusher";

  // Still over the limit: no new crossing, no new wake.
  insert(n++);
  insert(n++);
  EXPECT_EQ(text->times.size(), 2u);
  EXPECT_EQ(vec->times.size(), 1u);
}

}  // namespace
}  // namespace quorva::search_index_workers
