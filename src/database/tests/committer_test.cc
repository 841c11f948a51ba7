// The committer over a real SQLite store: commit order, conflict checks against published and
// pending commits, pre-validation outcomes, publication order and the behaviour on a fatal
// persistence failure.
#include "database/committer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/database_errors.h"
#include "common/runtime/shutdown.h"
#include "common/runtime/task_names.h"
#include "database/commit_chain.h"
#include "database/pre_validation.h"
#include "database/tests/snapshot_test_util.h"
#include "database/tests/test_util.h"
#include "database/transaction.h"
#include "errors/error_chain.h"

namespace quorva::database {
namespace {
namespace committer_test {

using namespace testing;  // NOLINT
using common::document::testing::I;
using common::document::testing::O;
using runtime::Future;

// What the store does on one write call.
enum class Action { Pass, Gate, GateThenFail };

// The test's SQLite store with scripted write calls (Pass once the script runs out).
class ScriptedPersistence final : public cp::Persistence {
 public:
  explicit ScriptedPersistence(cp::Persistence* inner) : inner_(inner) {}

  std::vector<Action> script;
  size_t calls = 0;
  size_t completed = 0;
  std::vector<size_t> completion_order;
  size_t globals_written = 0;
  std::shared_ptr<runtime::AsyncEvent> gate = runtime::AsyncEvent::make();

  bool is_fresh() override { return inner_->is_fresh(); }
  cp::PersistenceReaderPtr reader() override { return inner_->reader(); }
  Future<void> write(std::span<const cp::DocumentLogEntry> documents,
                     std::span<const cp::PersistenceIndexEntry> indexes,
                     cp::ConflictStrategy strategy) override {
    const size_t call = calls++;
    const Action action = call < script.size() ? script[call] : Action::Pass;
    if (action != Action::Pass) co_await gate->wait();
    if (action == Action::GateThenFail) throw errors::Error("disk on fire");
    co_await inner_->write(documents, indexes, strategy);
    ++completed;
    completion_order.push_back(call);
  }
  Future<void> write_persistence_global(cp::PersistenceGlobalKey key, json::Value value) override {
    ++globals_written;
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
  cp::Persistence* inner_;
};

// The outcome of one commit sent from its own task.
struct Outcome {
  bool done = false;
  std::optional<Timestamp> ts;
  std::optional<errors::Error> error;
};

class CommitterTest : public ::testing::Test {
 protected:
  CommitterTest() {
    seed(store_, world_);
    snapshot_.emplace(store_.load(1, world_.globals()));
    persistence_ = std::make_shared<ScriptedPersistence>(&store_.persistence());
    auto [shutdown_tx, shutdown_rx] = runtime::oneshot<errors::Error>();
    shutdown_rx_.emplace(std::move(shutdown_rx));
    auto [reader, writer] = new_snapshot_manager(SnapshotManager(ts(1), *snapshot_, ts(1)));
    snapshot_reader_.emplace(reader);
    log_.emplace(new_write_log(ts(1)));
    client_.emplace(Committer::start(log_->writer, std::move(writer), persistence_, runtime(),
                                     std::make_shared<cp::NoopRetentionValidator>(),
                                     runtime::ShutdownSignal(std::move(shutdown_tx)),
                                     common::virtual_system_mapping::VirtualSystemMapping(),
                                     std::nullopt, "test"));
  }

  ~CommitterTest() override {
    client_.reset();
    store_.rt().run_until_idle();
  }

  static Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }
  runtime::RuntimePtr runtime() { return store_.rt().shared_from_this(); }

  BootstrapTableIds bootstrap() const {
    return BootstrapTableIds{{world_.tables, world_.number(world_.tables)}, world_.index};
  }

  // A transaction begun at `begin` that inserts user document `n`; with `read_users` it read the
  // whole `users` table first.
  std::unique_ptr<FinalTransaction> insert_tx(Timestamp begin, uint32_t n, bool read_users) {
    auto tx = std::make_unique<FinalTransaction>(FinalTransaction{
        snapshot_->table_mapping(), snapshot_->component_registry,
        RepeatableTimestamp::new_validated(begin), TransactionReadSet(), Writes(), nullptr, {}});
    if (read_users) {
      tx->reads.record_indexed_derived(
          common::types::TabletIndexName::create_reserved(world_.users, "by_id"),
          common::types::IndexedFields::by_id(), common::interval::Interval::all());
    }
    ResolvedDocument d = world_.doc(world_.users, n, O({{"n", I(n)}}));
    tx->writes.update(
        bootstrap(), false, tx->reads, d.id(), std::nullopt,
        common::document::PendingDocument::make(d.id(), d.creation_time(),
                                                value::PendingValue(value::QuorvaValue(d.value()))),
        TransactionLimits::defaults());
    return tx;
  }

