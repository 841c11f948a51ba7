// The document syscalls of queries and mutations over real SQLite transactions: writes with their
// answers and refusals, counts, pages with their cursors and split states, and the synchronous
// syscalls.
#include "isolate/environment/udf/db_syscalls.h"

#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json/json.h"
#include "database/tests/sqlite_database_test.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "isolate/environment/udf/syscall_table.h"
#include "isolate/environment/udf/tests/syscall_test_provider.h"
#include "model/tests/store_test_util.h"

namespace quorva::isolate {
namespace {
namespace db_syscalls_test {

using testing::TestSyscallProvider;
using Phase = TestSyscallProvider::Phase;

struct Failure {
  std::string message;
  std::optional<std::string> tag;
};

// On both drivers, with the system tables of a started server and table counts available.
class DbSyscallsTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run(od_->db->finish_table_summary_bootstrap());
  }

  std::unique_ptr<TestSyscallProvider> provider(database::Transaction& tx) {
    return std::make_unique<TestSyscallProvider>(od_->rt, tx);
  }

  std::string call(TestSyscallProvider& p, std::string_view name, std::string_view args) {
    AsyncSyscallFn fn = find_async_syscall(name);
    EXPECT_NE(fn, nullptr) << name;
    return run(fn(p, json::parse(args)));
  }
  Failure fail(TestSyscallProvider& p, std::string_view name, std::string_view args) {
    errors::Error e = run_error(find_async_syscall(name)(p, json::parse(args)));
    const auto* md = errors::find_metadata(e);
    return Failure{e.display(),
                   md != nullptr ? std::optional<std::string>(md->short_msg.str()) : std::nullopt};
  }

  // Inserts `n` documents {"n": i} into `table` and commits them.
  std::vector<std::string> seed(std::string_view table, int n) {
    database::Transaction tx = begin();
    auto p = provider(tx);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      json::Value answer = json::parse(
          call(*p, "1.0/insert", fmt::format(R"({{"table":"{}","value":{{"n":{}}}}})", table, i)));
      ids.push_back(answer.find("_id")->as_string());
    }
    commit(std::move(tx));
    return ids;
  }

  static std::string scan(std::string_view table) {
    return fmt::format(
        R"({{"source":{{"type":"FullTableScan","tableName":"{}","order":"asc"}},"operators":[]}})",
        table);
  }
};

TEST_P(DbSyscallsTest, WritesAnswerTheirDocuments) {
  database::Transaction tx = begin();
  auto p = provider(tx);
  // The table does not exist yet: the first insert creates it, the second finds it.
  json::Value inserted =
      json::parse(call(*p, "1.0/insert", R"({"table":"notes","value":{"a":1,"b":"x"}})"));
  ASSERT_EQ(inserted.as_object().size(), 1u);
  const std::string id = inserted.find("_id")->as_string();
  call(*p, "1.0/insert", R"({"table":"notes","value":{"a":2}})");

  // A top-level {"$undefined": null} removes the field; an object replaces the field whole.
  json::Value patched = json::parse(call(
      *p, "1.0/shallowMerge",
      fmt::format(R"({{"id":"{}","value":{{"b":{{"$undefined":null}},"c":{{"d":1}}}}}})", id)));
  EXPECT_EQ(patched.find("b"), nullptr);
  EXPECT_EQ(json::to_string(*patched.find("c")), R"({"d":1.0})");
  EXPECT_EQ(patched.find("_id")->as_string(), id);
  ASSERT_NE(patched.find("_creationTime"), nullptr);

  // The commit-timestamp placeholder stays a placeholder in the answer.
  json::Value replaced = json::parse(call(
      *p, "1.0/replace",
      fmt::format(R"({{"table":"notes","id":"{}","value":{{"at":{{"$commitTs":null}}}}}})", id)));
  EXPECT_EQ(json::to_string(*replaced.find("at")), R"({"$commitTs":null})");
  EXPECT_EQ(replaced.find("a"), nullptr);
  EXPECT_EQ(*replaced.find("_creationTime"), *patched.find("_creationTime"));

  EXPECT_EQ(call(*p, "1.0/count", R"({"table":"notes"})"), "2.0");
  json::Value removed = json::parse(call(*p, "1.0/remove", fmt::format(R"({{"id":"{}"}})", id)));
  EXPECT_EQ(removed.find("_id")->as_string(), id);
  EXPECT_EQ(call(*p, "1.0/count", R"({"table":"notes"})"), "1.0");
  EXPECT_EQ(call(*p, "1.0/count", R"({"table":"nothing"})"), "0.0");

  // The placeholder resolves at commit; the deleted document is gone from the next transaction.
  commit(std::move(tx));
  database::Transaction after = begin();
  auto q = provider(after);
  EXPECT_EQ(call(*q, "1.0/count", R"(["notes"])"), "1.0");
  Failure gone = fail(*q, "1.0/remove", fmt::format(R"({{"id":"{}"}})", id));
  EXPECT_EQ(gone.tag, "NonexistentDocument");
  EXPECT_EQ(gone.message, "Delete on nonexistent document ID " + id);
}

