#include "database/write_batcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/database_errors.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_names.h"
#include "database/tests/test_util.h"
#include "errors/error_metadata.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database {
namespace {
namespace write_batcher_test {

namespace cp = common::persistence;
using common::document::ResolvedDocument;
using runtime::Future;
using runtime::TestRuntime;
using namespace testing;  // NOLINT

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

cp::DocumentLogEntry row(uint8_t fill, uint64_t at, std::optional<uint64_t> prev = std::nullopt) {
  auto id = doc_id(0xA0, 10, fill);
  std::optional<Timestamp> prev_ts;
  if (prev) prev_ts = ts(*prev);
  return cp::DocumentLogEntry{ts(at), id.internal_document_id(),
                              doc(id, O({{"n", I(fill)}})), prev_ts};
}

cp::PersistenceIndexEntry index_row(uint8_t fill, uint64_t at) {
  std::array<uint8_t, 16> b{};
  b.fill(0x77);
  return cp::PersistenceIndexEntry{ts(at), common::types::IndexId(value::InternalId(b)),
                                   common::index::IndexKeyBytes({fill, 1, 2}),
                                   doc_id(0xA0, 10, fill).internal_document_id()};
}

// n document rows of their own (ids fill0.., each with an index row) at `at`.
WriteRequest request(uint8_t fill0, size_t n, uint64_t at,
                     runtime::OneShotSender<WriteOutcome> sender) {
  WriteRequest r{{}, {}, 0, std::move(sender)};
  for (size_t i = 0; i < n; ++i) {
    r.documents.push_back(row(static_cast<uint8_t>(fill0 + i), at));
    r.indexes.push_back(index_row(static_cast<uint8_t>(fill0 + i), at));
  }
  r.bytes = 100 * n;
  return r;
}

// What the store does on one write call.
enum class Action {
  Pass,
  Gate,                   // waits until the test opens the gate, then writes
  FailTransient,          // fails with a database time-out, writes nothing
  FailFatal,              // fails with a plain error, writes nothing
  WriteThenFailTransient, // writes, then reports a time-out (the store did commit)
  Crash,                  // throws something that is not an error value (an internal fault)
};

// A SQLite store whose write calls follow a script (Pass once the script runs out), recording the
// shape of each call.
class ScriptedPersistence final : public cp::Persistence {
 public:
  ScriptedPersistence(std::shared_ptr<cp::Persistence> inner, TestRuntime* rt)
      : inner_(std::move(inner)), rt_(rt) {}

  struct Call {
    size_t documents;
    runtime::Duration at;  // test clock time of the call
  };
  std::vector<Action> script;
  std::vector<Call> calls;
  std::shared_ptr<runtime::AsyncEvent> gate = runtime::AsyncEvent::make();

  bool is_fresh() override { return inner_->is_fresh(); }
  cp::PersistenceReaderPtr reader() override { return inner_->reader(); }
  Future<void> write(std::span<const cp::DocumentLogEntry> documents,
                     std::span<const cp::PersistenceIndexEntry> indexes,
                     cp::ConflictStrategy strategy) override {
    Action action = calls.size() < script.size() ? script[calls.size()] : Action::Pass;
    calls.push_back(Call{documents.size(), rt_->elapsed()});
    switch (action) {
      case Action::Pass:
        break;
      case Action::Gate:
        co_await gate->wait();
        break;
      case Action::FailTransient:
        throw errors::database_timeout_error("Postgres");
      case Action::FailFatal:
        throw errors::Error("disk on fire");
      case Action::WriteThenFailTransient:
        co_await inner_->write(documents, indexes, strategy);
        throw errors::database_timeout_error("Postgres");
      case Action::Crash:
        throw std::logic_error("internal fault");
    }
    co_await inner_->write(documents, indexes, strategy);
  }
  Future<void> write_persistence_global(cp::PersistenceGlobalKey key, json::Value value) override {
    return inner_->write_persistence_global(key, std::move(value));
  }
  Future<bool> has_index_entries() override { return inner_->has_index_entries(); }
  Future<cp::ReclaimResult> reclaim_index_history(cp::IndexMap all, cp::RetentionValidatorPtr v,
                                                  cp::RepeatableTimestamp min_ts,
                                                  Timestamp cursor) override {
    return inner_->reclaim_index_history(std::move(all), std::move(v), min_ts, cursor);
  }
  Future<size_t> delete_(std::vector<std::pair<Timestamp, value::InternalDocumentId>> d) override {
    return inner_->delete_(std::move(d));
  }
  Future<size_t> delete_tablet_documents(value::TabletId tablet, size_t limit) override {
    return inner_->delete_tablet_documents(tablet, limit);
  }

