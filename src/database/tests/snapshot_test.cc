#include "database/snapshot.h"

#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/interval/interval.h"
#include "database/tests/snapshot_test_util.h"
#include "errors/testing.h"

namespace quorva::database {
namespace {
namespace snapshot_test {

using namespace testing;  // NOLINT
using common::interval::Interval;
using common::interval::Order;
using errors::testing::catch_error;
using errors::testing::Caught;

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }
Timestamp secs(uint64_t n) { return Timestamp::from_u64(n * 1'000'000'000ULL); }

value::QuorvaObject object(std::string_view field, std::string_view text) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str(field), value::QuorvaValue::string(text));
  return value::QuorvaObject::try_from(std::move(m));
}

// Keys held by an in-memory index, in order.
size_t held_entries(const Snapshot& s, const common::types::IndexId& id) {
  auto entries = s.in_memory_indexes->range(id, Interval::all(), Order::Asc);
  return entries ? entries->size() : 0;
}

class SnapshotUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(store, world);
    base = store.load(1, world.globals());
  }
  World world;
  Store store;
  std::optional<Snapshot> base;
};

TEST_F(SnapshotUpdate, CreatesTableIndexAndDocument) {
  Snapshot s = *base;
  const common::types::IndexId tables_by_id = world.globals().tables_by_id;
  const size_t tables_before = held_entries(s, tables_by_id);

  // A new table: active in the mapping, its record in `_tables`' in-memory index.
  auto posts = world.table_doc(world.posts, "posts");
  auto created = commit(store, s, insert(posts), 2);
  EXPECT_TRUE(s.table_mapping().is_active(world.posts));
  EXPECT_EQ(*s.table_registry.tablet_states().find(world.posts), bm::TableState::Active);
  EXPECT_EQ(held_entries(s, tables_by_id), tables_before + 1);
  // Its `_tables` rows: `by_id` of `_tables`, nothing else (no other index on `_tables`).
  ASSERT_EQ(created.index_updates.size(), 1u);
  EXPECT_EQ(created.index_updates[0].index_id, tables_by_id);
  // The copy taken before is untouched.
  EXPECT_FALSE(base->table_mapping().id_exists(world.posts));

  // Its `by_id` index: enabled in the registry, its record in the meta index.
  auto by_id = world.index_doc(world.posts, "by_id", database_index({}));
  auto indexed = commit(store, s, insert(by_id), 3);
  const indexing::Index* index =
      s.index_registry.get_enabled(common::types::TabletIndexName::by_id(world.posts));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->id().internal_id(), by_id.id().developer_id.internal_id());
  ASSERT_EQ(indexed.index_updates.size(), 1u);
  EXPECT_EQ(indexed.index_updates[0].index_id, world.globals().index_by_id);
  EXPECT_EQ(base->index_registry.get_enabled(common::types::TabletIndexName::by_id(world.posts)),
            nullptr);

  // A user document: one row in the new index; a user table is not held in memory.
  auto doc = world.doc(world.posts, 1, object("title", "hello"));
  auto written = commit(store, s, insert(doc), 4);
  ASSERT_EQ(written.index_updates.size(), 1u);
  EXPECT_EQ(written.index_updates[0].index_id, index->id());
  EXPECT_EQ(written.index_updates[0].value,
            common::types::DatabaseIndexValue::non_clustered(doc.id()));
  EXPECT_FALSE(s.in_memory_indexes->holds(index->id()));
  EXPECT_EQ(written.text_index_bytes, 0u);
  EXPECT_EQ(written.vector_index_bytes, 0u);
  EXPECT_FALSE(s.table_summaries.has_value());
}

TEST_F(SnapshotUpdate, RegistriesFollowSystemDocuments) {
  Snapshot s = *base;
  value::TabletId schemas_tablet = world.schemas;
  TransactionReadSet reads;
  auto active = s.schema_registry.get_by_state(value::TableNamespace::global(),
                                               SchemaState::active(), schemas_tablet, reads);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->first, world.schema_doc(1, SchemaState::active(), "").id());

  // A pending schema appears under `Pending`.
  auto pending = world.schema_doc(2, SchemaState::pending(), R"({"tables":[]})");
  commit(store, s, insert(pending), 2);
  auto got = s.schema_registry.get_by_state(value::TableNamespace::global(), SchemaState::pending(),
                                            schemas_tablet, reads);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, pending.id());

  // The root component is registered; removing it empties the registry.
  EXPECT_EQ(s.component_registry.components().size(), 1u);
  commit(store, s, remove(world.app_doc(1)), 3);
  EXPECT_EQ(s.component_registry.components().size(), 0u);
  EXPECT_EQ(base->component_registry.components().size(), 1u);
}

