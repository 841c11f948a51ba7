// The committer client's preparation of a commit (id reuse, nesting) and its answers once the
// committer is gone, over a whole database on SQLite.
// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/committer_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/bootstrap_model/index_metadata.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/index.h"
#include "database/database.h"
#include "database/tests/database_test_util.h"
#include "errors/error_metadata.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database {
namespace {
namespace committer_client_test {

using namespace testing;  // NOLINT

class CommitterClientTest : public ::testing::Test {
 protected:
  CommitterClientTest() {
    rt_ = runtime::TestRuntime::make(3);
    store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    db_.emplace(run(Database::load(store_, rt_, DatabaseOptions{})));
    run(create_table(*db_, "items"));
  }
  ~CommitterClientTest() override {
    if (db_) run(db_->shutdown());
    db_.reset();
    store_.reset();
    rt_->run_until_idle();
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }

  value::ResolvedDocumentId insert(int64_t n) {
    Transaction tx = run(db_->begin_system());
    auto id = run(insert_doc(tx, "items", int_object({{"n", n}})));
    run(db_->commit_with_write_source(std::move(tx), "insert"));
    return id;
  }

  // A transaction that inserts documents under the given ids (as an import would).
  Transaction insert_with_ids(const std::vector<value::ResolvedDocumentId>& ids) {
    Transaction tx = run(db_->begin_system());
    for (const auto& id : ids) {
      run(tx.insert_pending_document(common::document::PendingDocument::make(
          id, tx.take_next_creation_time(),
          value::PendingValue(value::QuorvaValue(int_object({{"n", 0}}))))));
    }
    return tx;
  }

  // The error metadata's short message and message of a failed commit.
  std::pair<std::string, std::string> commit_failure(Transaction tx) {
    try {
      run(db_->commit_with_write_source(std::move(tx), "test"));
    } catch (const errors::Error& e) {
      const auto* md = e.find<errors::ErrorMetadata>();
      if (md == nullptr) return {"", e.chain()};
      return {std::string(md->short_msg.view()), std::string(md->msg.view())};
    }
    ADD_FAILURE() << "expected the commit to fail";
    return {};
  }

  TempDir dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  std::optional<Database> db_;
};

TEST_F(CommitterClientTest, ReusedIdsAreRefusedNamingTheSmallestOne) {
  const auto a = insert(1);
  const auto b = insert(2);
  const auto [first, second] = std::minmax(a, b);

  auto [tag, msg] = commit_failure(insert_with_ids({second, first}));
  EXPECT_EQ(tag, "DocumentExists");
  EXPECT_EQ(msg, "Cannot create document with _id " + first.developer_id.encode() +
                     " that already exists. Try to update it with `db.patch` or `db.replace`.");

  {
    Transaction tx = run(db_->begin_system());
    run(tx.delete_inner(a));
    run(db_->commit_with_write_source(std::move(tx), "delete"));
  }
  auto [tag2, msg2] = commit_failure(insert_with_ids({a}));
  EXPECT_EQ(tag2, "DocumentDeleted");
  EXPECT_EQ(msg2, "Cannot recreate document with _id " + a.developer_id.encode() +
                      " that was deleted. Try to insert it without an _id or insert into another "
                      "table.");
}

// Commits checked at the same time share their reads of persistence; each still gets the answer
// for its own ids only.
TEST_F(CommitterClientTest, ConcurrentCommitsAreCheckedForReusedIdsEachOnItsOwn) {
  const auto a = insert(1);
  const auto b = insert(2);
  struct Case {
    const char* name;
    std::vector<value::ResolvedDocumentId> reused;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, ""},
      {"reuses a", {a}, "DocumentExists"},
      {"fresh again", {}, ""},
      {"reuses b", {b}, "DocumentExists"},
      {"fresh at the end", {}, ""},
  };
  std::vector<std::optional<Transaction>> txs;
  std::vector<value::ResolvedDocumentId> fresh;
  for (const Case& c : cases) {
    if (c.reused.empty()) {
      Transaction tx = run(db_->begin_system());
      fresh.push_back(run(insert_doc(tx, "items", int_object({{"n", 3}}))));
      txs.emplace_back(std::move(tx));
    } else {
      txs.emplace_back(insert_with_ids(c.reused));
    }
  }
  std::vector<std::string> tags(cases.size(), "unfinished");
  std::vector<std::unique_ptr<runtime::SpawnHandle>> commits;
  for (size_t i = 0; i < cases.size(); ++i) {
    commits.push_back(rt_->spawn(runtime::task_names::kMain, [&, i]() -> runtime::Future<void> {
      try {
        co_await db_->commit_with_write_source(std::move(*txs[i]), "concurrent");
        tags[i] = "";
      } catch (const errors::Error& e) {
        const auto* md = e.find<errors::ErrorMetadata>();
        tags[i] = md != nullptr ? std::string(md->short_msg.view()) : e.chain();
      }
    }));
  }
  for (auto& commit : commits) run(commit->join());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(tags[i], cases[i].tag) << cases[i].name;