 private:
  std::shared_ptr<cp::Persistence> inner_;
  TestRuntime* rt_;
};

class WriteBatcherTest : public ::testing::Test {
 protected:
  WriteBatcherTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-batcher-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    rt_ = TestRuntime::make();
    sqlite_ = rt_->block_on(sqlite::SqlitePersistence::open(dir_ + "/db.sqlite3", rt_));
    store_ = std::make_shared<ScriptedPersistence>(sqlite_, rt_.get());
  }
  ~WriteBatcherTest() override {
    store_.reset();
    sqlite_.reset();
    rt_->run_until_idle();
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The stored revision of `entry`'s document at its timestamp.
  std::optional<cp::DocumentLogEntry> stored(const cp::DocumentLogEntry& entry) {
    auto found = rt_->block_on(sqlite_->reader()->previous_revisions_of_documents(
        {cp::DocumentPrevTsQuery{entry.id, entry.ts, entry.ts}},
        std::make_shared<cp::NoopRetentionValidator>()));
    if (found.empty()) return std::nullopt;
    return found.begin()->second;
  }

  std::string dir_;
  std::shared_ptr<TestRuntime> rt_;
  std::shared_ptr<cp::Persistence> sqlite_;
  std::shared_ptr<ScriptedPersistence> store_;
};

uint64_t status_count(const char* status) {
  return metrics::database_commit_persistence_write_seconds()
      .with_label_values({status})
      ->value.count();
}

// The answer in a result slot: "ok", the error's display form, or "closed" when the slot closed
// unanswered, or "pending".
std::string answer(runtime::OneShotReceiver<WriteOutcome>& rx) {
  if (!rx.ready()) return "pending";
  std::optional<WriteOutcome> outcome = rx.try_recv();
  if (!outcome) return "closed";
  return *outcome ? (*outcome)->display() : "ok";
}

// ---------------------------------------------------------------------------------------------

TEST(CommitRows, RowsInWriteOrderAndTheirCountedSize) {
  auto inserted = doc(doc_id(0xA0, 10, 1), O({{"n", I(1)}}));
  std::vector<ValidatedDocumentWrite> writes = {
      {inserted.id(), ts(9), std::nullopt, inserted, 2, 0, 0},
      {doc_id(0xA0, 10, 2), ts(9), ts(4), std::nullopt, 1, 0, 0},
  };
  std::array<uint8_t, 16> b{};
  common::types::IndexId index{value::InternalId(b)};
  common::index::IndexKey key({}, inserted.developer_id());
  std::vector<cp::DatabaseIndexUpdate> updates = {
      {index, key, common::types::DatabaseIndexValue::non_clustered(inserted.id()), true},
      {index, key, common::types::DatabaseIndexValue::deleted(), true},
  };
  CommitRows rows = commit_rows(ts(9), writes, updates);
  ASSERT_EQ(rows.documents.size(), 2u);
  EXPECT_EQ(rows.documents[0].id, inserted.id().internal_document_id());
  EXPECT_EQ(rows.documents[0].value, inserted);
  EXPECT_FALSE(rows.documents[0].prev_ts);
  EXPECT_FALSE(rows.documents[1].value);
  EXPECT_EQ(rows.documents[1].prev_ts, ts(4));
  ASSERT_EQ(rows.indexes.size(), 2u);
  EXPECT_EQ(rows.indexes[0].ts, ts(9));
  EXPECT_EQ(rows.indexes[0].value, inserted.id().internal_document_id());
  EXPECT_FALSE(rows.indexes[1].value);
  const uint64_t key_len = key.to_bytes().len();
  EXPECT_EQ(rows.bytes, (41 + inserted.size()) + (41 + 8) + (key_len + 57) + (key_len + 24));
}

TEST(WriteBatcherConfig, ClampsThresholdAndConcurrency) {
  struct Case {
    size_t concurrent, threshold, want_concurrent, want_threshold;
  };
  for (const Case& c : std::vector<Case>{{16, 0, 16, 1},
                                         {16, 1, 16, 1},
                                         {16, 3, 16, 3},
                                         {16, 100, 16, 16},
                                         {0, 3, 1, 1}}) {
    auto config = WriteBatcherConfig::make(64, 65536, c.concurrent, c.threshold,
                                           std::chrono::milliseconds(1));
    EXPECT_EQ(config.max_concurrent_write_batches, c.want_concurrent) << c.threshold;
    EXPECT_EQ(config.batch_write_threshold, c.want_threshold) << c.threshold;
  }
  auto defaults = WriteBatcherConfig::from_knobs();
  EXPECT_EQ(defaults.max_write_batch_documents, 64u);
  EXPECT_EQ(defaults.max_write_batch_bytes, 65536u);
  EXPECT_EQ(defaults.max_concurrent_write_batches, 16u);
  EXPECT_EQ(defaults.batch_write_threshold, 3u);
  EXPECT_EQ(defaults.max_commit_delay, std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------------------------
// write_batch

struct Slots {
  std::vector<runtime::OneShotReceiver<WriteOutcome>> receivers;
  std::optional<Batch> batch;

  // A batch of `commits` requests of one row each, at timestamps 10, 11, ...
  explicit Slots(size_t commits) {
    for (size_t i = 0; i < commits; ++i) {
      auto [tx, rx] = runtime::oneshot<WriteOutcome>();
      receivers.push_back(std::move(rx));
      WriteRequest r = request(static_cast<uint8_t>(i + 1), 1, 10 + i, std::move(tx));
      if (batch) {
        batch->push(std::move(r));
      } else {
        batch.emplace(std::move(r));
      }
    }
  }
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (auto& rx : receivers) out.push_back(answer(rx));
    return out;
  }
};

TEST_F(WriteBatcherTest, TransientFailureThenSuccessAnswersEachCommitOnceWithSuccess) {
  store_->script = {Action::FailTransient, Action::Pass};
  Slots slots(3);
  const auto rows = slots.batch->documents;
  const uint64_t errors_before = status_count("error");
  const uint64_t successes_before = status_count("success");
  rt_->block_on(write_batch(rt_, store_, std::move(*slots.batch)));
  EXPECT_EQ(store_->calls.size(), 2u);
  // The retry waited out the backoff (100 ms initial, scaled by a factor below 1).
  EXPECT_GT(store_->calls[1].at, store_->calls[0].at);
  EXPECT_LT(store_->calls[1].at - store_->calls[0].at, std::chrono::milliseconds(100));
  EXPECT_EQ(slots.answers(), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(status_count("error") - errors_before, 1u);
  EXPECT_EQ(status_count("success") - successes_before, 1u);
  for (const auto& r : rows) EXPECT_EQ(stored(r)->value, r.value);
}

TEST_F(WriteBatcherTest, NonTransientFailureAnswersEveryCommitWithTheError) {
  store_->script = {Action::FailFatal};
  Slots slots(3);
  const auto rows = slots.batch->documents;
  const uint64_t errors_before = status_count("error");
  rt_->block_on(write_batch(rt_, store_, std::move(*slots.batch)));
  EXPECT_EQ(store_->calls.size(), 1u);
  // Each commit gets its own copy of the error.
  EXPECT_EQ(slots.answers(), std::vector<std::string>(3, "Orig Error: disk on fire."));
  EXPECT_EQ(status_count("error") - errors_before, 1u);
  EXPECT_FALSE(stored(rows[0]));
}

TEST_F(WriteBatcherTest, RetryAfterATimeOutThatDidCommitCountsAsSuccess) {
  // The first attempt is stored but reported as timed out; the retry fails on the duplicate rows.
  store_->script = {Action::WriteThenFailTransient};
  Slots slots(2);
  const auto rows = slots.batch->documents;
  rt_->block_on(write_batch(rt_, store_, std::move(*slots.batch)));
  EXPECT_EQ(store_->calls.size(), 2u);
  EXPECT_EQ(slots.answers(), (std::vector<std::string>{"ok", "ok"}));
  for (const auto& r : rows) EXPECT_EQ(stored(r)->value, r.value);
}

TEST_F(WriteBatcherTest, DuplicateOfDifferentRowsAfterATimeOutStaysAnError) {
  // Another document revision already sits at the batch's key: not our earlier attempt.
  Slots slots(2);
  cp::DocumentLogEntry other = slots.batch->documents[1];
  other.value = doc(doc_id(0xA0, 10, 2), O({{"n", I(999)}}));
  std::vector<cp::DocumentLogEntry> docs = {other};
  rt_->block_on(sqlite_->write(docs, {}, cp::ConflictStrategy::Error));
  store_->script = {Action::FailTransient};
  rt_->block_on(write_batch(rt_, store_, std::move(*slots.batch)));
  EXPECT_EQ(store_->calls.size(), 2u);
  for (const std::string& a : slots.answers()) EXPECT_NE(a, "ok");
  EXPECT_EQ(stored(other)->value, other.value);
}

// ---------------------------------------------------------------------------------------------
// The batch writer loop

using WriterHandle = runtime::JoinHandle<std::string>;

// One commit's write through the batcher, as a task: "ok" or the error's display form.
Future<std::string> write_through(WriteBatcher batcher, WriteRequest rows) {
  try {
    co_await batcher.write(std::move(rows.documents), std::move(rows.indexes), rows.bytes);
  } catch (const errors::Error& e) {
    co_return e.display();
  }
  co_return "ok";
}

WriterHandle start_writer(const WriteBatcher& batcher, uint8_t fill, size_t n, uint64_t at) {
  // Only the rows of the request are used: the batcher makes its own result slot.
  auto slot = runtime::oneshot<WriteOutcome>();
  return runtime::executor_spawn<std::string>(
      runtime::task_names::kCommitWriteToPersistence,
      write_through(batcher, request(fill, n, at, std::move(slot.first))));
}

WriteBatcherConfig config(size_t threshold = 3, size_t concurrent = 16) {
  return WriteBatcherConfig::make(64, 65536, concurrent, threshold, std::chrono::milliseconds(1));
}

TEST_F(WriteBatcherTest, AtLowLoadASingleRequestIsWrittenAtOnceAlone) {
  const uint64_t batches_before = metrics::database_write_batch_commits().value().count();
  const double commits_before = metrics::database_write_batch_commits().value().sum();
  std::string result = rt_->block_on([&]() -> Future<std::string> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config());
    WriterHandle w = start_writer(started.batcher, 1, 1, 10);
    std::string r = co_await w.join();
    started.handle.abort();
    co_return r;
  }());
  EXPECT_EQ(result, "ok");
  ASSERT_EQ(store_->calls.size(), 1u);
  EXPECT_EQ(store_->calls[0].documents, 1u);
  EXPECT_EQ(store_->calls[0].at, runtime::Duration(0));
  EXPECT_EQ(metrics::database_write_batch_commits().value().count() - batches_before, 1u);
  EXPECT_EQ(metrics::database_write_batch_commits().value().sum() - commits_before, 1.0);
}

TEST_F(WriteBatcherTest, CommitsOnTheirWayHoldABatchUntilTheyArriveOrTheDelayEnds) {
  // Nothing is running, so without commits on their way each request would go at once, alone.
  auto inbound = std::make_shared<InboundWrites>();
  std::vector<std::string> results = rt_->block_on([&]() -> Future<std::vector<std::string>> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config(), inbound);
    std::vector<WriterHandle> writers;
    {
      // Two on their way: the first request waits; the second arrives as the last one on its
      // way is released, and the batch goes at once.
      InboundWrites::Token first(inbound);
      InboundWrites::Token second(inbound);
      first.release();
      writers.push_back(start_writer(started.batcher, 1, 1, 10));
      co_await rt_->settle();
      EXPECT_EQ(store_->calls.size(), 0u);
      second.release();
      writers.push_back(start_writer(started.batcher, 2, 1, 11));
      co_await rt_->settle();
      EXPECT_EQ(store_->calls.size(), 1u);
    }
    {
      // One on its way that never arrives (its commit failed): the batch goes after the delay.
      InboundWrites::Token lost(inbound);
      writers.push_back(start_writer(started.batcher, 3, 1, 12));
      co_await rt_->settle();
      EXPECT_EQ(store_->calls.size(), 1u);
      std::vector<std::string> out;
      for (auto& w : writers) out.push_back(co_await w.join());
      started.handle.abort();
      co_return out;
    }
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok"}));
  ASSERT_EQ(store_->calls.size(), 2u);
  EXPECT_EQ(store_->calls[0].documents, 2u);
  EXPECT_EQ(store_->calls[0].at, runtime::Duration(0));
  EXPECT_EQ(store_->calls[1].documents, 1u);
  EXPECT_EQ(store_->calls[1].at, std::chrono::milliseconds(1));
  EXPECT_EQ(inbound->count(), 0u);
}

TEST_F(WriteBatcherTest, UnderLoadRequestsWithinTheDelayShareOneWriteAndItsOutcome) {
  // Two writes held open; the third write fails for good.
  store_->script = {Action::Gate, Action::Gate, Action::FailFatal};
  std::vector<std::string> results = rt_->block_on([&]() -> Future<std::vector<std::string>> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config());
    std::vector<WriterHandle> writers;
    writers.push_back(start_writer(started.batcher, 1, 1, 10));
    co_await rt_->settle();
    writers.push_back(start_writer(started.batcher, 2, 1, 11));
    co_await rt_->settle();
    EXPECT_EQ(store_->calls.size(), 2u);
    // Two writes run: the next request waits for company; two more arrive in the meantime.
    for (uint8_t i = 3; i <= 5; ++i) {
      writers.push_back(start_writer(started.batcher, i, 1, 9 + i));
      co_await rt_->settle();
      EXPECT_EQ(store_->calls.size(), 2u);
    }
    EXPECT_EQ(rt_->elapsed(), runtime::Duration(0));
    std::vector<std::string> out;
    for (size_t i = 2; i < writers.size(); ++i) out.push_back(co_await writers[i].join());
    store_->gate->set();
    out.push_back(co_await writers[0].join());
    out.push_back(co_await writers[1].join());
    started.handle.abort();
    co_return out;
  }());
  ASSERT_EQ(store_->calls.size(), 3u);
  EXPECT_EQ(store_->calls[2].documents, 3u);
  EXPECT_EQ(store_->calls[2].at, std::chrono::milliseconds(1));
  EXPECT_EQ(results, (std::vector<std::string>{"Orig Error: disk on fire.",
                                               "Orig Error: disk on fire.",
                                               "Orig Error: disk on fire.", "ok", "ok"}));
}

