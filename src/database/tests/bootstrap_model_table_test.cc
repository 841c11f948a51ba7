// The table model over a real database: creating tables and their numbers (never reused, also
// across a restart), deleting tables, counts, and the activation checks of imports.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bootstrap_model/schema_metadata.h"
#include "common/document/parsed_document.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/system_query/system_query.h"
#include "database/tests/sqlite_database_test.h"
#include "errors/error_chain.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database {
namespace {
namespace bootstrap_model_table_test {

namespace bmd = bootstrap_model;
using common::bootstrap_model::TableState;
using testing::insert_doc;
using testing::int_object;

const value::TableNamespace kGlobal = value::TableNamespace::global();
value::TableName tn(std::string_view s) { return value::TableName::from_str(s); }

std::optional<std::string> tag_of(const errors::Error& e) {
  if (const auto* md = e.find<errors::ErrorMetadata>()) return md->short_msg.str();
  return std::nullopt;
}

class TableModelTest : public database::testing::SqliteDatabaseTest {
 protected:
  TableModelTest() : SqliteDatabaseTest(11) {}

  value::TabletIdAndTableNumber create(std::string_view name,
                                       std::optional<value::TableNumber> number = std::nullopt,
                                       TableState state = TableState::Active,
                                       value::TableNamespace ns = kGlobal) {
    Transaction tx = begin();
    auto id = run(bmd::TableModel(tx)._insert_table_metadata(ns, tn(name), number, state));
    commit(std::move(tx));
    return id;
  }
  void drop(std::string_view name) {
    Transaction tx = begin();
    run(bmd::TableModel(tx).delete_active_table(kGlobal, tn(name)));
    commit(std::move(tx));
  }

