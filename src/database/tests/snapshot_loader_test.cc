#include "database/snapshot_loader.h"

#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/interval/interval.h"
#include "common/persistence/global_key.h"
#include "database/tests/snapshot_test_util.h"
#include "errors/testing.h"

namespace quorva::database {
namespace {
namespace snapshot_loader_test {

using namespace testing;  // NOLINT
using common::interval::Interval;
using common::interval::Order;
using errors::testing::catch_error;
using errors::testing::Caught;

value::QuorvaObject object(std::string_view field, std::string_view text) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str(field), value::QuorvaValue::string(text));
  return value::QuorvaObject::try_from(std::move(m));
}

std::vector<value::TabletEntry> tablets(const Snapshot& s) { return s.table_mapping().iter(); }

std::vector<std::string> index_ids(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& d : s.index_registry.all_indexes()) out.push_back(d->id().debug_string());
  return out;
}

std::optional<value::ResolvedDocumentId> schema_in(const Snapshot& s, const World& world,
                                                   SchemaState state) {
  TransactionReadSet reads;
  auto got =
      s.schema_registry.get_by_state(value::TableNamespace::global(), state, world.schemas, reads);
  if (!got) return std::nullopt;
  return got->first;
}

// A store after a few commits applied through `Snapshot::update`: the snapshot the committer
// would hold must be what a restart loads.
TEST(SnapshotLoader, RoundTripThroughSqlite) {
  World world;
  Store store;
  seed(store, world);
  Snapshot initial = store.load(1, world.globals());
  EXPECT_TRUE(initial.text_indexes.is_bootstrapping());
  EXPECT_TRUE(initial.vector_indexes.is_bootstrapping());
  EXPECT_FALSE(initial.table_summaries.has_value());
  // Every bootstrap table present is held in memory, user tables are not.
  for (const value::TabletId& t : {world.tables, world.index, world.schemas, world.components}) {
    EXPECT_TRUE(initial.in_memory_indexes->holds(initial.index_registry.must_get_by_id(t).id()));
  }
  EXPECT_FALSE(
      initial.in_memory_indexes->holds(initial.index_registry.must_get_by_id(world.users).id()));

  Snapshot live = initial;
  commit(store, live, insert(world.table_doc(world.posts, "posts")), 2);
  commit(store, live, insert(world.index_doc(world.posts, "by_id", database_index({}))), 3);
  commit(store, live, insert(world.doc(world.posts, 1, object("title", "x"))), 4);
  auto pending = world.schema_doc(2, SchemaState::pending(), R"({"tables":[]})");
  commit(store, live, insert(pending), 5);
  commit(store, live, remove(world.app_doc(1)), 6);
  world.numbers[tablet_id(0x12)] = 10003;
  auto hidden = world.table_doc(tablet_id(0x12), "drafts", bm::TableState::Hidden);
  commit(store, live, insert(hidden), 7);

  Snapshot loaded = store.load(7, world.globals());
  EXPECT_EQ(tablets(loaded), tablets(live));
  EXPECT_TRUE(loaded.table_mapping().is_active(world.posts));
  EXPECT_TRUE(loaded.table_mapping().id_exists(tablet_id(0x12)));
  EXPECT_FALSE(loaded.table_mapping().is_active(tablet_id(0x12)));
  EXPECT_EQ(*loaded.table_registry.tablet_states().find(tablet_id(0x12)), bm::TableState::Hidden);
  EXPECT_EQ(index_ids(loaded), index_ids(live));
  EXPECT_EQ(schema_in(loaded, world, SchemaState::pending()), pending.id());
  EXPECT_EQ(schema_in(loaded, world, SchemaState::active()),
            schema_in(live, world, SchemaState::active()));
  EXPECT_EQ(loaded.component_registry.components().size(), 0u);
  // The in-memory `_tables` index holds the same records as the live one.
  const auto tables_by_id = world.globals().tables_by_id;
  auto loaded_tables = loaded.in_memory_indexes->range(tables_by_id, Interval::all(), Order::Asc);
  auto live_tables = live.in_memory_indexes->range(tables_by_id, Interval::all(), Order::Asc);
  ASSERT_TRUE(loaded_tables && live_tables);
  ASSERT_EQ(loaded_tables->size(), live_tables->size());
  for (size_t i = 0; i < loaded_tables->size(); ++i) {
    EXPECT_EQ((*loaded_tables)[i].key, (*live_tables)[i].key);
    EXPECT_EQ((*loaded_tables)[i].ts, (*live_tables)[i].ts);
  }

  // An earlier timestamp loads the earlier state.
  Snapshot at3 = store.load(3, world.globals());
  EXPECT_TRUE(at3.table_mapping().is_active(world.posts));
  EXPECT_EQ(schema_in(at3, world, SchemaState::pending()), std::nullopt);
  EXPECT_EQ(at3.component_registry.components().size(), 1u);
  Snapshot at1 = store.load(1, world.globals());
  EXPECT_FALSE(at1.table_mapping().id_exists(world.posts));
}