TEST_F(WriteBatcherTest, BatchesStopGrowingAtTheDocumentLimitButKeepWholeRequests) {
  // Threshold 1: every batch first collects. Requests are queued before the writer starts.
  std::vector<std::string> results = rt_->block_on([&]() -> Future<std::vector<std::string>> {
    auto ex = co_await runtime::asio::this_coro::executor;
    std::vector<std::string> out;
    {
      auto [batcher, receiver] = write_batcher_channel();
      std::vector<WriterHandle> writers;
      writers.push_back(start_writer(batcher, 1, 100, 10));
      writers.push_back(start_writer(batcher, 101, 1, 11));
      co_await rt_->settle();
      auto loop = runtime::executor_spawn<void>(
          ex, runtime::task_names::kCommitterWriteBatcher,
          batch_writer_loop(rt_, store_, config(1), std::move(receiver)));
      for (auto& w : writers) out.push_back(co_await w.join());
      writers.clear();
      writers.push_back(start_writer(batcher, 1, 60, 20));
      writers.push_back(start_writer(batcher, 61, 10, 21));
      writers.push_back(start_writer(batcher, 71, 5, 22));
      for (auto& w : writers) out.push_back(co_await w.join());
      loop.abort();
    }
    co_return out;
  }());
  EXPECT_EQ(results, std::vector<std::string>(5, "ok"));
  std::vector<size_t> sizes;
  for (const auto& c : store_->calls) sizes.push_back(c.documents);
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 1, 70, 5}));
}

