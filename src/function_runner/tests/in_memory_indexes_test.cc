#include "function_runner/in_memory_indexes.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <memory>
#include <string>

#include "common/persistence/repeatable.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/table.h"
#include "database/snapshot_loader.h"
#include "function_runner/metrics.h"
#include "model/initialize.h"
#include "model/tests/store_test_util.h"

namespace quorva::function_runner {
namespace {
namespace in_memory_indexes_test {

namespace cp = common::persistence;
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::Order;
using common::interval::StartIncluded;
using model::testing::Driver;

// Fails the first `failures` page reads, then reads through.
class FlakyReader final : public cp::IndexReader {
 public:
  FlakyReader(std::shared_ptr<cp::IndexReader> inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  runtime::Future<cp::IndexPage> index_page(IndexId index_id, value::TabletId tablet_id,
                                            Interval interval, Order order,
                                            size_t max_size) override {
    ++reads;
    if (failures_.fetch_sub(1) > 0) throw errors::Error("disk went away");
    return inner_->index_page(index_id, tablet_id, std::move(interval), order, max_size);
  }
  Timestamp timestamp() const override { return inner_->timestamp(); }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<cp::IndexReader> inner_;
  std::atomic<int> failures_;
};

// What a run hands to begin_tx, taken from the database's latest view.
struct RunInputs {
  std::shared_ptr<cp::IndexReader> reader;
  LastModifiedMap last_modified;
  BootstrapTableIds bootstrap;
  database::Snapshot snapshot;
};

uint64_t gets(std::string_view label) {
  auto s = MEMORY_INDEX_CACHE_GET_TOTAL->find({std::string(label)});
  return s ? s->value.get() : 0;
}
uint64_t loads(std::string_view label) {
  auto s = MEMORY_INDEX_CACHE_LOADED_ROWS->find({std::string(label)});
  return s ? s->value.count() : 0;
}

class InMemoryIndexCacheTest : public model::testing::StoreTest {
 protected:
  RunInputs inputs() {
    database::DatabaseSnapshot view = od_->db->latest_database_snapshot();
    cp::RepeatablePersistence repeatable(view.persistence_reader(), view.timestamp(),
                                         view.retention_validator());
    auto reader =
        std::make_shared<cp::PersistenceSnapshot>(repeatable.read_snapshot(view.timestamp()));
    std::optional<database::BootstrapGlobals> globals =
        run(database::read_bootstrap_globals(view.persistence_reader()));
    return RunInputs{reader, view.snapshot().in_memory_indexes->in_memory_indexes_last_modified(),
                     *globals, view.snapshot()};
  }
  database::Transaction begin_from_cache(
      const RunInputs& in, std::vector<common::document::PendingDocumentUpdate> updates = {},
      std::string deployment = "app") {
    return run(cache().begin_tx(common::identity::Identity::system(), in.reader, nullptr, nullptr,
                                nullptr, std::move(deployment), std::move(updates),
                                in.last_modified, in.bootstrap));
  }
  void create_table(std::string_view name) {
    database::Transaction tx = begin();
    run(database::bootstrap_model::TableModel(tx).insert_table_metadata(
        value::TableNamespace::global(), value::TableName::from_str(name)));
    commit(std::move(tx));
  }
  FunctionRunnerInMemoryIndexes indexes(const RunInputs& in, std::string deployment = "app") {
    return FunctionRunnerInMemoryIndexes(cache().cache(), std::move(deployment), in.reader,
                                         in.last_modified);
  }

  void SetUp() override {
    StoreTest::SetUp();
    cache_.emplace(od_->rt, 50'000'000, 10, 100);
  }
  void TearDown() override {
    cache_.reset();
    StoreTest::TearDown();
  }
  InMemoryIndexCache& cache() { return *cache_; }