TEST(SnapshotLoader, BootstrapGlobals) {
  World world;
  Store store;
  EXPECT_EQ(store.run(read_bootstrap_globals(store.reader())), std::nullopt);

  store.run(write_bootstrap_globals(store.persistence(), world.globals()));
  EXPECT_EQ(store.run(read_bootstrap_globals(store.reader())), world.globals());

  store.run(store.persistence().write_persistence_global(cp::PersistenceGlobalKey::IndexTabletId,
                                                         json::Value(int64_t{7})));
  Caught bad = catch_error([&] { store.run(read_bootstrap_globals(store.reader())); });
  EXPECT_EQ(bad.message, "persistence global index_table_id is not an id: 7");

  Store partial;
  partial.run(partial.persistence().write_persistence_global(
      cp::PersistenceGlobalKey::TablesByIdIndex,
      json::Value(world.globals().tables_by_id.to_string())));
  Caught missing = catch_error([&] { partial.run(read_bootstrap_globals(partial.reader())); });
  EXPECT_EQ(missing.message, "persistence global tables_table_id is missing");
}

TEST(SnapshotLoader, TableMappingAndInvariants) {
  World world;
  std::vector<ParsedTableDocument> tables;
  for (const auto& d :
       {world.table_doc(world.tables, "_tables"), world.table_doc(world.users, "users"),
        world.table_doc(world.posts, "users", bm::TableState::Deleting)}) {
    tables.push_back(common::document::parse_document<bm::TableMetadata>(d));
  }
  auto [mapping, states] = table_mapping_and_states(tables);
  EXPECT_TRUE(mapping.is_active(world.users));
  EXPECT_EQ(mapping.namespace_view(value::TableNamespace::global())
                .id(value::TableName::from_str("users"))
                .tablet_id,
            world.users);
  EXPECT_TRUE(mapping.id_exists(world.posts));
  EXPECT_FALSE(mapping.is_active(world.posts));
  EXPECT_EQ(*states.find(world.posts), bm::TableState::Deleting);

  auto build = [&](std::vector<ResolvedDocument> docs) {
    std::vector<common::document::PackedDocument> packed;
    for (const auto& d : docs) packed.push_back(common::document::PackedDocument::pack(d));
    return indexing::IndexRegistry::bootstrap(mapping, packed);
  };
  // `_index` is not in this mapping: give the registry one to live in.
  mapping.insert(world.index, value::TableNamespace::global(), world.number(world.index),
                 value::TableName::from_str("_index"));
  TableRegistry registry = TableRegistry::bootstrap(mapping, states);
  World w2;
  auto meta = w2.index_doc(w2.index, "by_id", database_index({}));
  auto tables_by_id = w2.index_doc(w2.tables, "by_id", database_index({}));
  auto users_by_id = w2.index_doc(w2.users, "by_id", database_index({}));
  auto stray = w2.index_doc(tablet_id(0x33), "by_id", database_index({}));

  verify_invariants(registry, build({meta, tables_by_id, users_by_id}));
  Caught no_by_id = catch_error([&] { verify_invariants(registry, build({meta, tables_by_id})); });
  EXPECT_EQ(no_by_id.message, "Table users has no enabled `by_id` index");
  Caught unknown = catch_error([&] {
    verify_invariants(registry, build({meta, tables_by_id, users_by_id, stray}));
  });
  EXPECT_EQ(unknown.message, "Index " + stray.id().developer_id.internal_id().to_string() +
                                 " belongs to unknown table " + tablet_id(0x33).to_string());
}

}  // namespace snapshot_loader_test
}  // namespace
}  // namespace quorva::database