TEST_F(WriteBatcherTest, ThresholdOneMakesEveryRequestWaitForCompany) {
  std::string result = rt_->block_on([&]() -> Future<std::string> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config(0));
    std::string r = co_await start_writer(started.batcher, 1, 1, 10).join();
    started.handle.abort();
    co_return r;
  }());
  EXPECT_EQ(result, "ok");
  ASSERT_EQ(store_->calls.size(), 1u);
  EXPECT_EQ(store_->calls[0].at, std::chrono::milliseconds(1));
}

TEST_F(WriteBatcherTest, EndedBatcherFailsRunningQueuedAndLaterWrites) {
  store_->script = {Action::Gate};
  std::vector<std::string> results = rt_->block_on([&]() -> Future<std::vector<std::string>> {
    // One write at a time (so every batch first waits for company): the first is held open,
    // the second stays queued.
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config(3, 1));
    WriterHandle running = start_writer(started.batcher, 1, 1, 10);
    co_await rt_->wait(std::chrono::milliseconds(2));
    EXPECT_EQ(store_->calls.size(), 1u);
    WriterHandle queued = start_writer(started.batcher, 2, 1, 11);
    co_await rt_->wait(std::chrono::milliseconds(2));
    started.handle.abort();
    co_await rt_->settle();
    std::vector<std::string> out;
    out.push_back(co_await running.join());
    out.push_back(co_await queued.join());
    out.push_back(co_await start_writer(started.batcher, 3, 1, 12).join());
    co_return out;
  }());
  EXPECT_EQ(results, std::vector<std::string>(3, "committer write batcher has shut down"));
  EXPECT_EQ(store_->calls.size(), 1u);
}

