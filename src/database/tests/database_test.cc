// The database handle over a real SQLite file on the deterministic test runtime: loading (fresh
// and reopened), transactions at repeatable timestamps, commits and conflicts, retries, snapshots,
// waiting for timestamps and invalidations, the write-throughput limit and shutdown.
#include "database/database.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/identity/identity.h"
#include "database/subscription_manager.h"
#include "database/tests/database_test_util.h"
#include "database/transaction_text_search.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database {
namespace {
namespace database_test {

using common::types::RepeatableTimestamp;
using sync_types::Timestamp;
using testing::create_table;
using testing::insert_doc;
using testing::int_field;
using testing::int_object;
using testing::must_get;

// What `fn` throws; a test failure when it throws nothing.
struct Failure {
  errors::Error error{"nothing was thrown"};
  std::string message;
};
template <typename Fn>
Failure catch_error(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const errors::Error& e) {
    return Failure{e, e.display()};
  }
  ADD_FAILURE() << "expected an error";
  return Failure{};
}

class DatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    close();
    rt_.reset();
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }

  Database& open(std::shared_ptr<runtime::TestRuntime> rt = nullptr,
                 DatabaseOptions options = DatabaseOptions{}) {
    if (rt != nullptr) rt_ = std::move(rt);
    if (rt_ == nullptr) rt_ = runtime::TestRuntime::make(7);
    store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    db_.emplace(run(Database::load(store_, rt_, std::move(options))));
    return *db_;
  }
  void close() {
    if (db_.has_value()) run(db_->shutdown());
    db_.reset();
    store_.reset();
    if (rt_ != nullptr) rt_->run_until_idle();
  }
  Database& reopen() {
    close();
    return open();
  }

  // Inserts one `accounts` document with these fields and returns its id.
  value::ResolvedDocumentId insert_account(int64_t balance) {
    Transaction tx = run(db_->begin_system());
    auto id = run(insert_doc(tx, "accounts", int_object({{"balance", balance}})));
    run(db_->commit_with_write_source(std::move(tx), "insert_account"));
    return id;
  }
  int64_t balance(value::ResolvedDocumentId id) {
    Transaction tx = run(db_->begin_system());
    return int_field(run(must_get(tx, id)), "balance");
  }
  Timestamp set_balance(value::ResolvedDocumentId id, int64_t balance) {
    Transaction tx = run(db_->begin_system());
    run(tx.replace_inner(id, int_object({{"balance", balance}})));
    return run(db_->commit_with_write_source(std::move(tx), "set_balance"));
  }

  testing::TempDir dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  std::optional<Database> db_;
};

std::set<std::string> global_tables(const Snapshot& s) {
  std::set<std::string> out;
  for (const auto& t : s.table_mapping().iter()) {
    if (t.table_namespace == value::TableNamespace::global()) out.insert(t.name.to_string());
  }
  return out;
}

TEST_F(DatabaseTest, FreshStoreGetsBootstrapTablesThatSurviveReopen) {
  Database& db = open();
  const Snapshot first = db.latest_snapshot();
  EXPECT_EQ(
      global_tables(first),
      (std::set<std::string>{"_component_definitions", "_components", "_index", "_index_backfills",
                             "_index_worker_metadata", "_next_persistence_index_id",
                             "_schema_validation_progress", "_schemas", "_tables"}));
  // Reading the persistence-index-id row through a transaction works on a fresh store.
  const RepeatableTimestamp loaded_at = db.now_ts_for_reads();

  Database& again = reopen();
  const Snapshot second = again.latest_snapshot();
  EXPECT_EQ(second.table_mapping().iter(), first.table_mapping().iter());
  EXPECT_EQ(second.index_registry.all_indexes().size(), first.index_registry.all_indexes().size());
  EXPECT_GE(again.now_ts_for_reads(), loaded_at);
}