  // Descriptors of the `_index` records on `tablet`, sorted.
  std::vector<std::string> index_records(Transaction& tx, const value::TabletId& tablet) {
    auto rows = run(query_system(tx, kGlobal, SystemIndex<bmd::IndexTable>::by_id()).all());
    std::vector<std::string> out;
    for (const auto& r : rows) {
      if ((*r)->name.table() == tablet) out.push_back((*r)->name.descriptor().to_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TableModelTest, CreationWritesTheRowAndTwoEnabledIndexes) {
  Transaction tx = begin();
  bmd::TableModel model(tx);
  // System names are left to the creation of system tables.
  run(model.insert_table_metadata(kGlobal, tn("_widgets")));
  EXPECT_TRUE(tx.writes().is_empty());

  run(model.insert_table_metadata(kGlobal, tn("users")));
  const auto users = tx.table_mapping().namespace_view(kGlobal).id(tn("users"));
  EXPECT_EQ(users.table_number.value(), 10001u);
  const size_t writes = tx.writes().updates().size();
  run(model.insert_table_metadata(kGlobal, tn("users")));  // exists: nothing more written
  EXPECT_EQ(tx.writes().updates().size(), writes);
  // An existing name answers with its table, unless a different number is demanded.
  auto again = run(model._insert_table_metadata(kGlobal, tn("users"), users.table_number,
                                                TableState::Active));
  EXPECT_EQ(again.tablet_id, users.tablet_id);
  errors::Error e = run_error(model._insert_table_metadata(
      kGlobal, tn("users"), value::TableNumber::try_from(10005), TableState::Active));
  EXPECT_EQ(e.display(),
            "Condition failed: `table_number.is_none() || table_number == "
            "Some(table_id.table_number)`");

  auto row = run(model.get_table_metadata(users.tablet_id));
  EXPECT_EQ(row.value().name, tn("users"));
  EXPECT_EQ(row.value().state, TableState::Active);
  EXPECT_EQ(row.id().developer_id.internal_id().bytes(), users.tablet_id.bytes);
  EXPECT_EQ(index_records(tx, users.tablet_id),
            (std::vector<std::string>{"by_creation_time", "by_id"}));
  for (const auto& index : tx.index().index_registry().all_indexes()) {
    if (index->value().name.table() == users.tablet_id) {
      EXPECT_TRUE(bmd::is_enabled(index->value().config))
          << index->value().name.descriptor().to_string();
    }
  }
  commit(std::move(tx));
}

TEST_F(TableModelTest, NumberConflictsAndHiddenTables) {
  const auto users = create("users");
  Transaction tx = begin();
  bmd::TableModel model(tx);
  errors::Error e = run_error(model._insert_table_metadata(kGlobal, tn("other"), users.table_number,
                                                           TableState::Active));
  EXPECT_EQ(tag_of(e), "InvalidId");
  EXPECT_EQ(e.display(), "conflict trying to create other with number 10001");
  // An import may stage a Hidden table under the name and number of the table it replaces.
  auto hidden = run(model._insert_table_metadata(kGlobal, tn("users"), users.table_number,
                                                 TableState::Hidden));
  EXPECT_NE(hidden.tablet_id, users.tablet_id);
  EXPECT_EQ(model.count_user_tables(), 1u);  // hidden tables do not count
  EXPECT_EQ(tx.table_mapping().namespace_view(kGlobal).id(tn("users")).tablet_id, users.tablet_id);
  // Numbers are per namespace: a component namespace starts afresh.
  const auto component = value::TableNamespace::by_component(
      common::components::ComponentId::child(544, std::array<uint8_t, 16>{1}));
  EXPECT_EQ(run(model.next_table_number(component, false)).value(), 10001u);
  EXPECT_EQ(run(model.next_system_table_number(component)).value(), 513u);
}

// A dropped table's number is never handed out again: its public ids and cursors must not
// resolve into a new table. The mark is kept in the `_tables` rows, so it survives a restart.
TEST_F(TableModelTest, NumbersOfDroppedTablesAreNeverReused) {
  const auto a = create("a");
  const auto b = create("b");
  const auto c = create("c");
  EXPECT_EQ(a.table_number.value(), 10001u);
  EXPECT_EQ(b.table_number.value(), 10002u);
  EXPECT_EQ(c.table_number.value(), 10003u);

  // An old public id of `b`.
  Transaction tx = begin();
  value::ResolvedDocumentId old_doc = run(insert_doc(tx, "b", int_object({{"n", 1}})));
  commit(std::move(tx));

  drop("b");
  drop("c");  // also the highest number
  {
    Transaction t = begin();
    auto row = run(bmd::TableModel(t).get_table_metadata(b.tablet_id));
    EXPECT_EQ(row.value().state, TableState::Deleting);
    EXPECT_EQ(row.value().number, b.table_number);
    EXPECT_TRUE(index_records(t, b.tablet_id).empty());
  }

  close();
  open();
  const auto d = create("d");
  EXPECT_EQ(d.table_number.value(), 10004u);
  const auto b2 = create("b");  // the same name again: still a new number
  EXPECT_EQ(b2.table_number.value(), 10005u);

  Transaction t = begin();
  const value::NamespacedTableMapping mapping = t.table_mapping().namespace_view(kGlobal);
  EXPECT_FALSE(mapping.name_by_number_if_exists(old_doc.developer_id.table()).has_value());
  EXPECT_FALSE(mapping.name_by_number_if_exists(value::TableNumber::try_from(10003)).has_value());
}

TEST_F(TableModelTest, DeletionDropsEveryIndexRecordAndKeepsTheRow) {
  const auto users = create("users");
  Transaction tx = begin();
  // A pending (backfilling) index beside the two enabled ones.
  using common::bootstrap_model::DatabaseIndexState;
  using common::bootstrap_model::IndexConfig;
  const IndexConfig backfilling{IndexConfig::Database{
      common::bootstrap_model::DatabaseIndexSpec{
          common::types::IndexedFields::try_from({value::FieldPath::from_str("n")})},
      DatabaseIndexState{DatabaseIndexState::Backfilling{
          common::bootstrap_model::DatabaseIndexBackfillState::zero()}},
      std::nullopt}};
  common::bootstrap_model::TabletIndexMetadata pending{
      common::types::TabletIndexName::create(users.tablet_id,
                                             common::types::IndexDescriptor::try_from("by_n")),
      backfilling};
  run(bmd::SystemMetadataModel(tx, kGlobal)
          .insert_metadata(bmd::IndexTable::table_name(), pending.to_object()));
  commit(std::move(tx));

  tx = begin();
  EXPECT_EQ(index_records(tx, users.tablet_id).size(), 3u);
  run(bmd::TableModel(tx).delete_table_by_id_bypassing_schema_enforcement(users.tablet_id));
  EXPECT_TRUE(index_records(tx, users.tablet_id).empty());
  EXPECT_FALSE(bmd::TableModel(tx).table_exists(kGlobal, tn("users")));
  commit(std::move(tx));

  tx = begin();
  auto row = run(bmd::TableModel(tx).get_table_metadata(users.tablet_id));
  EXPECT_EQ(row.value().state, TableState::Deleting);
  EXPECT_EQ(row.value().name, tn("users"));
  EXPECT_EQ(row.value().number, users.table_number);
  EXPECT_EQ(row.value().table_namespace, kGlobal);
  // Hidden and system tables go the same way.
  auto hidden = run(bmd::TableModel(tx)._insert_table_metadata(
      kGlobal, tn("imported"), value::TableNumber::try_from(10050), TableState::Hidden));
  run(bmd::TableModel(tx).delete_table_by_id_bypassing_schema_enforcement(hidden.tablet_id));
  EXPECT_EQ(run(bmd::TableModel(tx).get_table_metadata(hidden.tablet_id)).value().state,
            TableState::Deleting);
  // A missing table by name is no error; a missing row by id is.
  run(bmd::TableModel(tx).delete_active_table(kGlobal, tn("nope")));
  value::TabletId unknown;
  unknown.bytes[0] = 0x77;
  errors::Error e =
      run_error(bmd::TableModel(tx).delete_table_by_id_bypassing_schema_enforcement(unknown));
  EXPECT_EQ(e.display(), "Couldn't find table metadata for " + unknown.to_string());
}

// A schema that defines `users` with a validator ("schemaValidation" on).
const char* kUsersSchema =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{}}}],"schemaValidation":true})";