  // Sends the commit from a task of its own; the outcome fills in as the runtime runs.
  std::shared_ptr<Outcome> send(std::unique_ptr<FinalTransaction> tx) {
    auto out = std::make_shared<Outcome>();
    CommitterClient client = *client_;
    store_.rt().spawn_background(
        runtime::task_names::kMain, [client, tx = std::move(tx), out]() mutable -> Future<void> {
          try {
            Timestamp t = co_await client.send_commit(std::move(tx), WriteSource::system("test"));
            out->ts = t;
          } catch (const errors::Error& e) {
            out->error = e;
          }
          out->done = true;
        });
    store_.rt().run_until_idle();
    return out;
  }

  // Runs (moving the clock when idle) until every outcome is in.
  void wait_all(const std::vector<std::shared_ptr<Outcome>>& outs) {
    store_.run(
        [](std::vector<std::shared_ptr<Outcome>> outs, runtime::RuntimePtr rt) -> Future<void> {
          for (;;) {
            bool all = true;
            for (const auto& o : outs) all = all && o->done;
            if (all) co_return;
            co_await rt->wait(std::chrono::milliseconds(1));
          }
        }(outs, runtime()));
  }

  World world_;
  Store store_;
  std::optional<Snapshot> snapshot_;
  std::shared_ptr<ScriptedPersistence> persistence_;
  std::optional<runtime::OneShotReceiver<errors::Error>> shutdown_rx_;
  std::optional<SnapshotManagerReader> snapshot_reader_;
  std::optional<WriteLogHandles> log_;
  std::optional<CommitterClient> client_;
};

bool is_shutdown_error(const errors::Error& e) {
  const auto* md = e.find<errors::ErrorMetadata>();
  return md != nullptr && md->short_msg.view() == "InternalServerError" &&
         e.chain().find("Database Shutting Down") != std::string::npos;
}

TEST_F(CommitterTest, CommitsPublishInOrderWhenALaterWriteFinishesFirst) {
  persistence_->script = {Action::Gate};
  auto a = send(insert_tx(ts(1), 1, false));
  ASSERT_EQ(persistence_->calls, 1u);
  auto b = send(insert_tx(ts(1), 2, false));
  // B's rows are stored while A's write still waits...
  ASSERT_EQ(persistence_->calls, 2u);
  ASSERT_EQ(persistence_->completion_order, std::vector<size_t>{1});
  // ...but B is neither answered nor visible before A.
  EXPECT_FALSE(b->done);
  EXPECT_FALSE(a->done);
  EXPECT_EQ(log_->reader.max_ts(), ts(1));
  EXPECT_EQ(Timestamp((*snapshot_reader_).lock()->latest_ts()), ts(1));

  persistence_->gate->set();
  wait_all({a, b});
  ASSERT_TRUE(a->ts && b->ts) << (a->error ? a->error->chain() : b->error->chain());
  // The test clock stands still: consecutive commits get consecutive nanoseconds.
  EXPECT_EQ(*b->ts, a->ts->succ());
  EXPECT_EQ(persistence_->completion_order, (std::vector<size_t>{1, 0}));
  std::vector<Timestamp> versions = (*snapshot_reader_).lock()->version_timestamps();
  auto pos_a = std::find(versions.begin(), versions.end(), *a->ts);
  auto pos_b = std::find(versions.begin(), versions.end(), *b->ts);
  ASSERT_NE(pos_a, versions.end());
  ASSERT_NE(pos_b, versions.end());
  EXPECT_LT(pos_a, pos_b);
  EXPECT_GE(log_->reader.max_ts(), *b->ts);
}

TEST_F(CommitterTest, ConflictWithAPendingUnpublishedCommit) {
  persistence_->script = {Action::Gate};
  auto a = send(insert_tx(ts(1), 1, false));
  ASSERT_EQ(persistence_->calls, 1u);
  ASSERT_FALSE(a->done);
  // B read every user at the begin timestamp; A's insert is pending (timestamped, not yet in the
  // write log), and still conflicts.
  auto b = send(insert_tx(ts(1), 2, true));
  ASSERT_TRUE(b->done);
  ASSERT_TRUE(b->error.has_value());
  EXPECT_TRUE(errors::is_occ(*b->error)) << b->error->chain();
  EXPECT_EQ(persistence_->calls, 1u);

  persistence_->gate->set();
  wait_all({a});
  EXPECT_TRUE(a->ts.has_value());
}

TEST_F(CommitterTest, WriteAtTheBeginTimestampDoesNotConflictButALaterOneDoes) {
  auto a = send(insert_tx(ts(1), 1, false));
  wait_all({a});
  ASSERT_TRUE(a->ts.has_value());
  const Timestamp ta = *a->ts;

  // Through pre-validation alone: the log's newest entry is A at `ta`.
  {
    WriteLogSnapshot snapshot = log_->reader.snapshot();
    ASSERT_EQ(snapshot.max_ts(), ta);
    std::vector<CommitRequest> requests;
    for (Timestamp begin : {ta, ta.pred(), ts(0)}) {
      auto [tx, rx] = runtime::oneshot<CommitReply>();
      requests.push_back(CommitRequest{std::nullopt, std::nullopt, std::move(tx),
                                       insert_tx(begin, 9, true), WriteSource::system("test"), {}});
    }
    // Only a batch begun at or after the newest entry is known valid without a check.
    EXPECT_FALSE(needs_no_check(snapshot, requests));
    {
      auto [tx, rx] = runtime::oneshot<CommitReply>();
      std::vector<CommitRequest> at_newest;
      at_newest.push_back(CommitRequest{std::nullopt, std::nullopt, std::move(tx),
                                        insert_tx(ta, 9, true), WriteSource::system("test"), {}});
      EXPECT_TRUE(needs_no_check(snapshot, at_newest));
    }
    std::vector<PreValidation> out = pre_validate_batch(snapshot, std::move(requests));
    ASSERT_EQ(out.size(), 3u);
    // Begun at A's timestamp: A's write is not after the reads.
    ASSERT_TRUE(std::holds_alternative<Timestamp>(out[0].outcome));
    EXPECT_EQ(std::get<Timestamp>(out[0].outcome), ta);
    // Begun just before: A's write lies in (begin, max_ts].
    ASSERT_TRUE(std::holds_alternative<errors::Error>(out[1].outcome));
    EXPECT_TRUE(errors::is_occ(std::get<errors::Error>(out[1].outcome)));
    // Before what the log keeps: out of retention, without disturbing the others.
    ASSERT_TRUE(std::holds_alternative<errors::Error>(out[2].outcome));
    EXPECT_TRUE(errors::is_out_of_retention(std::get<errors::Error>(out[2].outcome)));
  }
  EXPECT_TRUE(pre_validate_batch(log_->reader.snapshot(), {}).empty());

  // Through the committer.
  auto b = send(insert_tx(ta, 2, true));
  auto c = send(insert_tx(ta.pred(), 3, true));
  wait_all({b, c});
  ASSERT_TRUE(b->ts.has_value()) << b->error->chain();
  EXPECT_GT(*b->ts, ta);
  ASSERT_TRUE(c->error.has_value());
  EXPECT_TRUE(errors::is_occ(*c->error)) << c->error->chain();
  auto info = errors::occ_info(*c->error);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->table_name, std::optional<std::string>("users"));
}

TEST_F(CommitterTest, ReadOnlyCommitIsAnsweredWithItsBeginTimestamp) {
  auto tx = std::make_unique<FinalTransaction>(FinalTransaction{
      snapshot_->table_mapping(), snapshot_->component_registry,
      RepeatableTimestamp::new_validated(ts(1)), TransactionReadSet(), Writes(), nullptr, {}});
  auto out = send(std::move(tx));
  wait_all({out});
  ASSERT_TRUE(out->ts.has_value());
  EXPECT_EQ(*out->ts, ts(1));
  EXPECT_EQ(persistence_->calls, 0u);
  EXPECT_EQ(log_->reader.max_ts(), ts(1));
}

TEST_F(CommitterTest, NonTransientWriteFailureAnswersNoCommitWithSuccess) {
  persistence_->script = {Action::GateThenFail};
  auto a = send(insert_tx(ts(1), 1, false));
  auto b = send(insert_tx(ts(1), 2, false));
  auto c = send(insert_tx(ts(1), 3, false));
  ASSERT_EQ(persistence_->calls, 3u);
  // B and C are stored, but wait behind A.
  EXPECT_EQ(persistence_->completed, 2u);
  EXPECT_FALSE(b->done || c->done);

  persistence_->gate->set();
  wait_all({a, b, c});
  for (const auto& out : {a, b, c}) {
    EXPECT_FALSE(out->ts.has_value());
    ASSERT_TRUE(out->error.has_value());
    EXPECT_TRUE(is_shutdown_error(*out->error)) << out->error->chain();
  }
  // Nothing was published.
  EXPECT_EQ(log_->reader.max_ts(), ts(1));
  EXPECT_EQ(Timestamp((*snapshot_reader_).lock()->latest_ts()), ts(1));

  // The process is told to shut down, with the cause.
  ASSERT_TRUE(shutdown_rx_->ready());
  std::optional<errors::Error> fatal = shutdown_rx_->try_recv();
  ASSERT_TRUE(fatal.has_value());
  EXPECT_NE(fatal->chain().find("Write failed. Unsure if transaction committed to disk."),
            std::string::npos)
      << fatal->chain();
  EXPECT_NE(fatal->chain().find("disk on fire"), std::string::npos) << fatal->chain();

  // Later commits find the committer gone.
  auto d = send(insert_tx(ts(1), 4, false));
  wait_all({d});
  ASSERT_TRUE(d->error.has_value());
  EXPECT_TRUE(is_shutdown_error(*d->error)) << d->error->chain();
}

// Chained commits (a bulk load's batches): the later ones are validated while the first is being
// written, but their rows reach the store only after the earlier rows, and never when those
// failed; unchained, the store takes them in any order (the tests above).
class ChainedCommitTest : public CommitterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChainedCommitTest, RowsReachTheStoreInOrderAndNotPastAFailedWrite) {
  const bool fail = GetParam();
  persistence_->script = {fail ? Action::GateThenFail : Action::Gate};
  std::vector<std::shared_ptr<CommitChainLink>> links;
  std::vector<std::shared_ptr<Outcome>> outs;
  for (uint32_t i = 0; i < 3; ++i) {
    links.push_back(CommitChainLink::make());
    auto tx = insert_tx(ts(1), i + 1, false);
    tx->chain = CommitChain{i == 0 ? nullptr : links[i - 1], links[i]};
    outs.push_back(send(std::move(tx)));
  }
  // All three validated (the committer holds their timestamps); only the first at the store.
  EXPECT_EQ(persistence_->calls, 1u);
  for (const auto& out : outs) EXPECT_FALSE(out->done);
  for (const auto& link : links) EXPECT_FALSE(link->is_finished());