TEST_F(DatabaseTest, CommitsAreVisibleAtLaterTimestampsAndAfterReopen) {
  Database& db = open();
  run(create_table(db, "accounts"));
  const RepeatableTimestamp before = db.now_ts_for_reads();

  Transaction tx = run(db.begin_system());
  EXPECT_EQ(tx.begin_timestamp(), before);
  auto id = run(insert_doc(tx, "accounts", int_object({{"balance", 10}})));
  const Timestamp committed = run(db.commit_with_write_source(std::move(tx), "test"));
  EXPECT_GT(committed, before.ts());
  EXPECT_EQ(db.now_ts_for_reads().ts(), committed);
  EXPECT_EQ(balance(id), 10);

  {
    // A transaction at the earlier timestamp does not see it.
    Transaction old =
        run(db.begin_with_repeatable_ts(common::identity::Identity::system(), before, nullptr));
    EXPECT_FALSE(run(old.get(id)).has_value());

    // A read-only commit answers its begin timestamp and publishes nothing.
    Transaction reader = run(db.begin_system());
    EXPECT_EQ(run(db.commit_with_write_source(std::move(reader), "read_only")), committed);
    EXPECT_EQ(db.now_ts_for_reads().ts(), committed);
  }  // (transactions hold the store open)

  reopen();
  EXPECT_EQ(balance(id), 10);
  EXPECT_GE(db_->now_ts_for_reads().ts(), committed);
}

// A timestamp published as repeatable stays below every later commit across a restart, even when
// it is ahead of the newest write (an idle bump) and of the clock of the process that loads.
TEST_F(DatabaseTest, CommitsAfterReopenLandAfterTheStoredRepeatableTimestamp) {
  open();
  run(create_table(*db_, "accounts"));
  auto id = insert_account(1);
  const Timestamp last_write = set_balance(id, 2);
  close();

  const Timestamp ahead = Timestamp::from_u64(last_write.nanos() + 3'600'000'000'000ull);
  {
    auto store = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    run(store->write_persistence_global(
        common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp, ahead.to_json()));
  }
  rt_->run_until_idle();

  open();
  EXPECT_GE(db_->now_ts_for_reads().ts(), ahead);
  EXPECT_EQ(balance(id), 2);
  EXPECT_GT(set_balance(id, 3), ahead);
  EXPECT_EQ(balance(id), 3);
}

// Reads through the shared index cache see every later commit: the cache is told of each one.
TEST_F(DatabaseTest, ReadsThroughTheIndexCacheSeeLaterCommits) {
  indexing::IndexCache cache(1 << 20);
  DatabaseOptions options;
  options.index_cache = cache.new_handle();
  Database& db = open(nullptr, std::move(options));
  run(create_table(db, "accounts"));
  auto a = insert_account(1);
  for (int64_t n = 2; n <= 4; ++n) {
    EXPECT_EQ(balance(a), n - 1);
    EXPECT_EQ(balance(a), n - 1);  // the second read may be a cache hit
    set_balance(a, n);
  }
  EXPECT_EQ(balance(a), 4);
  EXPECT_GT(cache.entry_count(), 0u);
}

TEST_F(DatabaseTest, SnapshotOutsideTheKeptVersionsFails) {
  Database& db = open();
  const RepeatableTimestamp latest = db.now_ts_for_reads();
  const auto newer = RepeatableTimestamp::new_validated(latest.ts().succ());
  EXPECT_EQ(catch_error([&] { db.snapshot(newer); }).message,
            "Timestamp " + newer.display() + " is more recent than latest_ts " + latest.display());
  const auto older = RepeatableTimestamp::new_validated(latest.ts().pred());
  EXPECT_EQ(catch_error([&] { db.snapshot(older); }).message,
            "Timestamp " + older.display() + " is too early, retry with a higher timestamp");
  EXPECT_THROW(
      run(db.begin_with_repeatable_ts(common::identity::Identity::system(), newer, nullptr)),
      errors::Error);
  EXPECT_EQ(db.snapshot(latest).timestamp(), latest);
}

TEST_F(DatabaseTest, OverlappingCommitFailsWithOcc) {
  Database& db = open();
  run(create_table(db, "accounts"));
  auto a = insert_account(1);
  auto b = insert_account(2);

  Transaction slow = run(db.begin_system());
  EXPECT_EQ(int_field(run(must_get(slow, a)), "balance"), 1);
  const Timestamp conflicting = set_balance(a, 5);
  run(slow.replace_inner(b, int_object({{"balance", 3}})));
  auto failure = catch_error([&] { run(db.commit_with_write_source(std::move(slow), "slow")); });
  ASSERT_TRUE(errors::is_occ(failure.error)) << failure.error.chain();
  auto write_ts = errors::occ_write_ts(failure.error);
  ASSERT_TRUE(write_ts.has_value() && write_ts->has_value());
  EXPECT_EQ(Timestamp::from_write_timestamp(**write_ts), conflicting);
  EXPECT_EQ(balance(b), 2);
}