TEST_F(TableModelTest, SchemasHaveTheirSayOnDeletionByName) {
  using common::bootstrap_model::SchemaMetadata;
  using common::bootstrap_model::SchemaState;
  const auto users = create("users");
  auto add_schema = [&](Transaction& tx, SchemaState state) {
    return run(bmd::SystemMetadataModel(tx, kGlobal)
                   .insert(tn("_schemas"), SchemaMetadata{std::move(state), kUsersSchema}.to_object()));
  };
  {
    // The active schema refuses, and nothing is deleted.
    Transaction tx = begin();
    add_schema(tx, SchemaState::active());
    errors::Error e = run_error(bmd::TableModel(tx).delete_active_table(kGlobal, tn("users")));
    EXPECT_EQ(tag_of(e), "SchemaEnforcementError");
    EXPECT_TRUE(bmd::TableModel(tx).table_exists(kGlobal, tn("users")));
    EXPECT_EQ(index_records(tx, users.tablet_id).size(), 2u);
  }
  {
    // A pending schema fails instead, naming the table, and the deletion goes on.
    Transaction tx = begin();
    value::ResolvedDocumentId pending = add_schema(tx, SchemaState::pending());
    run(bmd::TableModel(tx).delete_active_table(kGlobal, tn("users")));
    EXPECT_FALSE(bmd::TableModel(tx).table_exists(kGlobal, tn("users")));
    auto doc = run(tx.get(pending));
    ASSERT_TRUE(doc.has_value());
    auto md = common::document::parse_document<SchemaMetadata>(std::move(*doc));
    const auto* failed = std::get_if<SchemaState::Failed>(&md->state.v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->table_name, "users");
  }
}

TEST_F(TableModelTest, CountsIncludeTheTransactionsOwnWrites) {
  const auto users = create("users");
  {
    // This server keeps no table summaries yet: counts are unknown, except for missing tables.
    Transaction tx = begin();
    bmd::TableModel model(tx);
    EXPECT_EQ(run(model.count(kGlobal, tn("missing"))), std::optional<uint64_t>(0));
    EXPECT_EQ(run(model.count(kGlobal, tn("users"))), std::nullopt);
    errors::Error e = run_error(model.must_count(kGlobal, tn("users")));
    EXPECT_EQ(tag_of(e), "TableSummariesUnavailable");
    EXPECT_EQ(e.display(), "Table count unavailable while bootstrapping");
  }
  // The same view with a snapshot count of 5 for `users`.
  Transaction base = begin();
  TableCountMap counts;
  counts.insert(users.tablet_id, 5);
  Transaction tx(common::identity::Identity::system(), base.id_generator(), base.index(),
                 base.table_registry(), base.schema_registry(), base.component_registry(),
                 std::make_shared<const TableCountsSnapshot>(counts), base.next_creation_time(),
                 base.runtime(), nullptr, base.virtual_system_mapping());
  bmd::TableModel model(tx);
  EXPECT_EQ(run(model.must_count(kGlobal, tn("users"))), 5u);
  value::ResolvedDocumentId first = run(insert_doc(tx, "users", int_object({{"n", 1}})));
  for (int i = 0; i < 2; ++i) run(insert_doc(tx, "users", int_object({{"n", i}})));
  EXPECT_EQ(run(model.must_count(kGlobal, tn("users"))), 8u);
  run(tx.delete_inner(first));
  EXPECT_EQ(run(model.count_tablet(users.tablet_id)), std::optional<uint64_t>(7));
  // Counting read the whole table: any other insert into it conflicts with this transaction.
  EXPECT_TRUE(tx.reads().read_set().overlaps_document(common::document::PackedDocument::pack(
      run(testing::must_get(tx, run(insert_doc(tx, "users", int_object({{"n", 9}})))))))
                  .has_value());
}