TEST_F(SnapshotUpdate, FailedUpdateChangesNothing) {
  Snapshot s = *base;
  const common::types::IndexId components_by_id =
      s.index_registry.must_get_by_id(world.components).id();
  const size_t held = held_entries(s, components_by_id);

  // The component registry refuses a second insert of the root, after the in-memory index of
  // `_components` took it: the in-memory step must be undone too.
  Caught dup = catch_error([&] { s.update(insert(world.app_doc(1)), ts(2)); });
  EXPECT_NE(dup.message.find("Condition failed"), std::string::npos) << dup.message;
  EXPECT_EQ(held_entries(s, components_by_id), held);
  EXPECT_EQ(s.in_memory_indexes, base->in_memory_indexes);

  // The table registry refuses a duplicate active name.
  auto dup_users = world.table_doc(world.posts, "users");
  Caught table = catch_error([&] { s.update(insert(dup_users), ts(2)); });
  EXPECT_EQ(table.message.rfind("Tried to create duplicate table ", 0), 0u) << table.message;
  EXPECT_FALSE(s.table_mapping().id_exists(world.posts));

  // A table with indexes cannot start its deletion; bootstrap tables never.
  auto users = world.table_doc(world.users, "users");
  auto deleting = world.table_doc(world.users, "users", bm::TableState::Deleting);
  Caught indexed = catch_error([&] { s.update(replace(users, deleting), ts(2)); });
  EXPECT_EQ(indexed.message, "Condition failed: `index_registry.has_no_indexes(tablet_id)`");
  auto schemas = world.table_doc(world.schemas, "_schemas");
  auto schemas_deleting = world.table_doc(world.schemas, "_schemas", bm::TableState::Deleting);
  Caught bootstrap = catch_error([&] { s.update(replace(schemas, schemas_deleting), ts(2)); });
  EXPECT_EQ(bootstrap.message, "cannot delete bootstrap system table");
  EXPECT_TRUE(s.table_mapping().is_active(world.users));
}

TEST_F(SnapshotUpdate, TableSummaries) {
  Snapshot s = *base;
  EXPECT_EQ(s.table_count(value::TableNamespace::global(), value::TableName::from_str("users")),
            std::nullopt);
  s.table_summaries = table_summary::TableSummaries();
  auto a = world.doc(world.users, 1, object("name", "a"));
  auto b = world.doc(world.users, 2, object("name", "b"));
  s.update(insert(a), ts(2));
  s.update(insert(b), ts(3));
  auto c = world.doc(world.users, 2, object("name", "cc"));
  s.update(replace(b, c), ts(4));
  EXPECT_EQ(s.table_summaries->tablet_count(world.users), 2u);
  const auto [count, size] =
      s.must_table_count(value::TableNamespace::global(), value::TableName::from_str("users"));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(size, static_cast<int64_t>(a.size() + c.size()));
  // The shape counts the same documents: both have a string "name".
  const auto shape = s.table_summaries->tablet_summary(world.users).inferred_type;
  EXPECT_EQ(shape.num_values(), 2u);
  EXPECT_EQ(shape.kind(), shape_inference::ShapeKind::Object);
  s.update(remove(a), ts(5));
  EXPECT_EQ(s.table_summaries->tablet_count(world.users), 1u);
  EXPECT_EQ(s.table_summaries->tablet_count(world.posts), 0u);  // not listed
  EXPECT_EQ(s.must_table_count(value::TableNamespace::global(), value::TableName::from_str("nope")),
            (std::pair<uint64_t, int64_t>{0, 0}));

  // Removing a document from an empty summary is a broken count, not a wrap-around.
  table_summary::TableSummaries summaries;
  Caught under = catch_error([&] { summaries.update(world.users, &a, nullptr); });
  EXPECT_NE(under.message.find("underflow"), std::string::npos) << under.message;
  // A document that does not fit the shape keeps the count and drops the shape.
  summaries.update(world.users, nullptr, &a);
  summaries.update(world.users, nullptr, &a);
  auto odd = world.doc(world.users, 9, object("other", "x"));
  summaries.update(world.users, &odd, nullptr);
  EXPECT_EQ(summaries.tablet_count(world.users), 1u);
  EXPECT_EQ(summaries.tablet_summary(world.users).inferred_type.kind(),
            shape_inference::ShapeKind::Unknown);
}

