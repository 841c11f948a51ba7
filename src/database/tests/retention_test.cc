// Retention on a whole database over SQLite, on the test runtime's manual clock with the default
// delays (240 seconds for index reads, 14 days for documents).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/persistence/global_key.h"
#include "database/bootstrap_model/table.h"
#include "database/retention/document_retention.h"
#include "database/retention/retention.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "database/tests/test_util.h"
#include "errors/error_metadata.h"
#include "value/value_json.h"

namespace quorva::database::testing {
namespace {
namespace retention_test {

using common::types::IndexId;
using common::types::RepeatableTimestamp;
using retention::LeaderRetentionManager;
using retention::RetentionType;
using std::chrono::seconds;
namespace cp = common::persistence;

constexpr auto kDay = std::chrono::hours(24);

// ---- The manager's checks ----------------------------------------------------------------------

TEST(LeaderRetentionManager, ChecksEachReadAgainstItsBound) {
  auto rt = runtime::TestRuntime::make();
  auto [bounds_r, bounds_w] = runtime::new_split_rw_lock(retention::SnapshotBounds{
      RepeatableTimestamp::new_validated(Timestamp::from_u64(100)),
      RepeatableTimestamp::new_validated(Timestamp::from_u64(50))});
  auto [icp_r, icp_w] = runtime::new_split_rw_lock(retention::Checkpoint{});
  auto [dcp_r, dcp_w] = runtime::new_split_rw_lock(retention::Checkpoint{});
  LeaderRetentionManager manager(rt, bounds_r, icp_r, dcp_r);
  auto failure = [&](auto check) -> std::string {
    try {
      check();
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.find<errors::ErrorMetadata>()->code.kind(), errors::ErrorCode::Kind::OutOfRetention);
      return e.display();
    }
    return "";
  };
  struct Case {
    int kind;  // 0 optimistic, 1 index, 2 document
    uint64_t ts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, 100, ""},
      {0, 99, "Index snapshot timestamp out of optimistic leader retention window: 99 < 100"},
      {1, 100, ""},
      {1, 99, "Index snapshot timestamp out of leader retention window: 99 < 100"},
      {1, 60, "Index snapshot timestamp out of leader retention window: 60 < 100"},
      {2, 60, ""},  // between the two bounds: document reads still allowed
      {2, 50, ""},
      {2, 49, "Document snapshot timestamp out of leader retention window: 49 < 50"},
  };
  for (const Case& c : cases) {
    const Timestamp ts = Timestamp::from_u64(c.ts);
    std::string got = failure([&] {
      if (c.kind == 0) manager.optimistic_validate_snapshot(ts);
      if (c.kind == 1) rt->block_on(manager.validate_snapshot(ts));
      if (c.kind == 2) rt->block_on(manager.validate_document_snapshot(ts));
    });
    EXPECT_EQ(got, c.error) << c.kind << " " << c.ts;
  }
  EXPECT_EQ(rt->block_on(manager.min_snapshot_ts()), Timestamp::from_u64(100));
  EXPECT_EQ(rt->block_on(manager.min_document_snapshot_ts()), Timestamp::from_u64(50));
}

// A reference SipHash-1-3 (keys 0) to check the partition hash against.
uint64_t reference_siphash13(const std::vector<uint8_t>& m) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t full = m.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t w = 0;
    for (int j = 7; j >= 0; --j) w = (w << 8) | m[i + j];
    v3 ^= w;
    round();
    v0 ^= w;
  }
  uint64_t last = static_cast<uint64_t>(m.size() & 0xff) << 56;
  for (size_t j = 0; j < m.size() - full; ++j) last |= static_cast<uint64_t>(m[full + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(DocumentRetention, PartitionKeepsEachDocumentInOneList) {
  std::vector<retention::ExpiredDocument> items;
  for (uint8_t i = 0; i < 40; ++i) {
    value::TabletId table;
    table.bytes.fill(static_cast<uint8_t>(i % 3));
    std::array<uint8_t, 16> internal{};
    internal.fill(static_cast<uint8_t>(i % 7));
    value::InternalDocumentId id(table, value::InternalId(internal));
    items.push_back({Timestamp::from_u64(1000 + i), std::make_pair(Timestamp::from_u64(i), id)});
    std::vector<uint8_t> bytes(table.bytes.begin(), table.bytes.end());
    bytes.insert(bytes.end(), internal.begin(), internal.end());
    EXPECT_EQ(retention::document_partition_hash(id), reference_siphash13(bytes));
  }
  auto parts = retention::partition_document_chunk(items, 4);
  ASSERT_EQ(parts.size(), 4u);
  std::map<std::string, size_t> list_of;
  size_t total = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    Timestamp previous = Timestamp::min();
    for (const auto& item : parts[p]) {
      ++total;
      EXPECT_GT(item.ts, previous);  // the chunk's order within a list
      previous = item.ts;
      const std::string key = item.target->second.table().to_string() +
                              item.target->second.internal_id().to_string();
      auto [it, inserted] = list_of.emplace(key, p);
      EXPECT_EQ(it->second, p);
    }
  }
  EXPECT_EQ(total, items.size());
  EXPECT_EQ(retention::partition_document_chunk(items, 1)[0].size(), items.size());
}

// ---- Whole database ----------------------------------------------------------------------------

class RetentionTest : public SqliteDatabaseTest {
 protected:
  std::string path() const { return dir_.path() + "/db.sqlite3"; }
  LeaderRetentionManager& manager() { return *db_->retention_manager(); }

  value::TabletId tablet_of(const std::string& name) {
    Transaction tx = begin();
    return tx.table_mapping()
        .namespace_view(value::TableNamespace::global())
        .id(value::TableName::from_str(name))
        .tablet_id;
  }
  std::vector<IndexId> indexes_of(const value::TabletId& tablet) {
    std::vector<IndexId> out;
    for (const auto& index : db_->latest_snapshot().index_registry.all_indexes()) {
      if (index->value().name.table() == tablet) out.push_back(IndexId(index->id().developer_id.internal_id()));
    }
    return out;
  }
  IndexId by_id(const value::TabletId& tablet) {
    return db_->latest_snapshot().index_registry.must_get_by_id(tablet).id();
  }
  // A commit to another table, moving the persisted max repeatable timestamp to now.
  Timestamp tick() {
    Transaction tx = begin();
    run(insert_doc(tx, "ticks", int_object({{"n", 0}})));
    return commit(std::move(tx));
  }
  bool wait_until(std::function<bool()> condition, runtime::Duration limit = kDay) {
    return run(eventually(*rt_, std::move(condition), limit));
  }

  // Four commits to "items": inserts, replaces, deletes and replaces again.
  std::vector<value::ResolvedDocumentId> write_history(History& history) {
    run(create_table(*db_, "items"));
    run(create_table(*db_, "ticks"));
    std::vector<value::ResolvedDocumentId> ids;
    {
      Transaction tx = begin();
      for (int i = 0; i < 12; ++i) ids.push_back(run(insert_doc(tx, "items", int_object({{"n", i}}))));
      const Timestamp ts = commit(std::move(tx));
      for (int i = 0; i < 12; ++i) history.record(ids[i], ts, i);
    }
    auto replace_all = [&](int from, int to, int add) {
      Transaction tx = begin();
      for (int i = from; i < to; ++i) run(tx.replace_inner(ids[i], int_object({{"n", i + add}})));
      const Timestamp ts = commit(std::move(tx));
      for (int i = from; i < to; ++i) history.record(ids[i], ts, i + add);
    };
    replace_all(0, 12, 100);
    {
      Transaction tx = begin();
      for (int i = 0; i < 4; ++i) run(tx.delete_inner(ids[i]));
      const Timestamp ts = commit(std::move(tx));
      for (int i = 0; i < 4; ++i) history.record(ids[i], ts, std::nullopt);
    }
    replace_all(4, 8, 200);
    return ids;
  }
};

TEST_F(RetentionTest, FreshStorageHasZeroBoundsAndValidatesEverything) {
  // A store of its own, never loaded: both bounds read as 0.
  TempDir fresh;
  auto store = run(sqlite::SqlitePersistence::open(fresh.path() + "/fresh.sqlite3", rt_));
  auto seed = run(retention::load_snapshot_bounds(rt_, store, RepeatableTimestamp::min()));
  EXPECT_EQ(seed.manager->bounds().min_snapshot_ts.ts(), Timestamp::min());
  EXPECT_EQ(seed.manager->bounds().min_document_snapshot_ts.ts(), Timestamp::min());
  EXPECT_NO_THROW(seed.manager->optimistic_validate_snapshot(Timestamp::min()));
  EXPECT_NO_THROW(run(seed.manager->validate_document_snapshot(Timestamp::min())));
  run(store->shutdown());
}

TEST_F(RetentionTest, StoredBoundsAreCheckedAtLoad) {
  close();
  // A bound that is not an integer.
  {
    auto store = run(sqlite::SqlitePersistence::open(path(), rt_));
    run(store->write_persistence_global(cp::PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp,
                                        value::to_internal_json(value::QuorvaValue::string("x"))));
    errors::Error e = run_error(Database::load(store, rt_, DatabaseOptions{}));
    EXPECT_EQ(e.chain(), "invalid retention snapshot String(\"x\")");
    run(store->shutdown());
  }
  // A bound above the timestamp the store holds.
  {
    auto store = run(sqlite::SqlitePersistence::open(path(), rt_));
    run(store->write_persistence_global(
        cp::PersistenceGlobalKey::DocumentRetentionMinSnapshotTimestamp,
        value::to_internal_json(value::QuorvaValue::int64(std::numeric_limits<int64_t>::max()))));
    run(store->write_persistence_global(cp::PersistenceGlobalKey::IndexRetentionMinSnapshotTimestamp,
                                        value::to_internal_json(value::QuorvaValue::int64(0))));
    errors::Error e = run_error(Database::load(store, rt_, DatabaseOptions{}));
    EXPECT_NE(e.display().find("Document snapshot timestamp out of follower initialization retention "
                               "window: "),
              std::string::npos)
        << e.chain();
    run(store->shutdown());
  }
}

TEST_F(RetentionTest, PinnedReaderSeesTheSameRowsUntilTheBoundPassesIt) {
  History history;
  write_history(history);
  const value::TabletId items = tablet_of("items");
  const IndexId items_by_id = by_id(items);
  cp::PersistenceReaderPtr reader = store_->reader();
  cp::RetentionValidatorPtr validator = db_->retention_manager();

  rt_->advance(seconds(1000));
  tick();
  const Timestamp pinned = db_->now_ts_for_reads();
  const std::map<std::string, int64_t> at_pinned = history.at(pinned);
  ASSERT_EQ(at_pinned.size(), 8u);
  EXPECT_EQ(run(scan_at(reader, items_by_id, items, pinned, validator)), at_pinned);
  const std::vector<RawRow> before = raw_index_rows(path(), indexes_of(items));

  // The index bound moves to about `pinned` - 240 s, past every write to "items": their
  // superseded rows go, the pinned read still sees the same rows.
  ASSERT_TRUE(wait_until([&] {
    auto cp = manager().index_checkpoint();
    return cp.has_value() && cp->ts() > history.last_write();
  }));
  const Timestamp done = manager().index_checkpoint()->ts().succ();
  EXPECT_LE(done, pinned);
  const std::vector<RawRow> after = raw_index_rows(path(), indexes_of(items));
  EXPECT_EQ(after, expected_after_retention(before, done));
  EXPECT_LT(after.size(), before.size());
  EXPECT_EQ(run(scan_at(reader, items_by_id, items, pinned, validator)), at_pinned);
  const Timestamp bound = manager().bounds().min_snapshot_ts;
  EXPECT_EQ(run(scan_at(reader, items_by_id, items, bound, validator)), history.at(bound));

  // A scan opened at the pinned timestamp, one row read; then the bound passes it: the scan
  // fails rather than ending early.
  auto scan = reader->index_scan(items_by_id, items, pinned, common::interval::Interval::all(),
                                 common::interval::Order::Asc, 1, validator);
  ASSERT_TRUE(run(scan->next()).has_value());
  rt_->advance(seconds(1000));
  tick();
  ASSERT_TRUE(wait_until([&] { return manager().bounds().min_snapshot_ts.ts() > pinned; }));
  const std::string expected =
      fmt::format("Index snapshot timestamp out of leader retention window: {} < ", pinned.display());
  size_t rows = 1;
  errors::Error failure("none");
  try {
    while (run(scan->next()).has_value()) ++rows;
  } catch (const errors::Error& e) {
    failure = e;
  }
  EXPECT_LT(rows, at_pinned.size());
  EXPECT_NE(failure.chain().find(expected), std::string::npos) << failure.chain();
  errors::Error fresh = run_error(scan_at(reader, items_by_id, items, pinned, validator));
  EXPECT_NE(fresh.chain().find(expected), std::string::npos) << fresh.chain();
}

TEST_F(RetentionTest, DocumentRevisionsGoOnlyAfterTheDocumentDelay) {
  History history;
  write_history(history);
  const value::TabletId items = tablet_of("items");
  rt_->advance(seconds(1000));
  tick();
  const std::vector<RawRow> before = raw_documents(path(), items);
  ASSERT_TRUE(wait_until([&] { return manager().index_checkpoint().has_value(); }));
  // Well before 14 days nothing is deleted, whatever the index checkpoint says.
  rt_->advance(kDay * 13);
  tick();
  wait_until([] { return false; }, seconds(600));
  EXPECT_EQ(raw_documents(path(), items), before);
  EXPECT_LT(manager().bounds().min_document_snapshot_ts.ts(), history.last_write());

  rt_->advance(kDay * 2);
  tick();
  ASSERT_TRUE(wait_until([&] {
    auto cp = manager().document_checkpoint();
    return cp.has_value() && cp->ts() > history.last_write();
  }));
  const Timestamp done = manager().document_checkpoint()->ts().succ();
  const std::vector<RawRow> after = raw_documents(path(), items);
  EXPECT_EQ(after, expected_after_retention(before, done));
  // Twelve first revisions, eight replaced: the live eight keep one revision each.
  EXPECT_EQ(after.size(), 8u);
  // Reads of the newest state are whole.
  const Timestamp latest = db_->now_ts_for_reads();
  EXPECT_EQ(run(scan_at(store_->reader(), by_id(items), items, latest, db_->retention_manager())),
            history.at(latest));
}

}  // namespace retention_test
}  // namespace
}  // namespace quorva::database::testing
