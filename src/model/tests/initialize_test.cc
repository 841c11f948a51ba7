// Initialising the system tables over a whole database on a SQLite file: a fresh store, a second
// start (a real reload), reconciling the indexes of an existing store, component namespaces, and
// the number and creation-time rules of creating one table.
#include "model/initialize.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "database/system_query/system_query.h"
#include "database/tests/sqlite_database_test.h"
#include "migrations_model/database_globals.h"
#include "model/backend_state/backend_state.h"
#include "model/system_tables.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::model {
namespace {
namespace initialize_test {

namespace bm = database::bootstrap_model;
namespace cc = common::components;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::IndexConfig;
using common::types::IndexedFields;
using common::types::IndexName;
using database::Transaction;
using value::TableName;
using value::TableNamespace;

const TableNamespace kGlobal = TableNamespace::global();

TableName tn(std::string_view s) { return TableName::from_str(s); }

IndexedFields fields(std::vector<std::string> paths) {
  std::vector<value::FieldPath> out;
  for (const auto& p : paths) out.push_back(value::FieldPath::from_str(p));
  return IndexedFields::try_from(std::move(out));
}

std::string state_text(const IndexConfig& config) {
  const auto& db = std::get<IndexConfig::Database>(config.v);
  if (std::holds_alternative<DatabaseIndexState::Enabled>(db.on_disk_state.v)) return "Enabled";
  if (std::holds_alternative<DatabaseIndexState::Backfilled>(db.on_disk_state.v)) {
    return "Backfilled";
  }
  return "Backfilling";
}

// A definition built from data, for the cases the registry's own tables cannot show.
class TestTable final : public database::ErasedSystemTable {
 public:
  TestTable(std::string name, std::vector<database::ErasedSystemIndex> indexes)
      : name_(tn(name)), indexes_(std::move(indexes)) {}
  TableName table_name() const override { return name_; }
  std::vector<database::ErasedSystemIndex> indexes() const override { return indexes_; }
  std::optional<database::SystemVirtualTable> virtual_table() const override {
    return std::nullopt;
  }
  void validate_document(common::document::ResolvedDocument) const override {}

 private:
  TableName name_;
  std::vector<database::ErasedSystemIndex> indexes_;
};

class InitializeTest : public database::testing::SqliteDatabaseTest {
 protected:
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options;
    options.virtual_system_mapping = virtual_system_mapping();
    return options;
  }

  void init() { run(initialize_application_system_tables(*db_)); }
  std::string init_error() {
    try {
      init();
    } catch (const errors::Error& e) {
      return e.display();
    }
    return "no error";
  }