  persistence_->gate->set();
  wait_all(outs);
  for (const auto& link : links) EXPECT_TRUE(link->is_finished());
  if (!fail) {
    for (const auto& out : outs) ASSERT_TRUE(out->ts.has_value()) << out->error->chain();
    EXPECT_LT(*outs[0]->ts, *outs[1]->ts);
    EXPECT_LT(*outs[1]->ts, *outs[2]->ts);
    EXPECT_EQ(persistence_->completion_order, (std::vector<size_t>{0, 1, 2}));
  } else {
    for (const auto& out : outs) {
      ASSERT_TRUE(out->error.has_value());
      EXPECT_FALSE(out->ts.has_value());
    }
    // Neither later commit wrote a row.
    EXPECT_EQ(persistence_->calls, 1u);
    EXPECT_EQ(persistence_->completed, 0u);
    EXPECT_TRUE(shutdown_rx_->ready());
  }
}

INSTANTIATE_TEST_SUITE_P(EarlierWrite, ChainedCommitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fails" : "Succeeds";
                         });

TEST_F(CommitterTest, IdleBumpConsumesATimestamp) {
  auto a = send(insert_tx(ts(1), 1, false));
  wait_all({a});
  ASSERT_TRUE(a->ts.has_value());
  const size_t before = persistence_->globals_written;
  // The bump follows the last commit after MAX_REPEATABLE_TIMESTAMP_COMMIT_DELAY (5 s).
  store_.rt().advance(std::chrono::seconds(6));
  store_.rt().run_until_idle();
  ASSERT_EQ(persistence_->globals_written, before + 1);
  const Timestamp bumped = log_->reader.max_ts();
  EXPECT_GT(bumped, *a->ts);
  EXPECT_EQ(Timestamp((*snapshot_reader_).lock()->latest_ts()), bumped);
  EXPECT_EQ((*snapshot_reader_).lock()->persisted_max_repeatable_ts(), bumped);

  auto b = send(insert_tx(*a->ts, 2, false));
  wait_all({b});
  ASSERT_TRUE(b->ts.has_value());
  EXPECT_GT(*b->ts, bumped);
}