// ---- SnapshotManager ----

struct Versions {
  World world;
  Store store;
  Snapshot base;
  Versions() : base((seed(store, world), store.load(1, world.globals()))) {}
};

TEST(SnapshotManager, PushLookupAndWindow) {
  Versions v;
  SnapshotManager m(secs(1), v.base, secs(1));
  EXPECT_EQ(m.latest_ts().ts(), secs(1));

  Snapshot with_posts = v.base;
  with_posts.update(insert(v.world.table_doc(v.world.posts, "posts")), secs(5));
  m.push(secs(5), with_posts, 100);
  m.push(secs(12), with_posts, 0);
  EXPECT_EQ(m.version_timestamps(), (std::vector<Timestamp>{secs(1), secs(5), secs(12)}));

  // The version in force: the newest at or before the timestamp.
  EXPECT_FALSE(m.snapshot(secs(4)).table_mapping().id_exists(v.world.posts));
  EXPECT_TRUE(m.snapshot(secs(5)).table_mapping().id_exists(v.world.posts));
  EXPECT_TRUE(m.latest_snapshot().table_mapping().id_exists(v.world.posts));
  Caught late = catch_error([&] { m.snapshot(ts(secs(12).nanos() + 1)); });
  EXPECT_EQ(late.message, "Timestamp 12000000001 is more recent than latest_ts 12000000000");

  // Pushing at 20s (window 10s): 1s was superseded by 5s before 10s and goes; 5s stays, in
  // force at 10s..12s.
  m.push(secs(20), with_posts, 0);
  EXPECT_EQ(m.version_timestamps(), (std::vector<Timestamp>{secs(5), secs(12), secs(20)}));
  EXPECT_TRUE(m.snapshot(ts(secs(10).nanos() + 1)).table_mapping().id_exists(v.world.posts));
  Caught early = catch_error([&] { m.snapshot(secs(4)); });
  EXPECT_EQ(early.message, "Timestamp 4000000000 is too early, retry with a higher timestamp");
}

TEST(SnapshotManagerDeathTest, PushMustMoveForward) {
  Versions v;
  SnapshotManager m(ts(10), v.base, ts(10));
  EXPECT_DEATH(m.push(ts(10), v.base, 0), "assertion failed: \\*self.latest_ts\\(\\) < ts");
}

TEST(SnapshotManager, BumpPersistedMaxRepeatableTs) {
  Versions v;
  SnapshotManager m(ts(100), v.base, ts(50));
  // Up to the latest version: recorded, nothing pushed.
  EXPECT_FALSE(m.bump_persisted_max_repeatable_ts(ts(80)));
  EXPECT_FALSE(m.bump_persisted_max_repeatable_ts(ts(100)));
  EXPECT_EQ(m.persisted_max_repeatable_ts(), ts(100));
  EXPECT_EQ(m.latest_ts().ts(), ts(100));
  // Beyond: a copy of the latest snapshot at that timestamp.
  EXPECT_TRUE(m.bump_persisted_max_repeatable_ts(ts(150)));
  EXPECT_EQ(m.latest_ts().ts(), ts(150));
  EXPECT_EQ(m.version_timestamps(), (std::vector<Timestamp>{ts(100), ts(150)}));
  // Backwards is refused and changes nothing.
  Caught back = catch_error([&] { m.bump_persisted_max_repeatable_ts(ts(120)); });
  EXPECT_EQ(back.message, "persisted_max_repeatable_ts went backward from 150 to 120");
  EXPECT_EQ(m.persisted_max_repeatable_ts(), ts(150));
}

