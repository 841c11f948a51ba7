// Retention on a whole database over Postgres (a database of its own in the test cluster) on the
// production runtime, with delays of seconds set by its ctest entry: a reader pinned inside the
// window reads the same rows before and after the superseded rows go and fails once the bound
// passes it; document revisions go once the document bound passes them.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <thread>

#include "database/tests/retention_test_util.h"
#include "database/tests/store_process_test_util.h"

namespace quorva::database::testing {
namespace {

using common::types::IndexId;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace cp = common::persistence;

// Rows of the store's `documents` or `indexes` table, by SQL giving (group hex, ts, deleted).
std::vector<RawRow> pg_rows(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string message = PQerrorMessage(c);
    PQfinish(c);
    throw errors::Error(message);
  }
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    throw errors::Error(message);
  }
  std::vector<RawRow> out;
  for (int i = 0; i < PQntuples(r); ++i) {
    out.push_back(RawRow{PQgetvalue(r, i, 0), std::stoll(PQgetvalue(r, i, 1)),
                         std::string(PQgetvalue(r, i, 2)) == "t"});
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

class PostgresRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = new_store(Driver::Postgres, dir_);
    open_.rt = prod_runtime();
    store_ = open_.run(open_persistence(location_, open_.rt));
    open_.db.emplace(open_.run(Database::load(store_, open_.rt, DatabaseOptions{})));
  }
  void TearDown() override {
    open_.close();
    store_.reset();
  }

  Database& db() { return *open_.db; }
  template <typename T>
  T run(runtime::Future<T> f) {
    return open_.run(std::move(f));
  }
  Transaction begin() { return run(db().begin(common::identity::Identity::system())); }
  Timestamp commit(Transaction tx) {
    return run(db().commit_with_write_source(std::move(tx), "test"));
  }
  Timestamp tick() {
    Transaction tx = begin();
    run(insert_doc(tx, "ticks", int_object({{"n", 0}})));
    return commit(std::move(tx));
  }
  value::TabletId tablet_of(const std::string& name) {
    return db()
        .latest_snapshot()
        .table_mapping()
        .namespace_view(value::TableNamespace::global())
        .id(value::TableName::from_str(name))
        .tablet_id;
  }
  retention::LeaderRetentionManager& manager() { return *db().retention_manager(); }
  // Polls every 50 ms for up to `limit`, committing a tick every second so that the bounds move.
  bool wait_until(const std::function<bool()>& condition, runtime::Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next_tick = std::chrono::steady_clock::now() + seconds(1);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(50));
      if (std::chrono::steady_clock::now() >= next_tick) {
        tick();
        next_tick = std::chrono::steady_clock::now() + seconds(1);
      }
    }
    return true;
  }
  std::vector<RawRow> index_rows(const value::TabletId& tablet) {
    std::string in;
    for (const auto& index : db().latest_snapshot().index_registry.all_indexes()) {
      if (index->value().name.table() != tablet) continue;
      const IndexId id(index->id().developer_id.internal_id());
      if (!in.empty()) in += ", ";
      in += "'\\x" + hex(id.bytes().data(), id.bytes().size()) + "'::bytea";
    }
    return pg_rows(location_.target,
                   "SELECT encode(index_id, 'hex') || encode(key_sha256, 'hex'), ts, deleted FROM "
                   "indexes WHERE index_id IN (" +
                       in + ") ORDER BY index_id, key_sha256, ts");
  }
  std::vector<RawRow> document_rows(const value::TabletId& tablet) {
    return pg_rows(location_.target,
                   "SELECT encode(table_id, 'hex') || encode(id, 'hex'), ts, deleted FROM "
                   "documents WHERE table_id = '\\x" +
                       hex(tablet.bytes.data(), tablet.bytes.size()) +
                       "'::bytea ORDER BY table_id, id, ts");
  }

  TempDir dir_;
  StoreLocation location_;
  OpenDatabase open_;
  cp::PersistencePtr store_;
};