 private:
  std::optional<InMemoryIndexCache> cache_;
};

TEST_P(InMemoryIndexCacheTest, BeginsAtTheLastModifiedTimestampButNotBeforeIt) {
  RunInputs in = inputs();
  const Timestamp ts = in.reader->timestamp();
  // Raising one index's timestamp to the transaction's passes; one nanosecond more fails.
  const IndexId tables_by_id = in.bootstrap.tables_by_id;
  in.last_modified.insert_or_assign(tables_by_id, ts);
  database::Transaction tx = begin_from_cache(in);
  EXPECT_EQ(tx.begin_timestamp().ts(), ts);
  // The registries are the database's own at that timestamp.
  EXPECT_EQ(tx.table_mapping_no_deps().iter().size(), in.snapshot.table_mapping().iter().size());

  in.last_modified.insert_or_assign(tables_by_id, ts.succ());
  auto begun_before = FUNCTION_RUNNER_BEGIN_TX_SECONDS->value().count();
  errors::Error e =
      run_error(cache().begin_tx(common::identity::Identity::system(), in.reader, nullptr, nullptr,
                                 nullptr, "app", {}, in.last_modified, in.bootstrap));
  EXPECT_EQ(e.display(), fmt::format("Last modified timestamp {} for index {} is ahead of "
                                     "transaction timestamp {}",
                                     ts.nanos() + 1, tables_by_id.to_string(), ts.nanos()));
  // Timed on failure too.
  EXPECT_EQ(FUNCTION_RUNNER_BEGIN_TX_SECONDS->value().count(), begun_before + 1);
}

TEST_P(InMemoryIndexCacheTest, TransactionReadsWritesAndMergesPriorWrites) {
  create_table("app_messages");
  RunInputs in = inputs();
  // A caller's transaction already created a table; its writes come along.
  database::Transaction caller = begin();
  run(database::bootstrap_model::TableModel(caller).insert_table_metadata(
      value::TableNamespace::global(), value::TableName::from_str("app_users")));
  std::vector<common::document::PendingDocumentUpdate> updates =
      std::move(caller).into_reads_and_writes().writes.into_flat().into_coalesced_writes();
  database::Transaction tx = begin_from_cache(in, std::move(updates));
  auto global = tx.table_mapping_no_deps().namespace_view(value::TableNamespace::global());
  EXPECT_TRUE(global.name_exists(value::TableName::from_str("app_messages")));
  EXPECT_TRUE(global.name_exists(value::TableName::from_str("app_users")));
  // Reading a system table goes through the cached index.
  const uint64_t tables_gets = gets("_tables");
  run(database::bootstrap_model::TableModel(tx).next_table_number(value::TableNamespace::global(),
                                                                  false));
  EXPECT_GT(gets("_tables"), tables_gets);
}

TEST_P(InMemoryIndexCacheTest, OneLoadServesEveryTimestampUntilTheIndexChanges) {
  RunInputs first = inputs();
  auto rows_before = loads("_tables");
  // A write elsewhere (not to `_tables`) moves the timestamp on, not `_tables`' key.
  create_table("app_a");
  RunInputs second = inputs();
  const IndexId tables_by_id = first.bootstrap.tables_by_id;
  ASSERT_NE(first.last_modified.at(tables_by_id), second.last_modified.at(tables_by_id));
  // Pin `_tables` as of the first view for both runs: one load for both.
  second.last_modified.insert_or_assign(tables_by_id, first.last_modified.at(tables_by_id));
  const value::TabletId tablet = first.bootstrap.tables_table_id;
  const auto name = value::TableName::from_str("_tables");
  auto a = run(indexes(first).get_or_load(tables_by_id, tablet, name));
  auto b = run(indexes(second).get_or_load(tables_by_id, tablet, name));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loads("_tables"), rows_before + 1);
  // With the real timestamp after the write: a new key, a second copy with the new table in it.
  RunInputs third = inputs();
  auto c = run(indexes(third).get_or_load(tables_by_id, tablet, name));
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ((*c)->len(), (*a)->len() + 1);
  EXPECT_EQ(loads("_tables"), rows_before + 2);
  // Another deployment never shares the entry.
  auto d = run(indexes(third, "other").get_or_load(tables_by_id, tablet, name));
  EXPECT_NE(d->get(), c->get());
  EXPECT_EQ(loads("_tables"), rows_before + 3);
}

TEST_P(InMemoryIndexCacheTest, RangesMatchTheDatabasesInMemoryIndex) {
  for (const char* t : {"app_a", "app_b", "app_c"}) create_table(t);
  RunInputs in = inputs();
  const IndexId by_id = in.bootstrap.tables_by_id;
  const value::TabletId tablet = in.bootstrap.tables_table_id;
  const auto name = value::TableName::from_str("_tables");
  auto fr = indexes(in);
  auto all = *run(fr.range(by_id, Interval::all(), Order::Asc, tablet, name));
  auto expected = *in.snapshot.in_memory_indexes->range(by_id, Interval::all(), Order::Asc);
  ASSERT_EQ(all.size(), expected.size());
  ASSERT_GE(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].key, expected[i].key);
    EXPECT_EQ(all[i].ts, expected[i].ts);
    EXPECT_EQ(all[i].document.packed().id(), expected[i].document.packed().id());
  }
  // Start included, end excluded, both orders.
  auto key = [&](size_t i) { return BinaryKey(all[i].key.bytes()); };
  struct Case {
    Interval interval;
    size_t first, last;  // expected entries [first, last) in ascending order
  } cases[] = {
      {Interval(StartIncluded(key(1)), End::excluded(key(3))), 1, 3},
      {Interval(StartIncluded(key(0)), End::unbounded()), 0, all.size()},
      {Interval(StartIncluded(key(2)), End::excluded(key(2))), 2, 2},
      {Interval::empty(), 0, 0},
  };
  for (const Case& c : cases) {
    for (Order order : {Order::Asc, Order::Desc}) {
      auto got = run(fr.range(by_id, c.interval, order, tablet, name));
      ASSERT_TRUE(got) << "held indexes answer a list, even an empty one";
      std::vector<common::index::IndexKeyBytes> want;
      for (size_t i = c.first; i < c.last; ++i) want.push_back(all[i].key);
      if (order == Order::Desc) std::reverse(want.begin(), want.end());
      std::vector<common::index::IndexKeyBytes> keys;
      for (const auto& e : *got) keys.push_back(e.key);
      EXPECT_EQ(keys, want) << c.first << ".." << c.last
                            << (order == Order::Asc ? " asc" : " desc");
    }
  }
  // An index that is not in the map: nothing, and no get counted.
  in.last_modified.erase(by_id);
  const uint64_t before = gets("_tables");
  EXPECT_FALSE(run(indexes(in).range(by_id, Interval::all(), Order::Asc, tablet, name)));
  EXPECT_EQ(gets("_tables"), before);
}

TEST_P(InMemoryIndexCacheTest, FailedLoadIsNotCached) {
  RunInputs in = inputs();
  auto flaky = std::make_shared<FlakyReader>(in.reader, 1);
  in.reader = flaky;
  const IndexId by_id = in.bootstrap.index_by_id;
  const auto name = value::TableName::from_str("_index");
  auto fr = indexes(in);
  errors::Error e = run_error(fr.get_or_load(by_id, in.bootstrap.index_table_id, name));
  EXPECT_EQ(e.display(), "disk went away");
  auto loaded = run(fr.get_or_load(by_id, in.bootstrap.index_table_id, name));
  ASSERT_TRUE(loaded);
  EXPECT_GT((*loaded)->len(), 0u);
  const int reads = flaky->reads.load();
  run(fr.get_or_load(by_id, in.bootstrap.index_table_id, name));
  EXPECT_EQ(flaky->reads.load(), reads) << "the second load is cached";

  // A failing registry load fails begin_tx and is retried by the next one.
  RunInputs again = inputs();
  again.reader = std::make_shared<FlakyReader>(again.reader, 1);
  InMemoryIndexCache fresh(od_->rt, 50'000'000, 10, 100);
  EXPECT_EQ(
      run_error(fresh.begin_tx(common::identity::Identity::system(), again.reader, nullptr, nullptr,
                               nullptr, "app", {}, again.last_modified, again.bootstrap))
          .display(),
      "disk went away");
  (void)run(fresh.begin_tx(common::identity::Identity::system(), again.reader, nullptr, nullptr,
                           nullptr, "app", {}, again.last_modified, again.bootstrap));
}

// Which writes change which registry keys: each case raises one source table's last-modified
// timestamp (as a write to it would) and names the registries whose keys move.
TEST_P(InMemoryIndexCacheTest, RegistryKeysFollowTheirSourceTables) {
  const common::components::ComponentId child = make_child_component();
  {
    // A component without a schema has no `_schemas` yet: it contributes nothing, and begins
    // still work.
    RunInputs before = inputs();
    const uint64_t schema_gets = gets(kSchemaRegistryLabel);
    database::Transaction tx = begin_from_cache(before);
    EXPECT_EQ(gets(kSchemaRegistryLabel), schema_gets + 1);
  }
  {
    // The child's own `_schemas`, held in memory like the root's.
    database::Transaction tx = begin();
    for (const auto& table : database::bootstrap_model::bootstrap_system_tables()) {
      if (table->table_name().to_string() != database::kSchemasTableName) continue;
      run(model::initialize_application_system_table(
          tx, *table, value::TableNamespace::by_component(child), {}));
    }
    commit(std::move(tx));
    run(od_->db->load_indexes_into_memory({value::TableName::from_str("_schemas")}));
  }
  RunInputs in = inputs();
  const Timestamp ts = in.reader->timestamp();
  auto base_map = in.last_modified;
  // Move every entry back one nanosecond so that any one can be raised to `ts`.
  for (auto& [id, t] : base_map) t = std::min(t, ts.pred());
  const auto& mapping = in.snapshot.table_mapping();
  auto by_id_of = [&](value::TableNamespace ns, std::string_view table) {
    auto tablet = mapping.namespace_view(ns).id(value::TableName::from_str(table)).tablet_id;
    return in.snapshot.index_registry.must_get_by_id(tablet).id();
  };
  const IndexId components = by_id_of(value::TableNamespace::global(), "_components");
  const IndexId root_schemas = by_id_of(value::TableNamespace::global(), "_schemas");
  const IndexId child_schemas = by_id_of(value::TableNamespace::by_component(child), "_schemas");

  auto keys = [&](const LastModifiedMap& map) {
    FunctionRunnerInMemoryIndexes fr(cache().cache(), "app", in.reader, map);
    LoadedRegistries r = run(fr.load_registries(in.bootstrap));
    return std::array<Timestamp, 4>{r.table_key_ts, r.index_key_ts, r.component_key_ts,
                                    r.schema_key_ts};
  };
  const auto base = keys(base_map);
  struct Case {
    const char* write;
    IndexId index;
    std::array<bool, 4> changed;  // table, index, component, schema
  } cases[] = {
      {"_tables", in.bootstrap.tables_by_id, {true, true, true, true}},
      {"_index", in.bootstrap.index_by_id, {false, true, true, true}},
      {"_components", components, {false, false, true, true}},
      {"root _schemas", root_schemas, {false, false, false, true}},
      {"child _schemas", child_schemas, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    auto map = base_map;
    map.insert_or_assign(c.index, ts);
    const auto got = keys(map);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i] != base[i], c.changed[i]) << c.write << " registry " << i;
      if (c.changed[i]) {
        EXPECT_EQ(got[i], ts) << c.write << " registry " << i;
      }
    }
  }

  // Two components: two schema gets counted, one cache entry per key.
  const uint64_t schema_gets = gets(kSchemaRegistryLabel);
  const uint64_t schema_loads = loads(kSchemaRegistryLabel);
  keys(base_map);
  EXPECT_EQ(gets(kSchemaRegistryLabel), schema_gets + 2);
  EXPECT_EQ(loads(kSchemaRegistryLabel), schema_loads) << "cached from the first pass";

  // A namespace's `_schemas` missing from the map fails after the other three loaded.
  auto missing = base_map;
  missing.erase(child_schemas);
  const uint64_t component_gets = gets(kComponentRegistryLabel);
  FunctionRunnerInMemoryIndexes fr(cache().cache(), "app", in.reader, missing);
  EXPECT_EQ(run_error(fr.load_registries(in.bootstrap)).display(),
            "_schemas not configured to be in-memory");
  EXPECT_EQ(gets(kComponentRegistryLabel), component_gets + 1);
  for (auto [index, message] :
       {std::pair{in.bootstrap.tables_by_id, "_tables not configured to be in-memory"},
        std::pair{in.bootstrap.index_by_id, "_index not configured to be in-memory"},
        std::pair{components, "_components not configured to be in-memory"}}) {
    auto map = base_map;
    map.erase(index);
    FunctionRunnerInMemoryIndexes without(cache().cache(), "app", in.reader, map);
    EXPECT_EQ(run_error(without.load_registries(in.bootstrap)).display(), message);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, InMemoryIndexCacheTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace in_memory_indexes_test
}  // namespace
}  // namespace quorva::function_runner