TEST(SnapshotManager, WriteThroughputWindow) {
  Versions v;
  SnapshotManager m(secs(1), v.base, secs(1));
  const auto ms = [](uint64_t n) { return Timestamp::from_u64(n * 1'000'000ULL); };
  m.push(ms(2000), v.base, 10);
  m.push(ms(2500), v.base, 20);
  m.push(ms(3200), v.base, 40);
  // Window 1s before 3.2s: 2.5s and 3.2s.
  EXPECT_EQ(m.recent_write_bytes(ms(3200)), 60u);
  EXPECT_EQ(m.recent_write_bytes(ms(3400), std::chrono::milliseconds(5000)), 60u);
  // A clock behind the commits still counts them.
  EXPECT_EQ(m.recent_write_bytes(ms(1000)), 60u);
  EXPECT_EQ(m.recent_write_bytes(ms(9000)), 0u);
}

TEST(SnapshotManager, WaitersWakeOnNewerVersion) {
  Versions v;
  auto [reader, writer] = new_snapshot_manager(SnapshotManager(ts(10), v.base, ts(10)));
  runtime::TestRuntime& rt = v.store.rt();

  // Already newer: at once.
  EXPECT_EQ(rt.block_on(wait_for_higher_ts(reader, ts(9))).ts(), ts(10));

  std::optional<Timestamp> woke;
  auto handle =
      rt.spawn("waiter",
               [](SnapshotManagerReader r, std::optional<Timestamp>& out) -> runtime::Future<void> {
                 out = (co_await wait_for_higher_ts(r, Timestamp::from_u64(11))).ts();
               }(reader, woke));
  rt.run_until_idle();
  EXPECT_FALSE(woke);
  writer.write()->push(ts(11), v.base, 0);  // not above 11
  rt.run_until_idle();
  EXPECT_FALSE(woke);
  writer.write()->push(ts(12), v.base, 0);
  rt.run_until_idle();
  EXPECT_EQ(woke, ts(12));
}

TEST(SnapshotManager, OverwriteRebuildsPendingSnapshots) {
  Versions v;
  SnapshotManager m(ts(10), v.base, ts(10));
  PendingWrites<Snapshot> pending;
  auto posts = v.world.table_doc(v.world.posts, "posts");
  Snapshot pending_snapshot = v.base;
  pending_snapshot.update(insert(posts), ts(11));
  auto updates =
      std::make_shared<const std::vector<PackedDocumentUpdate>>(std::vector<PackedDocumentUpdate>{
          {posts.id(), std::nullopt, common::document::PackedDocument::pack(posts)}});
  pending.push_back(ts(11), updates, WriteSource::system("test"), pending_snapshot);

  m.overwrite_last_snapshot_text_and_vector_indexes(TextIndexManager::ready(),
                                                    VectorIndexManager::ready(), pending);
  EXPECT_FALSE(m.latest_snapshot().text_indexes.is_bootstrapping());
  EXPECT_FALSE(m.latest_snapshot().vector_indexes.is_bootstrapping());
  // The pending snapshot: rebuilt on the new state, with its own write.
  Snapshot rebuilt = *pending.latest_snapshot();
  EXPECT_FALSE(rebuilt.text_indexes.is_bootstrapping());
  EXPECT_TRUE(rebuilt.table_mapping().is_active(v.world.posts));

  auto replacement = std::make_shared<const indexing::BackendInMemoryIndexes>(
      *m.latest_snapshot().in_memory_indexes);
  m.overwrite_last_snapshot_in_memory_indexes(replacement, pending);
  EXPECT_EQ(m.latest_snapshot().in_memory_indexes, replacement);
  // Rebuilt from the replacement plus the pending `_tables` insert.
  EXPECT_NE(pending.latest_snapshot()->in_memory_indexes, replacement);
  EXPECT_EQ(held_entries(*pending.latest_snapshot(), v.world.globals().tables_by_id),
            held_entries(m.latest_snapshot(), v.world.globals().tables_by_id) + 1);
}

}  // namespace snapshot_test
}  // namespace
}  // namespace quorva::database