// The body of `execute_with_occ_retries` below: reads `a`, lets `conflicts` other commits change
// it before its own write, then moves 1 from `a` to `b`.
runtime::Future<int> transfer_with_interference(Database db, Transaction& tx,
                                                value::ResolvedDocumentId a,
                                                value::ResolvedDocumentId b, int* attempts,
                                                int conflicts) {
  ++*attempts;
  auto doc_a = co_await must_get(tx, a);
  auto doc_b = co_await must_get(tx, b);
  // (Objects are built before each co_await: g++ 12 mishandles braced temporaries inside one.)
  if (*attempts <= conflicts) {
    Transaction other = co_await db.begin_system();
    value::QuorvaObject raised = int_object({{"balance", int_field(doc_a, "balance") + 100}});
    co_await other.replace_inner(a, std::move(raised));
    const char* source = "interference";
    co_await db.commit_with_write_source(std::move(other), source);
  }
  value::QuorvaObject new_a = int_object({{"balance", int_field(doc_a, "balance") - 1}});
  value::QuorvaObject new_b = int_object({{"balance", int_field(doc_b, "balance") + 1}});
  co_await tx.replace_inner(a, std::move(new_a));
  co_await tx.replace_inner(b, std::move(new_b));
  co_return *attempts;
}

TEST_F(DatabaseTest, ExecuteWithOccRetriesRetriesConflictsOnly) {
  Database& db = open();
  run(create_table(db, "accounts"));
  auto a = insert_account(10);
  auto b = insert_account(0);
  const auto source = WriteSource::system("transfer");

  // One conflict: the second attempt commits on top of the interfering write.
  int attempts = 0;
  auto result = run(db.execute_with_occ_retries(
      common::identity::Identity::system(), nullptr, source,
      [&](Transaction& tx) { return transfer_with_interference(db, tx, a, b, &attempts, 1); }));
  EXPECT_EQ(result.value, 2);
  EXPECT_EQ(result.stats.retries, 1u);
  EXPECT_EQ(result.ts, db.now_ts_for_reads().ts());
  EXPECT_EQ(balance(a), 109);
  EXPECT_EQ(balance(b), 1);

  // Conflicts every time: three attempts, then the last conflict.
  attempts = 0;
  auto failure = catch_error([&] {
    run(db.execute_with_occ_retries(
        common::identity::Identity::system(), nullptr, source,
        [&](Transaction& tx) { return transfer_with_interference(db, tx, a, b, &attempts, 99); }));
  });
  EXPECT_TRUE(errors::is_occ(failure.error)) << failure.error.chain();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(balance(a), 409);
  EXPECT_EQ(balance(b), 1);

  // Any other error ends it at once.
  attempts = 0;
  auto plain = catch_error([&] {
    run(db.execute_with_occ_retries(common::identity::Identity::system(), nullptr, source,
                                    [&](Transaction&) -> runtime::Future<int> {
                                      ++attempts;
                                      throw errors::Error("body failed");
                                      co_return 0;
                                    }));
  });
  EXPECT_EQ(plain.message, "body failed");
  EXPECT_EQ(attempts, 1);
}