TEST_F(CommitterTest, BumpWithPendingCommitsStopsBeforeTheOldestAndPublishesAfterThem) {
  persistence_->script = {Action::Gate};
  auto a = send(insert_tx(ts(1), 1, false));
  ASSERT_EQ(persistence_->calls, 1u);
  // The bump timer fires while A is pending.
  store_.rt().advance(std::chrono::seconds(6));
  store_.rt().run_until_idle();
  ASSERT_FALSE(a->done);
  EXPECT_EQ((*snapshot_reader_).lock()->persisted_max_repeatable_ts(), ts(1));

  persistence_->gate->set();
  wait_all({a});
  ASSERT_TRUE(a->ts.has_value());
  store_.rt().run_until_idle();
  // The bump was published after A: one nanosecond below A, so it added no version.
  EXPECT_EQ((*snapshot_reader_).lock()->persisted_max_repeatable_ts(), a->ts->pred());
  EXPECT_EQ(Timestamp((*snapshot_reader_).lock()->latest_ts()), *a->ts);
  EXPECT_EQ(log_->reader.max_ts(), *a->ts);
}

TEST_F(CommitterTest, StartUpMessages) {
  // Loading in-memory indexes overwrites the latest snapshot and keeps commits flowing.
  store_.run(client_->load_indexes_into_memory({value::TableName::from_str("users")}));
  auto a = send(insert_tx(ts(1), 1, false));
  wait_all({a});
  ASSERT_TRUE(a->ts.has_value());

  // Managers built before the latest timestamp must be ready to be caught up.
  auto stale = catch_error([&] {
    store_.run(client_->finish_search_and_vector_bootstrap(
        TextIndexManager::bootstrapping(), VectorIndexManager::ready(), {world_.users}, ts(1)));
  });
  EXPECT_NE(stale.chain.find("Trying to update search index while it's still bootstrapping"),
            std::string::npos)
      << stale.chain;
  // Built at the latest timestamp: installed as they are, without reading persistence.
  store_.run(client_->finish_search_and_vector_bootstrap(
      TextIndexManager::bootstrapping(), VectorIndexManager::ready(), {world_.users}, *a->ts));
  EXPECT_TRUE((*snapshot_reader_).lock()->latest_snapshot().text_indexes.is_bootstrapping());
  // Caught up over A's revision.
  store_.run(client_->finish_search_and_vector_bootstrap(
      TextIndexManager::ready(), VectorIndexManager::ready(), {world_.users}, ts(1)));
  EXPECT_FALSE((*snapshot_reader_).lock()->latest_snapshot().text_indexes.is_bootstrapping());

  // Table summaries: computed from persistence, installed in the latest snapshot, and kept by
  // the commits after.
  EXPECT_FALSE((*snapshot_reader_).lock()->latest_snapshot().table_summaries.has_value());
  store_.run(client_->finish_table_summary_bootstrap());
  Snapshot latest = (*snapshot_reader_).lock()->latest_snapshot();
  ASSERT_TRUE(latest.table_summaries.has_value());
  const uint64_t users = latest.table_summaries->tablet_count(world_.users);
  EXPECT_GE(users, 1u);  // A
  auto b = send(insert_tx(*a->ts, 2, false));
  wait_all({b});
  EXPECT_TRUE(b->ts.has_value());
  EXPECT_EQ((*snapshot_reader_).lock()->latest_snapshot().table_summaries->tablet_count(world_.users),
            users + 1);
}

TEST_F(CommitterTest, AllClientsGoneEndsTheCommitterQuietly) {
  client_.reset();
  store_.rt().run_until_idle();
  EXPECT_FALSE(shutdown_rx_->try_recv().has_value());
}

}  // namespace committer_test
}  // namespace
}  // namespace quorva::database