TEST_P(DbSyscallsTest, ReplaceWithEqualValueWritesNothing) {
  std::vector<std::string> ids = seed("notes", 1);
  database::Transaction tx = begin();
  auto p = provider(tx);
  call(*p, "1.0/replace", fmt::format(R"({{"id":"{}","value":{{"n":0}}}})", ids[0]));
  EXPECT_TRUE(tx.writes().is_empty());
  // Its own "_id" is accepted in a replace value.
  call(*p, "1.0/replace",
       fmt::format(R"({{"id":"{}","value":{{"_id":"{}","n":1}}}})", ids[0], ids[0]));
  EXPECT_FALSE(tx.writes().is_empty());
}

TEST_P(DbSyscallsTest, WriteRefusals) {
  std::vector<std::string> ids = seed("notes", 1);
  const std::string id = ids[0];
  database::Transaction tx = begin();
  auto p = provider(tx);
  struct Case {
    std::string name;
    std::string args;
    Phase phase;
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      // System tables are refused before the phase is looked at.
      {"1.0/insert", R"({"table":"_storage","value":{}})", Phase::kImporting, "SystemTableError",
       "System tables can only be accessed with db.system."},
      {"1.0/insert", R"({"table":"notes","value":{}})", Phase::kImporting, "NoDbDuringImport",
       "Can't use database at import time"},
      // Patch asks for the transaction first, whatever its arguments.
      {"1.0/shallowMerge", R"({"id":5})", Phase::kImporting, "NoDbDuringImport",
       "Can't use database at import time"},
      {"1.0/insert", R"({"table":"1bad","value":[1]})", Phase::kExecuting, "InvalidArgument",
       "Invalid argument `value` for `db.insert`: Value must be an Object"},
      {"1.0/insert", R"({"table":"notes","value":{"_id":"x","at":{"$commitTs":null}}})",
       Phase::kExecuting, "InvalidDocumentError", "Document's _id field doesn't match"},
      {"1.0/shallowMerge", fmt::format(R"({{"table":"users","id":"{}","value":{{}}}})", id),
       Phase::kExecuting, "InvalidArgument",
       "Invalid argument `id` for `db.patch`: expected to be an Id<\"users\">, got "
       "Id<\"notes\"> instead."},
      {"1.0/replace", fmt::format(R"({{"id":"{}","value":"text"}})", id), Phase::kExecuting,
       "InvalidArgument", "Invalid argument `value` for `db.replace`: Value must be an Object"},
      {"1.0/remove", R"(["notes"])", Phase::kExecuting, "InvalidArgument",
       "Invalid arguments for `db.delete`: invalid length 1, expected struct RemoveArgs with 2 "
       "elements"},
      {"1.0/count", R"({"table":"1x"})", Phase::kExecuting, "InvalidArgument",
       "Invalid argument `table` for `db.count`: Invalid first character '1' in 1x: Identifiers "
       "must start with an alphabetic character or underscore"},
  };
  for (const Case& c : cases) {
    p->phase = c.phase;
    Failure f = fail(*p, c.name, c.args);
    EXPECT_EQ(f.tag, c.tag) << c.name << " " << c.args;
    EXPECT_EQ(f.message, c.message) << c.name << " " << c.args;
  }
  p->phase = Phase::kTxTaken;
  Failure taken = fail(*p, "1.0/count", R"({"table":"notes"})");
  EXPECT_EQ(taken.message, "Transaction missing due to concurrent component call");
  EXPECT_FALSE(taken.tag.has_value());
  // Nothing of it was written.
  EXPECT_TRUE(tx.writes().is_empty());
}