// The general loop: the caller's predicate picks what is retried, the caller's limit counts
// failed attempts (no sleep after the last), and a limit of 0 makes no attempt at all.
TEST_F(DatabaseTest, ExecuteWithRetriesUsesTheCallersPredicateAndLimit) {
  Database& db = open();
  run(create_table(db, "accounts"));
  auto a = insert_account(10);
  const auto source = WriteSource::system("finish_push");
  const sync_types::Backoff backoff(sync_types::Duration::from_millis(10),
                                    sync_types::Duration::from_secs(2));
  const auto transient = [](const errors::Error& e) { return e.display() == "transient"; };
  // Fails with "transient" on the first `failures` attempts, then writes.
  int attempts = 0;
  auto flaky = [&](int failures) {
    return [&attempts, failures, a](Transaction& tx) -> runtime::Future<int> {
      ++attempts;
      if (attempts <= failures) throw errors::Error("transient");
      value::QuorvaObject raised = int_object({{"balance", 11}});
      co_await tx.replace_inner(a, std::move(raised));
      co_return attempts;
    };
  };

  log::CapturedLogs logs;
  auto result = run(db.execute_with_retries(common::identity::Identity::system(), 3, backoff,
                                            nullptr, transient, source, flaky(2)));
  EXPECT_EQ(result.value, 3);
  EXPECT_EQ(result.stats.retries, 2u);
  EXPECT_EQ(balance(a), 11);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Retrying transaction"));
  EXPECT_FALSE(logs.contains("Giving up"));

  struct Case {
    uint32_t max_failures;
    int failures;
    int attempts;
    std::string message;
  };
  for (const Case& c : {Case{1, 99, 1, "transient"}, Case{2, 99, 2, "transient"},
                        Case{0, 0, 0, "Error was not returned from commit"}}) {
    SCOPED_TRACE(c.max_failures);
    attempts = 0;
    logs.clear();
    auto failure = catch_error([&] {
      run(db.execute_with_retries(common::identity::Identity::system(), c.max_failures, backoff,
                                  nullptr, transient, source, flaky(c.failures)));
    });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_TRUE(logs.contains(log::Level::warn, "Giving up on retrying transaction"));
    // The last failure is not followed by a retry announcement.
    size_t retries_logged = 0;
    for (const log::Record& r : logs.records()) {
      if (r.message.find("Retrying transaction") != std::string::npos) ++retries_logged;
    }
    EXPECT_EQ(retries_logged, static_cast<size_t>(std::max(c.attempts - 1, 0)));
  }

  // What the predicate refuses ends the call at once, an OCC conflict among them.
  attempts = 0;
  auto refused = catch_error([&] {
    run(db.execute_with_retries(common::identity::Identity::system(), 5, backoff, nullptr,
                                [](const errors::Error&) { return false; }, source, flaky(99)));
  });
  EXPECT_EQ(refused.message, "transient");
  EXPECT_EQ(attempts, 1);
}

runtime::Future<void> wait_and_flag(Database db, Timestamp ts, bool* done) {
  co_await db.wait_for_write_ts(ts);
  *done = true;
}

TEST_F(DatabaseTest, WaitForWriteTs) {
  Database& db = open();
  run(create_table(db, "accounts"));
  const Timestamp latest = db.now_ts_for_reads().ts();
  run(db.wait_for_write_ts(latest));  // already published: at once
  EXPECT_THROW(run(db.wait_for_write_ts(Timestamp::min())), errors::Error);

  bool done = false;
  auto waiter = rt_->spawn("waiter", wait_and_flag(db, latest.succ(), &done));
  rt_->run_until_idle();
  EXPECT_FALSE(done);
  insert_account(1);
  run(waiter->join());
  EXPECT_TRUE(done);
}

runtime::Future<void> subscribe_and_record(Database db, Token token,
                                           std::optional<std::optional<Timestamp>>* out) {
  *out = co_await db.subscribe_and_wait_for_invalidation(std::move(token));
}

TEST_F(DatabaseTest, SubscriptionWakesOnlyForOverlappingCommits) {
  Database& db = open();
  run(create_table(db, "accounts"));
  auto a = insert_account(1);
  auto b = insert_account(2);

  Transaction reader = run(db.begin_system());
  run(must_get(reader, a));
  Token token = std::move(reader).into_token();

  std::optional<std::optional<Timestamp>> invalidated;
  auto task = rt_->spawn("subscriber", subscribe_and_record(db, token, &invalidated));
  rt_->run_until_idle();
  set_balance(b, 20);
  rt_->run_until_idle();
  EXPECT_FALSE(invalidated.has_value());

  const Timestamp write_a = set_balance(a, 10);
  run(task->join());
  ASSERT_TRUE(invalidated.has_value());
  EXPECT_EQ(*invalidated, std::optional<Timestamp>(write_a));

  // A token whose reads were overwritten before it subscribes is invalid at once.
  std::optional<std::optional<Timestamp>> late;
  run(subscribe_and_record(db, token, &late));
  EXPECT_EQ(*late, std::optional<Timestamp>(write_a));
}