  Transaction check = run(db_->begin_system());
  for (const auto& id : fresh) EXPECT_TRUE(run(check.get(id)).has_value());
}

TEST_F(CommitterClientTest, OpenSubTransactionIsRefusedBeforeQueueing) {
  const auto id = insert(1);
  Transaction tx = run(db_->begin_system());
  ASSERT_TRUE(run(tx.get(id)).has_value());
  tx.begin_subtransaction();
  auto [tag, msg] = commit_failure(std::move(tx));
  EXPECT_EQ(tag, "");
  EXPECT_NE(msg.find("Nested transaction in progress"), std::string::npos) << msg;
}

TEST_F(CommitterClientTest, CommitsAfterShutdownGetTheShutdownError) {
  insert(1);
  run(db_->shutdown());
  Transaction tx = run(db_->begin_system());
  run(insert_doc(tx, "items", int_object({{"n", 2}})));
  auto [tag, msg] = commit_failure(std::move(tx));
  EXPECT_EQ(tag, "InternalServerError");
  EXPECT_EQ(msg, "Your request couldn't be completed. Try again later.");
  db_.reset();
}

TEST_F(CommitterClientTest, NewDatabaseIndexesGetPersistenceIndexIdsInDocumentIdOrder) {
  namespace bm = common::bootstrap_model;
  Transaction tx = run(db_->begin_system());
  std::vector<value::ResolvedDocumentId> ids;
  for (std::string field : {"a", "b"}) {
    bm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str("items"), "by_" + field),
        bootstrap_model::enabled_database_index_config(
            common::types::IndexedFields({value::FieldPath::from_str(field)}))};
    ids.push_back(run(bootstrap_model::IndexModel(tx)._add_index(value::TableNamespace::global(),
                                                                 std::move(index))));
  }
  run(db_->commit_with_write_source(std::move(tx), "add_indexes"));
  std::sort(ids.begin(), ids.end());

  Transaction check = run(db_->begin_system());
  std::vector<int64_t> assigned;
  for (const auto& id : ids) {
    auto md = bm::TabletIndexMetadata::from_document(run(must_get(check, id))).into_value();
    const auto& database = std::get<bm::IndexConfig::Database>(md.config.v);
    ASSERT_TRUE(database.persistence_index_id.has_value());
    assigned.push_back(static_cast<int64_t>(database.persistence_index_id->value()));
  }
  ASSERT_EQ(assigned.size(), 2u);
  EXPECT_EQ(assigned[1], assigned[0] + 1);
}

// The send deadline of the committer channel: a full channel refuses after the timeout without
// delivering; room that frees up before it lets the message through.
TEST(CommitterChannelTest, SendWaitsForRoomUntilTheDeadline) {
  auto rt = runtime::TestRuntime::make(1);
  auto wake = std::make_shared<runtime::Notify>();
  auto channel = committer_channel::channel(1, wake);
  committer_channel::Sender& sender = channel.first;
  committer_channel::Receiver& receiver = channel.second;
  auto message = [] {
    auto [tx, rx] = runtime::oneshot<UnitReply>();
    return CommitterMessage(FinishTableSummaryBootstrapMessage{{}, std::move(tx)});
  };
  CommitterMessage first = message();
  ASSERT_EQ(sender.try_send(first), committer_channel::SendStatus::Sent);

  CommitterMessage second = message();
  const auto start = rt->elapsed();
  auto status =
      rt->block_on([](committer_channel::Sender& s, runtime::TestRuntime& rt,
                      CommitterMessage& m) -> runtime::Future<committer_channel::SendStatus> {
        co_return co_await s.send_timeout(rt, std::chrono::milliseconds(500), m);
      }(sender, *rt, second));
  EXPECT_EQ(status, committer_channel::SendStatus::Full);
  EXPECT_EQ(rt->elapsed() - start, std::chrono::milliseconds(500));
  std::optional<CommitterMessage> got;
  ASSERT_EQ(receiver.try_recv(got), committer_channel::RecvStatus::Message);
  // Only the first message was delivered.
  got.reset();
  EXPECT_EQ(receiver.try_recv(got), committer_channel::RecvStatus::Empty);

  // Full again; a place frees up 100 ms into the wait.
  ASSERT_EQ(sender.try_send(second), committer_channel::SendStatus::Sent);
  CommitterMessage third = message();
  rt->spawn_background(runtime::task_names::kMain,
                       [&receiver, rt = rt.get()]() -> runtime::Future<void> {
                         co_await rt->wait(std::chrono::milliseconds(100));
                         std::optional<CommitterMessage> m;
                         receiver.try_recv(m);
                       });
  status = rt->block_on([](committer_channel::Sender& s, runtime::TestRuntime& rt,
                           CommitterMessage& m) -> runtime::Future<committer_channel::SendStatus> {
    co_return co_await s.send_timeout(rt, std::chrono::milliseconds(500), m);
  }(sender, *rt, third));
  EXPECT_EQ(status, committer_channel::SendStatus::Sent);

  // With the receiver gone, sends fail as closed.
  { committer_channel::Receiver gone = std::move(receiver); }
  CommitterMessage fourth = message();
  EXPECT_EQ(sender.try_send(fourth), committer_channel::SendStatus::Closed);

  auto md = committer_full_error();
  EXPECT_EQ(md.short_msg.view(), "CommitterFullError");
  EXPECT_TRUE(md.code.is(errors::ErrorCode::Kind::Overloaded));
}

}  // namespace committer_client_test
}  // namespace
}  // namespace quorva::database