TEST_F(WriteBatcherTest, BatchWriteTaskFailureEndsTheLoop) {
  store_->script = {Action::Crash};
  std::pair<std::string, std::string> results =
      rt_->block_on([&]() -> Future<std::pair<std::string, std::string>> {
        auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_,
                                           store_, config());
        std::string commit = co_await start_writer(started.batcher, 1, 1, 10).join();
        std::string loop = "ended";
        try {
          co_await started.handle.join();
        } catch (const errors::Error& e) {
          loop = e.display();
        }
        co_return std::make_pair(commit, loop);
      }());
  EXPECT_EQ(results.first, "committer write batcher has shut down");
  EXPECT_NE(results.second.find("internal fault"), std::string::npos) << results.second;
}

TEST_F(WriteBatcherTest, LoopEndsWithSuccessOnceEverySenderIsGone) {
  rt_->block_on([&]() -> Future<void> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config());
    EXPECT_EQ(co_await start_writer(started.batcher, 1, 1, 10).join(), "ok");
    { WriteBatcher gone = std::move(started.batcher); }
    co_await started.handle.join();
  }());
  EXPECT_EQ(store_->calls.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// track_and_write_to_persistence

class RecordingTracker final : public FunctionUsageTracker {
 public:
  std::vector<std::string> calls;
  void track_database_egress(const common::components::ComponentPath&, const value::TableName&,
                             uint64_t, bool) override {}
  void track_database_egress_v2(const common::components::ComponentPath&,
                                const value::TableName&, uint64_t, bool) override {}
  void track_virtual_table_egress(const common::components::ComponentPath&,
                                  const value::TableName&, uint64_t) override {}
  void track_database_egress_rows(const common::components::ComponentPath&,
                                  const value::TableName&, uint64_t, bool) override {}

  void track_database_ingress(const common::components::ComponentPath&,
                              const value::TableName& t, uint64_t bytes, bool system) override {
    add("ingress", t, bytes, system);
  }
  void track_database_ingress_v2(const common::components::ComponentPath&,
                                 const value::TableName& t, uint64_t bytes,
                                 bool system) override {
    add("ingress_v2", t, bytes, system);
  }
  void track_virtual_table_ingress(const common::components::ComponentPath&,
                                   const value::TableName& t, uint64_t bytes) override {
    add("virtual", t, bytes, true);
  }
  void track_database_ingress_rows(const common::components::ComponentPath&,
                                   const value::TableName& t, uint64_t rows,
                                   bool system) override {
    add("rows", t, rows, system);
  }
  void track_database_ingress_index_rows(uint64_t rows, bool system) override {
    calls.push_back(fmt::format("index_rows {} {}", rows, system));
  }
  void track_vector_ingress(const common::components::ComponentPath&, const value::TableName& t,
                            uint64_t, uint64_t vector_bytes, bool system) override {
    add("vector", t, vector_bytes, system);
  }
  void track_text_ingress(const common::components::ComponentPath&, const value::TableName& t,
                          uint64_t text_bytes, bool system) override {
    add("text", t, text_bytes, system);
  }

 private:
  void add(const char* what, const value::TableName& t, uint64_t n, bool system) {
    calls.push_back(fmt::format("{} {} {} {}", what, t.as_str(), n, system));
  }
};

// Every document lands in one index `by_n` of its table.
class OneIndexKeys final : public DocumentIndexKeysSource {
 public:
  std::map<TabletIndexName, common::document_index_keys::IndexUpdate> document_index_keys(
      const value::ResolvedDocumentId& id,
      const std::optional<common::document::PackedDocument>& old_document,
      const std::optional<common::document::PackedDocument>& new_document) const override {
    common::document_index_keys::IndexUpdate::Database db;
    if (old_document) db.old_key = old_document->index_key_bytes({});
    if (new_document) db.new_key = new_document->index_key_bytes({});
    std::map<TabletIndexName, common::document_index_keys::IndexUpdate> out;
    out.emplace(TabletIndexName::create(id.tablet_id, "by_n"),
                common::document_index_keys::IndexUpdate{db, new_document});
    return out;
  }
};

TEST_F(WriteBatcherTest, TrackAndWriteRecordsUsageWritesRowsAndReturnsTheLogEntry) {
  value::TableMapping mapping;
  auto global = value::TableNamespace::global();
  mapping.insert(tablet(0x03), global, value::TableNumber::try_from(3),
                 value::TableName::from_str("_components"));
  mapping.insert(tablet(0xA0), global, value::TableNumber::try_from(10),
                 value::TableName::from_str("users"));
  mapping.insert(tablet(0xB0), global, value::TableNumber::try_from(11),
                 value::TableName::from_str("_storage"));
  // A table of a component the registry does not know: its usage is skipped.
  mapping.insert(tablet(0xC0),
                 value::TableNamespace::by_component(
                     common::components::ComponentId::child(3, std::array<uint8_t, 16>{9})),
                 value::TableNumber::try_from(12), value::TableName::from_str("orphans"));
  ComponentRegistry components = ComponentRegistry::bootstrap(mapping, {});
  common::virtual_system_mapping::VirtualSystemMapping virtual_mapping;
  virtual_mapping.add_table(
      value::TableName::from_str("_storage"),
      common::virtual_system_mapping::AssociatedVirtualTable::secondary(
          value::TableName::from_str("_files")));

  auto user = doc(doc_id(0xA0, 10, 1), O({{"n", I(1)}}));
  auto file = doc(doc_id(0xB0, 11, 1), O({{"f", S("x")}}));
  auto orphan = doc(doc_id(0xC0, 12, 1), O({}));
  std::vector<ValidatedDocumentWrite> writes = {
      {user.id(), ts(20), std::nullopt, user, 1, 7, 5},
      {file.id(), ts(20), ts(3), file, 1, 0, 0},
      {orphan.id(), ts(20), std::nullopt, orphan, 1, 0, 0},
      {doc_id(0xA0, 10, 2), ts(20), ts(4), std::nullopt, 1, 0, 0},
  };
  std::array<uint8_t, 16> b{};
  b.fill(0x55);
  common::types::IndexId index{value::InternalId(b)};
  common::index::IndexKey user_key({value::QuorvaValue::int64(1)}, user.developer_id());
  std::vector<cp::DatabaseIndexUpdate> updates = {
      {index, user_key, common::types::DatabaseIndexValue::non_clustered(user.id()), false},
      {index, common::index::IndexKey({}, doc_id(0xA0, 10, 2).developer_id),
       common::types::DatabaseIndexValue::deleted(), false},
  };
  auto packed = std::make_shared<std::vector<PackedDocumentUpdate>>();
  for (const auto* d : {&user, &file, &orphan}) {
    packed->push_back({d->id(), std::nullopt, common::document::PackedDocument::pack(*d)});
  }
  auto tracker = std::make_shared<RecordingTracker>();

  PersistedCommit persisted = rt_->block_on([&]() -> Future<PersistedCommit> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config());
    const uint64_t index_rows_before = metrics::database_commit_index_rows().value().get();
    PersistedCommit out = co_await track_and_write_to_persistence(
        ts(20), writes, updates, packed, WriteSource::system("test"),
        std::make_shared<OneIndexKeys>(), mapping, components, tracker, virtual_mapping,
        started.batcher);
    EXPECT_EQ(metrics::database_commit_index_rows().value().get() - index_rows_before, 2u);
    started.handle.abort();
    co_return out;
  }());

  EXPECT_EQ(persisted.write_size, commit_rows(ts(20), writes, updates).bytes);
  ASSERT_EQ(persisted.index_key_writes.database.size(), 3u);
  EXPECT_EQ(persisted.index_key_writes.database[0].second->ts, ts(20));
  ASSERT_EQ(store_->calls.size(), 1u);
  EXPECT_EQ(store_->calls[0].documents, 4u);
  EXPECT_EQ(stored(commit_rows(ts(20), writes, updates).documents[0])->value, user);

  const uint64_t key_size = user_key.size();
  EXPECT_EQ(tracker->calls,
            (std::vector<std::string>{
                fmt::format("ingress users {} false", key_size),
                fmt::format("ingress_v2 users {} false", key_size),
                "rows users 1 false", "index_rows 1 false",
                fmt::format("ingress users {} false", user.size()),
                fmt::format("ingress_v2 users {} false", user.size()),
                "vector users 7 false", "text users 5 false",
                "rows _storage 1 true", "index_rows 1 true",
                fmt::format("ingress _storage {} true", file.size()),
                fmt::format("ingress_v2 _storage {} true", file.size()),
                fmt::format("virtual _files {} true", file.size()),
                "rows users 1 false", "index_rows 1 false"}));
}