// A database whose table summaries are still being computed.
class CountBootstrapTest : public database::testing::SqliteDatabaseTest {};

TEST_F(CountBootstrapTest, CountIsUnavailable) {
  database::Transaction tx = begin();
  TestSyscallProvider p(rt_, tx);
  run(async_syscall::insert(p, json::parse(R"({"table":"notes","value":{}})")));
  errors::Error e = run_error(async_syscall::count(p, json::parse(R"({"table":"notes"})")));
  EXPECT_EQ(e.display(), "Table count unavailable while bootstrapping");
  EXPECT_TRUE(errors::is_feature_temporarily_unavailable(e));
}

TEST_P(DbSyscallsTest, PatchOfAMissingDocument) {
  std::vector<std::string> ids = seed("notes", 1);
  database::Transaction tx = begin();
  auto p = provider(tx);
  call(*p, "1.0/remove", fmt::format(R"({{"id":"{}"}})", ids[0]));
  Failure f = fail(*p, "1.0/shallowMerge", fmt::format(R"({{"id":"{}","value":{{}}}})", ids[0]));
  EXPECT_EQ(f.tag, "NonexistentDocument");
  EXPECT_EQ(f.message, "Update on nonexistent document ID " + ids[0]);
}

TEST_P(DbSyscallsTest, PagesWithCursors) {
  seed("notes", 5);
  // Page after page, each in a run of its own, as paginate() runs them.
  std::optional<std::string> cursor;
  std::vector<double> seen;
  for (int round = 0; round < 3; ++round) {
    database::Transaction tx = begin();
    auto p = provider(tx);
    json::Object args{{"query", json::parse(scan("notes"))}, {"pageSize", 2}};
    if (cursor) args.push_back("cursor", *cursor);
    json::Value page =
        json::parse(run(async_syscall::query_page(*p, json::Value(std::move(args)))));
    for (const json::Value& d : page.find("page")->as_array()) {
      seen.push_back(d.find("n")->as_number().as_double());
    }
    EXPECT_EQ(page.find("isDone")->as_bool(), round == 2) << round;
    EXPECT_TRUE(page.find("pageStatus")->is_null());
    EXPECT_TRUE(page.find("splitCursor") != nullptr);
    cursor = page.find("continueCursor")->as_string();
    ASSERT_TRUE(p->next.end_cursor.has_value());
    EXPECT_EQ(p->encrypt_cursor(*p->next.end_cursor), *cursor);
  }
  EXPECT_EQ(seen, (std::vector<double>{0, 1, 2, 3, 4}));

  // One page holding everything.
  database::Transaction tx = begin();
  auto p = provider(tx);
  json::Value all = json::parse(
      call(*p, "1.0/queryPage", fmt::format(R"({{"query":{},"pageSize":10}})", scan("notes"))));
  EXPECT_EQ(all.find("page")->as_array().size(), 5u);
  EXPECT_TRUE(all.find("isDone")->as_bool());
  // A second page in the same run is refused.
  Failure twice =
      fail(*p, "1.0/queryPage", fmt::format(R"({{"query":{},"pageSize":10}})", scan("notes")));
  EXPECT_EQ(twice.tag, "MultiplePaginatedDatabaseQueries");
}