TEST_F(TableModelTest, ActivationConflicts) {
  create("users");
  Transaction tx = begin();
  bmd::TableModel model(tx);
  model.check_can_activate(kGlobal, tn("users"), value::TableNumber::try_from(10099));
  // Any holder blocks, even one of the same name.
  try {
    model.check_can_activate(kGlobal, tn("users"), value::TableNumber::try_from(10001));
    ADD_FAILURE() << "expected a conflict";
  } catch (const errors::Error& e) {
    EXPECT_EQ(tag_of(e), "TableConflict");
    EXPECT_EQ(e.display(),
              "New table `users` has IDs that conflict with existing table `users`. To delete all "
              "existing tables, import with `npx quorva import --replace-all`.");
  }

  common::virtual_system_mapping::VirtualSystemMapping mapping;
  mapping.add_table(tn("_file_storage"),
                    common::virtual_system_mapping::AssociatedVirtualTable::secondary(tn("_storage")));
  const auto chat = common::components::ComponentPath::from_str("chat");
  struct Case {
    const char* existing;
    common::components::ComponentPath path;
    std::string message;
  } cases[] = {
      {"_file_storage", {}, "New table `t` has IDs that conflict with existing system table"},
      {"_modules", chat,
       "New table `t` in 'chat' has IDs that conflict with existing internal table. Consider "
       "importing this table without `_id` fields or import into a new deployment."},
      {"posts", chat,
       "New table `t` in 'chat' has IDs that conflict with existing table `posts`. To delete all "
       "existing tables, import with `npx quorva import --replace-all`."},
  };
  for (const Case& c : cases) {
    errors::ErrorMetadata md =
        bmd::TableModel::table_conflict_error(mapping, c.path, tn("t"), tn(c.existing));
    EXPECT_EQ(md.short_msg.str(), "TableConflict");
    EXPECT_EQ(md.msg.str(), c.message) << c.existing;
  }
}

TEST_F(TableModelTest, TooManyTables) {
  // Filling 10000 tables for real is slow; stage them in one transaction instead.
  Transaction tx = begin();
  bmd::TableModel model(tx);
  for (int i = 0; i < 10000; ++i) {
    (void)run(model._insert_table_metadata(kGlobal, tn("t" + std::to_string(i)),
                                           value::TableNumber::try_from(20000 + i),
                                           TableState::Active));
  }
  EXPECT_EQ(model.count_user_tables(), 10000u);
  errors::Error e = run_error(model.insert_table_metadata(kGlobal, tn("one_more")));
  EXPECT_EQ(tag_of(e), "TooManyTables");
  EXPECT_EQ(e.display(), "Number of tables cannot exceed 10000.");
  // Existing tables and system tables are not refused.
  run(model.insert_table_metadata(kGlobal, tn("t5")));
  (void)run(model._insert_table_metadata(kGlobal, tn("_sys"), std::nullopt, TableState::Active));
  // The mark follows the highest number in use: `_sys` took 30000 (a table made here without a
  // number is numbered like a user table).
  EXPECT_EQ(tx.table_mapping().namespace_view(kGlobal).id(tn("_sys")).table_number.value(), 30000u);
  EXPECT_EQ(run(model.next_table_number(kGlobal, false)).value(), 30001u);
}

}  // namespace bootstrap_model_table_test
}  // namespace
}  // namespace quorva::database