TEST_F(WriteBatcherTest, TrackAndWriteNamesTheWriterWhenTheWriteFails) {
  value::TableMapping mapping;
  mapping.insert(tablet(0x03), value::TableNamespace::global(), value::TableNumber::try_from(3),
                 value::TableName::from_str("_components"));
  ComponentRegistry components = ComponentRegistry::bootstrap(mapping, {});
  store_->script = {Action::FailFatal};
  auto user = doc(doc_id(0xA0, 10, 1), O({}));
  std::vector<ValidatedDocumentWrite> writes = {{user.id(), ts(20), std::nullopt, user, 0, 0, 0}};
  std::string message = rt_->block_on([&]() -> Future<std::string> {
    auto started = spawn_write_batcher(co_await runtime::asio::this_coro::executor, rt_, store_,
                                       config());
    std::string out;
    try {
      co_await track_and_write_to_persistence(
          ts(20), writes, {}, nullptr, WriteSource::system("test"),
          std::make_shared<OneIndexKeys>(), mapping, components, nullptr, {}, started.batcher);
    } catch (const errors::Error& e) {
      out = e.chain();
    }
    started.handle.abort();
    co_return out;
  }());
  EXPECT_EQ(message.rfind("Commit (System(\"test\")) failed to write to persistence: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("disk on fire"), std::string::npos) << message;
}

}  // namespace write_batcher_test
}  // namespace
}  // namespace quorva::database