TEST_P(DbSyscallsTest, PageCutByReadLimitAndEndCursor) {
  seed("notes", 6);
  std::string continue_at;
  {
    database::Transaction tx = begin();
    auto p = provider(tx);
    json::Value cut = json::parse(
        call(*p, "1.0/queryPage",
             fmt::format(R"({{"query":{},"pageSize":10,"maximumRowsRead":2}})", scan("notes"))));
    EXPECT_EQ(cut.find("pageStatus")->as_string(), "SplitRequired");
    EXPECT_FALSE(cut.find("isDone")->as_bool());
    EXPECT_EQ(cut.find("page")->as_array().size(), 2u);
    continue_at = cut.find("continueCursor")->as_string();
  }
  // Given the end cursor of the cut page, a new page ends exactly there, whatever its size.
  for (uint64_t size : {1u, 50u}) {
    database::Transaction tx = begin();
    auto p = provider(tx);
    json::Object args{
        {"query", json::parse(scan("notes"))}, {"pageSize", size}, {"endCursor", continue_at}};
    json::Value page =
        json::parse(run(async_syscall::query_page(*p, json::Value(std::move(args)))));
    EXPECT_EQ(page.find("page")->as_array().size(), 2u) << size;
    EXPECT_EQ(page.find("continueCursor")->as_string(), continue_at);
    EXPECT_FALSE(page.find("isDone")->as_bool());
  }
  // The journal of an earlier run does the same when no end cursor is named.
  database::Transaction tx = begin();
  auto p = provider(tx);
  p->prev.end_cursor = p->decrypt_cursor(continue_at);
  json::Value page = json::parse(
      call(*p, "1.0/queryPage", fmt::format(R"({{"query":{},"pageSize":1}})", scan("notes"))));
  EXPECT_EQ(page.find("page")->as_array().size(), 2u);
}

TEST_P(DbSyscallsTest, LargePageIsMarkedForSplitting) {
  database::Transaction tx = begin();
  auto p = provider(tx);
  for (size_t i = 0; i <= async_syscall::kSplitRecommendedDocuments; ++i) {
    call(*p, "1.0/insert", R"({"table":"notes","value":{}})");
  }
  json::Value page = json::parse(
      call(*p, "1.0/queryPage", fmt::format(R"({{"query":{},"pageSize":7000}})", scan("notes"))));
  EXPECT_EQ(page.find("page")->as_array().size(), async_syscall::kSplitRecommendedDocuments + 1);
  EXPECT_EQ(page.find("pageStatus")->as_string(), "SplitRecommended");
  EXPECT_TRUE(page.find("isDone")->as_bool());
  EXPECT_TRUE(page.find("splitCursor")->is_string());
}

TEST_P(DbSyscallsTest, PageRefusals) {
  seed("notes", 1);
  database::Transaction tx = begin();
  auto p = provider(tx);
  const std::string q = scan("notes");
  struct Case {
    std::string args;
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      {fmt::format(R"({{"query":{},"pageSize":0}})", q), "NoDocumentsForPagination",
       "Must request at least 1 document while paginating"},
      {fmt::format(R"({{"query":{},"pageSize":32001}})", q), "PageSizeTooLarge",
       "Requested too many items: 32001"},
      {fmt::format(R"({{"query":{},"pageSize":5,"maximumBytesRead":0}})", q),
       "InvalidPaginationLimit", "maximumRowsRead and maximumBytesRead must be greater than 0"},
      {fmt::format(R"({{"query":{},"pageSize":5,"cursor":"zz"}})", q), "InvalidCursor",
       "Failed to parse cursor"},
      {fmt::format(R"({{"query":{},"pageSize":2.5}})", q), "InvalidArgument",
       "Invalid arguments for `queryPage`: invalid type: floating point `2.5`, expected u64"},
      {fmt::format(R"({{"query":{},"pageSize":5,"version":"1.2"}})", q), "InvalidArgument",
       "Invalid arguments for `queryPage`: Invalid client version 1.2"},
  };
  for (const Case& c : cases) {
    Failure f = fail(*p, "1.0/queryPage", c.args);
    EXPECT_EQ(f.tag, c.tag) << c.args;
    EXPECT_EQ(f.message, c.message) << c.args;
  }
  EXPECT_FALSE(p->next.end_cursor.has_value());
  // 32000 is the largest page (default knob).
  call(*p, "1.0/queryPage", fmt::format(R"({{"query":{},"pageSize":32000}})", q));

  database::Transaction other = begin();
  auto in_component = provider(other);
  in_component->component_id = common::components::ComponentId::child(10001, {1});
  Failure f =
      fail(*in_component, "1.0/queryPage", fmt::format(R"({{"query":{},"pageSize":5}})", q));
  EXPECT_EQ(f.tag, "PaginationUnsupportedInComponents");
  EXPECT_EQ(f.message, "paginate() is only supported in the app.");
}