  // name -> number of the tables of `ns`.
  static std::map<std::string, uint32_t> tables(Transaction& tx, const TableNamespace& ns) {
    std::map<std::string, uint32_t> out;
    for (const auto& t : tx.table_mapping().iter()) {
      if (t.table_namespace == ns) out.emplace(t.name.to_string(), t.number.value());
    }
    return out;
  }
  // "descriptor [fields] state" of every index of `table` in `ns`, enabled then pending.
  static std::set<std::string> indexes(Transaction& tx, const TableNamespace& ns,
                                       std::string_view table) {
    std::set<std::string> out;
    for (const auto& doc : bm::IndexModel(tx).get_system_indexes(ns)) {
      if (doc->name.table() != tn(table)) continue;
      const auto& db = std::get<IndexConfig::Database>(doc->config.v);
      out.insert(doc->name.descriptor().to_string() + " " + db.spec.fields.to_text() + " " +
                 state_text(doc->config));
    }
    return out;
  }
  // Every index of every table of the global namespace, as `indexes` gives them.
  static std::set<std::string> all_indexes(Transaction& tx) {
    std::set<std::string> out;
    for (const auto& [name, number] : tables(tx, kGlobal)) {
      for (const auto& i : indexes(tx, kGlobal, name)) out.insert(name + "." + i);
    }
    return out;
  }
};

TEST_F(InitializeTest, FreshStoreGetsEveryTableWithItsNumberAndFirstRows) {
  log::CapturedLogs logs;
  init();

  Transaction tx = begin();
  const auto global = tables(tx, kGlobal);
  for (const auto& table : app_system_tables()) {
    const std::string name = table->table_name().to_string();
    ASSERT_TRUE(global.contains(name)) << name;
    EXPECT_EQ(global.at(name), DEFAULT_TABLE_NUMBERS().at(table->table_name()).value()) << name;
    // `_index` is the one table without a creation-time index.
    std::set<std::string> expected = {"by_id [] Enabled"};
    if (name != "_index") expected.insert("by_creation_time [_creationTime] Enabled");
    for (const auto& index : table->indexes()) {
      expected.insert(index.name.descriptor().to_string() + " " + index.fields.to_text() +
                      " Enabled");
    }
    EXPECT_EQ(indexes(tx, kGlobal, name), expected) << name;
  }
  EXPECT_EQ(global.size(), 35u);

  auto state_rows =
      run(database::query_system(tx, kGlobal,
                                 database::SystemIndex<backend_state::BackendStateTable>::by_id())
              .all());
  ASSERT_EQ(state_rows.size(), 1u);
  EXPECT_TRUE(state_rows[0]->value().is_running());

  migrations_model::ParsedDatabaseGlobals globals =
      run(migrations_model::DatabaseGlobalsModel(tx).database_globals());
  EXPECT_EQ(globals->version, 129);
  ASSERT_EQ(globals->aws_prefix_secret.size(), 36u);
  EXPECT_EQ(globals->aws_prefix_secret[14], '4');
  EXPECT_FALSE(globals->storage_type.has_value());

  // The bootstrap tables are left to the loader and only reconciled.
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "Skipped creating system table _tables since it already exists"));
  EXPECT_FALSE(logs.contains("Created system table: _tables"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Created system table: _db"));
}

TEST_F(InitializeTest, SecondStartChangesNothing) {
  init();
  std::set<std::string> before;
  std::string secret;
  {
    Transaction tx = begin();
    before = all_indexes(tx);
    secret = run(migrations_model::DatabaseGlobalsModel(tx).database_globals())->aws_prefix_secret;
  }

  reopen();
  const auto ts_before = db_->now_ts_for_reads();
  log::CapturedLogs logs;
  init();
  EXPECT_EQ(db_->now_ts_for_reads(), ts_before) << "the second start wrote something";
  EXPECT_FALSE(logs.contains("Created system table"));
  EXPECT_FALSE(logs.contains("Dropping system index"));

  Transaction tx = begin();
  EXPECT_EQ(all_indexes(tx), before);
  EXPECT_EQ(run(migrations_model::DatabaseGlobalsModel(tx).database_globals())->aws_prefix_secret,
            secret);
  EXPECT_EQ(run(database::query_system(
                    tx, kGlobal, database::SystemIndex<backend_state::BackendStateTable>::by_id())
                    .all())
                .size(),
            1u);
}

TEST_F(InitializeTest, ReconcileAddsMissingIndexAsBackfillingAndDropsUndeclaredOne) {
  init();
  {
    Transaction tx = begin();
    run(bm::IndexModel(tx).drop_system_index(
        kGlobal, IndexName::create(tn("_scheduled_jobs"), "by_completed_ts")));
    run(bm::IndexModel(tx).add_system_index(
        kGlobal, bm::DeveloperIndexMetadata{IndexName::create(tn("_cron_jobs"), "by_extra"),
                                            bm::enabled_database_index_config(fields({"extra"}))}));
    commit(std::move(tx));
  }
  reopen();
  const auto begin_ts = db_->now_ts_for_reads();
  log::CapturedLogs logs;
  init();

  Transaction tx = begin();
  EXPECT_EQ(indexes(tx, kGlobal, "_scheduled_jobs"),
            (std::set<std::string>{"by_id [] Enabled", "by_creation_time [_creationTime] Enabled",
                                   "by_next_ts [nextTs] Enabled",
                                   "by_udf_path_and_next_event_ts [udfPath, nextTs] Enabled",
                                   "by_completed_ts [completedTs] Backfilling"}));
  auto pending = bm::IndexModel(tx).pending_index_metadata(
      kGlobal, IndexName::create(tn("_scheduled_jobs"), "by_completed_ts"));
  ASSERT_TRUE(pending.has_value());
  const auto& state = std::get<IndexConfig::Database>((*pending)->config.v).on_disk_state;
  const auto& backfill = std::get<DatabaseIndexState::Backfilling>(state.v).backfill_state;
  EXPECT_EQ(backfill.index_created_lower_bound, begin_ts.ts());
  EXPECT_FALSE(backfill.retention_started);
  EXPECT_FALSE(backfill.staged);

  EXPECT_EQ(indexes(tx, kGlobal, "_cron_jobs"),
            (std::set<std::string>{"by_id [] Enabled", "by_creation_time [_creationTime] Enabled",
                                   "by_name [name] Enabled"}));
  EXPECT_TRUE(logs.contains(log::Level::info, "Dropping system index _cron_jobs.by_extra"));
}

TEST_F(InitializeTest, WrongFieldsStopTheStartAndCommitNothing) {
  init();
  {
    Transaction tx = begin();
    bm::IndexModel model(tx);
    run(model.drop_system_index(kGlobal, IndexName::create(tn("_modules"), "by_path")));
    run(model.add_system_index(
        kGlobal, bm::DeveloperIndexMetadata{
                     IndexName::create(tn("_modules"), "by_path"),
                     bm::enabled_database_index_config(fields({"path", "_creationTime"}))}));
    // Reconciled before `_modules`: its re-added index must not survive the failed start.
    run(model.drop_system_index(kGlobal, IndexName::create(tn("_cron_jobs"), "by_name")));
    commit(std::move(tx));
  }
  reopen();
  EXPECT_EQ(init_error(), "_modules.by_path has the wrong fields: [path, _creationTime] != [path]");
  Transaction tx = begin();
  EXPECT_EQ(
      indexes(tx, kGlobal, "_cron_jobs"),
      (std::set<std::string>{"by_id [] Enabled", "by_creation_time [_creationTime] Enabled"}));
}

TEST_F(InitializeTest, NonDatabaseIndexOnASystemTableStopsTheStart) {
  init();
  {
    Transaction tx = begin();
    IndexConfig text{IndexConfig::Text{
        common::search_index::TextIndexSpec{value::FieldPath::from_str("name"), {}},
        common::search_index::TextIndexState{common::search_index::TextIndexState::Backfilling{}}}};
    run(bm::IndexModel(tx).add_system_index(
        kGlobal, bm::DeveloperIndexMetadata{IndexName::create(tn("_cron_jobs"), "search_name"),
                                            std::move(text)}));
    commit(std::move(tx));
  }
  reopen();
  EXPECT_EQ(init_error(), "system tables indexes must be Database");
}

TEST_F(InitializeTest, ComponentNamespacesGetThePerComponentTables) {
  cc::ComponentId child_id = cc::ComponentId::root();
  {
    Transaction tx = begin();
    bm::SystemMetadataModel model(tx, kGlobal);
    cc::ComponentDefinitionMetadata app;
    app.path = cc::ComponentDefinitionPath::from_str("");
    app.definition_type.v = cc::ComponentDefinitionType::App{};
    auto app_def = run(model.insert(bm::ComponentDefinitionsTable::table_name(), app.to_object()));
    cc::ComponentDefinitionMetadata chat;
    chat.path = cc::ComponentDefinitionPath::from_str("chat");
    chat.definition_type.v =
        cc::ComponentDefinitionType::ChildComponent{cc::ComponentName::from_str("chat"), {}};
    auto chat_def =
        run(model.insert(bm::ComponentDefinitionsTable::table_name(), chat.to_object()));
    cc::ComponentMetadata root{app_def.developer_id, cc::ComponentType{cc::ComponentType::App{}},
                               cc::ComponentState::Active, std::nullopt};
    auto root_id = run(model.insert(bm::ComponentsTable::table_name(), root.to_object()));
    cc::ComponentMetadata child{
        chat_def.developer_id,
        cc::ComponentType{cc::ComponentType::ChildComponent{
            root_id.developer_id, cc::ComponentName::from_str("chat"), {}, {}}},
        cc::ComponentState::Active, std::nullopt};
    auto id = run(model.insert(bm::ComponentsTable::table_name(), child.to_object()));
    child_id = cc::ComponentId::child(id.developer_id.table().value(),
                                      id.developer_id.internal_id().bytes());
    commit(std::move(tx));
  }
  init();

  Transaction tx = begin();
  std::map<std::string, uint32_t> expected;
  for (const auto& table : component_system_tables()) {
    expected.emplace(table->table_name().to_string(),
                     DEFAULT_TABLE_NUMBERS().at(table->table_name()).value());
  }
  EXPECT_EQ(tables(tx, TableNamespace::by_component(child_id)), expected);
  EXPECT_EQ(indexes(tx, TableNamespace::by_component(child_id), "_modules"),
            (std::set<std::string>{"by_id [] Enabled", "by_creation_time [_creationTime] Enabled",
                                   "by_path [path] Enabled"}));
  // The root component's tables are the global namespace's.
  EXPECT_TRUE(tables(tx, TableNamespace::by_component(cc::ComponentId::root())).empty());
}

// Creating one table under a requested number: a number another table holds gives the smallest
// free one above 512; the system range is [512, 10000).
TEST_F(InitializeTest, CreatedTableNumbers) {
  init();
  struct Case {
    std::optional<uint32_t> requested;
    std::optional<uint32_t> number;  // none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {513, 515, ""},
      {std::nullopt, 515, ""},
      {512, 512, ""},
      {9999, 9999, ""},
      {10000, std::nullopt,
       "10000 picked for system table _test_table is reserved for user tables"},
      {511, std::nullopt, "511 picked for system table _test_table is reserved for legacy tables"},
  };
  TestTable table("_test_table", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested ? std::to_string(*c.requested) : "none");
    std::map<TableName, value::TableNumber> numbers;
    if (c.requested) numbers.emplace(tn("_test_table"), value::TableNumber::try_from(*c.requested));
    Transaction tx = begin();
    try {
      EXPECT_TRUE(run(initialize_application_system_table(tx, table, kGlobal, numbers)));
      ASSERT_TRUE(c.number.has_value()) << "expected " << c.error;
      EXPECT_EQ(tables(tx, kGlobal).at("_test_table"), *c.number);
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

TEST_F(InitializeTest, CreationTimeRuleIsCheckedOnExistingTables) {
  init();
  Transaction tx = begin();
  const auto& numbers = DEFAULT_TABLE_NUMBERS();

  TestTable plain("_test_rule", {{IndexName::create(tn("_test_rule"), "by_a"), fields({"a"})}});
  // A new table takes its declared indexes as they are.
  EXPECT_TRUE(run(initialize_application_system_table(tx, plain, kGlobal, numbers)));
  try {
    run(initialize_application_system_table(tx, plain, kGlobal, numbers));
    ADD_FAILURE() << "expected the creation-time rule to fail";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "System index _test_rule.by_a should end with _creationTime");
  }

  TestTable exempt("_modules", {{IndexName::create(tn("_modules"), "by_path"),
                                 fields({"path", "_creationTime"})}});
  try {
    run(initialize_application_system_table(tx, exempt, kGlobal, numbers));
    ADD_FAILURE() << "expected the creation-time rule to fail";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(),
              "System index _modules.by_path correctly ends with _creationTime. Doesn't need to "
              "be in SYSTEM_INDEXES_WITHOUT_CREATION_TIME list.");
  }
}

}  // namespace initialize_test
}  // namespace
}  // namespace quorva::model