TEST_F(DatabaseTest, WriteThroughputLimitRefusesAfterLargeCommits) {
  Database& db = open();
  run(create_table(db, "blobs"));
  db.check_write_throughput_limit();

  // Five documents of about 900 KB: above the default 4 MiB per second.
  Transaction tx = run(db.begin_system());
  for (int i = 0; i < 5; ++i) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("data"),
                       value::QuorvaValue::string(std::string(900 * 1000, 'x')));
    run(insert_doc(tx, "blobs", value::QuorvaObject::try_from(std::move(m))));
  }
  run(db.commit_with_write_source(std::move(tx), "big"));
  auto refused = catch_error([&] { db.check_write_throughput_limit(); });
  EXPECT_TRUE(errors::is_rate_limited(refused.error));
  EXPECT_EQ(errors::short_msg(refused.error), "TooManyWrites");

  // Once the window has passed, mutations may run again.
  rt_->advance(std::chrono::seconds(2));
  db.check_write_throughput_limit();
}

TEST_F(DatabaseTest, LoadIndexesIntoMemoryHoldsTheTablesIndexes) {
  Database& db = open();
  run(create_table(db, "accounts"));
  auto a = insert_account(4);
  const value::TabletId tablet = a.tablet_id;
  const auto by_id = db.latest_snapshot().index_registry.must_get_by_id(tablet).id();
  EXPECT_FALSE(db.latest_snapshot().in_memory_indexes->holds(by_id));
  run(db.load_indexes_into_memory({value::TableName::from_str("accounts")}));
  EXPECT_TRUE(db.latest_snapshot().in_memory_indexes->holds(by_id));
  EXPECT_EQ(balance(a), 4);
  set_balance(a, 5);
  EXPECT_EQ(balance(a), 5);
}

TEST_F(DatabaseTest, BeginTxCreatesDocumentsNoEarlierThanItsSnapshot) {
  Database& db = open();
  run(create_table(db, "accounts"));
  const Timestamp published = db.now_ts_for_reads().ts();
  // Restart with a wall clock an hour behind the stored timestamps.
  close();
  open(runtime::TestRuntime::make(
      8, runtime::SystemTime(std::chrono::nanoseconds(static_cast<int64_t>(published.nanos()))) -
             std::chrono::hours(1)));
  Transaction tx = run(db_->begin_system());
  EXPECT_GE(tx.next_creation_time(), common::document::CreationTime::try_from(published));

  DatabaseSnapshot view = db_->latest_database_snapshot();
  Transaction exported = view.begin_tx(common::identity::Identity::system(), nullptr,
                                       TextSearchMode::SearchNotEnabled);
  EXPECT_NE(dynamic_cast<const SearchNotEnabled*>(exported.index().text_index_snapshot().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<const TextIndexManagerSnapshot*>(tx.index().text_index_snapshot().get()),
            nullptr);
  EXPECT_EQ(exported.begin_timestamp(), view.timestamp());
}

TEST_F(DatabaseTest, ShutdownRefusesLaterCommitsAndSubscriptions) {
  Database& db = open();
  run(create_table(db, "accounts"));
  Transaction tx = run(db.begin_system());
  run(insert_doc(tx, "accounts", int_object({{"balance", 1}})));
  Transaction reader = run(db.begin_system());
  Token token = std::move(reader).into_token();

  run(db.shutdown());
  rt_->run_until_idle();
  auto commit = catch_error([&] { run(db.commit_with_write_source(std::move(tx), "late")); });
  EXPECT_EQ(commit.error.root().display(), "Database Shutting Down");
  EXPECT_TRUE(errors::is_operational_internal_server_error(commit.error));
  auto subscribe = catch_error([&] { run(db.subscribe_and_wait_for_invalidation(token)); });
  EXPECT_EQ(subscribe.error.root().display(), "Database Shutting Down");
  run(db.shutdown());  // a second shutdown does nothing
  db_.reset();
  store_.reset();
}

}  // namespace database_test
}  // namespace
}  // namespace quorva::database