TEST_P(DbSyscallsTest, SynchronousSyscalls) {
  std::vector<std::string> ids = seed("notes", 1);
  database::Transaction tx = begin();
  auto p = provider(tx);
  const std::string stream = fmt::format(R"({{"query":{}}})", scan("notes"));
  json::Value a = syscall_impl(*p, "1.0/queryStream", json::parse(stream));
  json::Value b = syscall_impl(*p, "1.0/queryStream", json::parse(stream));
  EXPECT_NE(a.find("queryId")->as_number().as_u64(), b.find("queryId")->as_number().as_u64());
  const std::string cleanup =
      fmt::format(R"({{"queryId":{}}})", *a.find("queryId")->as_number().as_u64());
  EXPECT_EQ(syscall_impl(*p, "1.0/queryCleanup", json::parse(cleanup)), json::Value(true));
  EXPECT_EQ(syscall_impl(*p, "1.0/queryCleanup", json::parse(cleanup)), json::Value(false));
  EXPECT_EQ(syscall_impl(*p, "1.0/queryCleanup", json::parse(R"({"queryId":99})")),
            json::Value(false));

  auto normalize = [&](std::string_view table, std::string_view id) {
    return json::to_string(syscall_impl(
        *p, "1.0/db/normalizeId", json::Value(json::Object{{"table", table}, {"idString", id}})));
  };
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 3;
  const std::string other_table_id =
      value::DeveloperDocumentId(value::TableNumber::try_from(10500), value::InternalId(bytes))
          .encode();
  EXPECT_EQ(normalize("notes", ids[0]), fmt::format(R"({{"id":"{}"}})", ids[0]));
  EXPECT_EQ(normalize("notes", other_table_id), R"({"id":null})");
  EXPECT_EQ(normalize("missing", ids[0]), R"({"id":null})");
  EXPECT_EQ(normalize("_tables", ids[0]), R"({"id":null})");
  auto bad_table = errors::testing::catch_error([&] { normalize("1x", ids[0]); });
  EXPECT_EQ(bad_table.tag, "InvalidArgument");
  EXPECT_EQ(bad_table.message.rfind("Invalid argument `table` for `db.normalizeId`: ", 0), 0u);

  // The test transaction is the system's: every operation passes, and the caller is observed.
  EXPECT_EQ(json::to_string(syscall_impl(*p, "1.0/requireOperation",
                                         json::parse(R"({"operation":"ViewData"})"))),
            "{}");
  EXPECT_TRUE(p->identity_observed);
  const std::pair<std::string, std::string> refusals[] = {
      {"1.0/requireOperation",
       "Invalid arguments for `requireOperation`: Unknown deployment operation: \"Nope\""},
      {"1.0/get", "Unknown operation 1.0/get"},
      {"queryStream", "Unknown operation queryStream"},
      {"throwOverloaded", "I'm a bit busy."},
  };
  for (const auto& [name, message] : refusals) {
    auto caught = errors::testing::catch_error(
        [&] { syscall_impl(*p, name, json::parse(R"({"operation":"Nope"})")); });
    EXPECT_EQ(caught.message, message) << name;
  }
  auto occ = errors::testing::catch_error([&] { syscall_impl(*p, "throwOcc", json::Value()); });
  ASSERT_TRUE(occ.thrown);
  EXPECT_EQ(occ.tag, "OptimisticConcurrencyControlFailure");
}

TEST_P(DbSyscallsTest, RequireOperationRefusesUsers) {
  database::Transaction tx = begin(common::identity::Identity::unknown());
  auto p = provider(tx);
  auto caught = errors::testing::catch_error([&] {
    syscall_impl(*p, "1.0/requireOperation", json::parse(R"({"operation":"ViewData"})"));
  });
  EXPECT_EQ(caught.tag, "BadDeployKey");
  EXPECT_TRUE(p->identity_observed);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DbSyscallsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace db_syscalls_test
}  // namespace
}  // namespace quorva::isolate