TEST_F(PostgresRetentionTest, PinnedReadsAndDeletionsFollowTheBounds) {
  const auto index_delay = seconds(std::stoll(std::getenv("INDEX_RETENTION_DELAY")));
  run(create_table(db(), "items"));
  run(create_table(db(), "ticks"));
  History history;
  std::vector<value::ResolvedDocumentId> ids;
  {
    Transaction tx = begin();
    for (int i = 0; i < 12; ++i)
      ids.push_back(run(insert_doc(tx, "items", int_object({{"n", i}}))));
    const Timestamp ts = commit(std::move(tx));
    for (int i = 0; i < 12; ++i) history.record(ids[i], ts, i);
  }
  {
    Transaction tx = begin();
    for (int i = 0; i < 8; ++i) run(tx.replace_inner(ids[i], int_object({{"n", i + 100}})));
    const Timestamp ts = commit(std::move(tx));
    for (int i = 0; i < 8; ++i) history.record(ids[i], ts, i + 100);
  }
  {
    Transaction tx = begin();
    for (int i = 8; i < 12; ++i) run(tx.delete_inner(ids[i]));
    const Timestamp ts = commit(std::move(tx));
    for (int i = 8; i < 12; ++i) history.record(ids[i], ts, std::nullopt);
  }
  const value::TabletId items = tablet_of("items");
  const IndexId by_id = db().latest_snapshot().index_registry.must_get_by_id(items).id();
  cp::PersistenceReaderPtr reader = store_->reader();
  cp::RetentionValidatorPtr validator = db().retention_manager();

  // The bound moves in jumps, at passes up to 30 s apart, each to the persisted timestamp less
  // the delay, so when it passes the writes is not known beforehand. So a reader pins a fresh
  // timestamp every second and reads at it; the last pin read before the superseded rows were
  // all gone lies within about a second of the pass that removed the last of them, and so, the
  // delay being 20 s, still inside the window: a read at it must give the same rows again.
  const std::vector<RawRow> before = index_rows(items);
  const std::vector<RawRow> documents_before = document_rows(items);
  const std::vector<RawRow> expected =
      expected_after_retention(before, history.last_write().succ());
  ASSERT_LT(expected.size(), before.size());
  std::optional<Timestamp> pinned;
  std::map<std::string, int64_t> at_pinned;
  const auto deadline = std::chrono::steady_clock::now() + index_delay + seconds(60);
  for (;;) {
    tick();
    const Timestamp candidate = db().now_ts_for_reads();
    const std::map<std::string, int64_t> read =
        run(scan_at(reader, by_id, items, candidate, validator));
    EXPECT_EQ(read, history.at(candidate));
    if (index_rows(items) == expected) break;
    pinned = candidate;
    at_pinned = read;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "superseded index rows still stored";
    std::this_thread::sleep_for(seconds(1));
  }
  ASSERT_TRUE(pinned.has_value());
  ASSERT_EQ(at_pinned.size(), 8u);
  EXPECT_EQ(run(scan_at(reader, by_id, items, *pinned, validator)), at_pinned);

  // A scan opened at the pinned timestamp, one row read; the bound passes it: the scan fails
  // rather than ending early.
  auto scan = reader->index_scan(by_id, items, *pinned, common::interval::Interval::all(),
                                 common::interval::Order::Asc, 1, validator);
  ASSERT_TRUE(run(scan->next()).has_value());
  ASSERT_TRUE(
      wait_until([&] { return manager().bounds().min_snapshot_ts.ts() > *pinned; }, seconds(60)));
  const std::string out_of_window = fmt::format(
      "Index snapshot timestamp out of leader retention window: {} < ", pinned->display());
  size_t rows = 1;
  std::string failure = "none";
  try {
    while (run(scan->next()).has_value()) ++rows;
  } catch (const errors::Error& e) {
    failure = e.chain();
  }
  EXPECT_LT(rows, at_pinned.size());
  EXPECT_NE(failure.find(out_of_window), std::string::npos) << failure;

  // Document revisions: every superseded one and the deletions go, the live eight stay.
  ASSERT_TRUE(wait_until(
      [&] {
        auto checkpoint = manager().document_checkpoint();
        return checkpoint.has_value() && checkpoint->ts() > history.last_write();
      },
      seconds(120)));
  const Timestamp documents_done = manager().document_checkpoint()->ts().succ();
  const std::vector<RawRow> documents_after = document_rows(items);
  EXPECT_EQ(documents_after, expected_after_retention(documents_before, documents_done));
  EXPECT_EQ(documents_after.size(), 8u);
  const Timestamp latest = db().now_ts_for_reads();
  EXPECT_EQ(run(scan_at(reader, by_id, items, latest, validator)), history.at(latest));
}

}  // namespace
}  // namespace quorva::database::testing
