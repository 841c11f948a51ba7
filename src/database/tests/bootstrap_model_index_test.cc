// The index model on a fresh database: listings and lookups, the comparison of a declared index
// with the existing records, and the two phases of a schema's index update (prepare, apply) for
// added, dropped, unchanged, staged and unstaged indexes.
#include <gtest/gtest.h>

#include "common/schemas/database_schema.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/bootstrap_model_test_util.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_index_test {

namespace bmd = bootstrap_model;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::IndexConfig;
using common::schemas::DatabaseSchema;
using common::schemas::IndexSchema;
using common::schemas::TableDefinition;
using common::types::IndexDescriptor;
using common::types::IndexedFields;
using common::types::IndexName;

const value::TableNamespace kGlobal = value::TableNamespace::global();

IndexSchema db_index(const char* descriptor, std::vector<const char*> fields) {
  std::vector<value::FieldPath> paths;
  for (const char* f : fields) paths.push_back(value::FieldPath::from_str(f));
  return IndexSchema{IndexDescriptor::try_from(descriptor), IndexedFields(std::move(paths))};
}

// A schema of one table `users` with the given live and staged database indexes.
DatabaseSchema users_schema(std::vector<IndexSchema> live, std::vector<IndexSchema> staged = {}) {
  TableDefinition def{tn("users"), {}, {}, {}, {}, {}, {}, std::nullopt};
  for (auto& i : live) def.indexes.emplace(i.index_descriptor, i);
  for (auto& i : staged) def.staged_db_indexes.emplace(i.index_descriptor, i);
  DatabaseSchema schema;
  schema.tables.emplace(tn("users"), std::move(def));
  return schema;
}

std::vector<std::string> names(const std::vector<bmd::ParsedDeveloperIndex>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->name.to_string());
  return out;
}
std::vector<std::string> names(const std::vector<bmd::DeveloperIndexMetadata>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name.to_string());
  return out;
}

const DatabaseIndexState& db_state(const IndexConfig& c) {
  return std::get<IndexConfig::Database>(c.v).on_disk_state;
}

class IndexModelTest : public ::testing::Test {
 protected:
  // The user records of `users`, by descriptor: the config of each (pending wins).
  std::optional<bmd::ParsedDeveloperIndex> user_index(Transaction& tx, const char* descriptor) {
    std::optional<bmd::ParsedDeveloperIndex> found;
    for (auto& r : bmd::IndexModel(tx).get_indexes(kGlobal, bmd::IndexCategory::User)) {
      if (r->name.descriptor().to_string() == descriptor) found = r;
    }
    return found;
  }

  // What the backfill workers do: a backfilling record becomes backfilled (staged as it was).
  void finish_backfill(Transaction& tx, const char* descriptor) {
    auto record = user_index(tx, descriptor);
    ASSERT_TRUE(record.has_value());
    auto md = record->value().map_table(tx.table_mapping().namespace_view(kGlobal));
    md.config = IndexConfig{IndexConfig::Database{
        std::get<IndexConfig::Database>(md.config.v).spec,
        DatabaseIndexState::backfilled(md.config.is_staged()), std::nullopt}};
    db_.run(bmd::SystemMetadataModel(tx, kGlobal).replace(record->id(), md.to_object()));
  }

  FreshDatabase db_;
};

TEST_F(IndexModelTest, ListingsAndLookupsOnAFreshDatabase) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  EXPECT_TRUE(model.get_indexes(kGlobal, bmd::IndexCategory::User).empty());
  std::vector<bmd::ParsedDeveloperIndex> system = model.get_system_indexes(kGlobal);
  std::vector<std::string> system_names = names(system);
  EXPECT_NE(std::find(system_names.begin(), system_names.end(), "_tables.by_name"),
            system_names.end());
  EXPECT_NE(std::find(system_names.begin(), system_names.end(), "_index.by_id"),
            system_names.end());

  value::TabletId tables = tx.table_mapping().namespace_view(kGlobal).id(tn("_tables")).tablet_id;
  EXPECT_TRUE(model.by_id_index_metadata(tables)->name.is_by_id());

  // A system table resolves only when system tables are visible; a missing table is Missing.
  IndexName by_name = IndexName::create(tn("_tables"), "by_name");
  using SIN = common::types::StableIndexName;
  EXPECT_TRUE(std::holds_alternative<SIN::Physical>(
      model.stable_index_name(kGlobal, by_name, bmd::TableFilter::IncludePrivateSystemTables)
          .variant()));
  EXPECT_TRUE(std::holds_alternative<SIN::Missing>(
      model.stable_index_name(kGlobal, by_name, bmd::TableFilter::ExcludePrivateSystemTables)
          .variant()));
  IndexName nope = IndexName::create(tn("nope"), "by_x");
  SIN missing = model.stable_index_name(kGlobal, nope, bmd::TableFilter::IncludePrivateSystemTables);
  EXPECT_TRUE(std::holds_alternative<SIN::Missing>(missing.variant()));
  try {
    (void)model.indexed_fields(missing, nope);
    ADD_FAILURE() << "expected an error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Index nope.by_x not found.");
  }
  SIN physical =
      model.stable_index_name(kGlobal, by_name, bmd::TableFilter::IncludePrivateSystemTables);
  IndexedFields fields = model.indexed_fields(physical, by_name);
  EXPECT_EQ(fields.display(), IndexedFields({value::FieldPath::from_str("name")}).display());

  // Dropping a system index that does not exist writes nothing; a user table is refused.
  db_.run(model.drop_system_index(kGlobal, IndexName::create(tn("_tables"), "by_nothing")));
  EXPECT_TRUE(tx.writes().is_empty());
  errors::Error e =
      db_.run_error(model.drop_system_index(kGlobal, IndexName::create(tn("users"), "by_a")));
  EXPECT_EQ(e.display(), "Condition failed: `index_name.table().is_system()`");

  // A document id of `_index` that has no document.
  value::TabletId index_tablet =
      tx.table_mapping().namespace_view(kGlobal).id(tn("_index")).tablet_id;
  value::ResolvedDocumentId ghost{index_tablet,
                                  value::DeveloperDocumentId(
                                      tx.table_mapping().namespace_view(kGlobal).id(tn("_index")).table_number,
                                      value::InternalId())};
  e = db_.run_error(model.require_index_by_id(ghost));
  EXPECT_NE(e.display().find("Missing document for index id ResolvedDocumentId"),
            std::string::npos);
}

TEST_F(IndexModelTest, ApplicationIndexGuards) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  auto declared = [](const char* table, const char* d) {
    return bmd::DeveloperIndexMetadata{
        IndexName::create_reserved(tn(table), "_x").map_table([&](const value::TableName&) {
          return tn(table);
        }),
        bmd::enabled_database_index_config(IndexedFields({value::FieldPath::from_str(d)}))};
  };
  errors::Error e = db_.run_error(model.add_application_index(kGlobal, declared("users", "a")));
  EXPECT_EQ(e.display(), "Can't change system indexes");

  Transaction user = db_.begin(common::identity::Identity::unknown());
  e = db_.run_error(bmd::IndexModel(user).add_application_index(
      kGlobal, bmd::DeveloperIndexMetadata{IndexName::create(tn("users"), "by_a"),
                                           bmd::enabled_database_index_config(IndexedFields(
                                               {value::FieldPath::from_str("a")}))}));
  EXPECT_EQ(e.display(), "Operation add_index not permitted");
  EXPECT_TRUE(user.writes().is_empty());

  // 64 distinct names fit; a 65th does not, a repeated one passes the count.
  for (int i = 0; i < 64; ++i) {
    std::string d = "by_" + std::to_string(i);
    db_.run(model.add_application_index(
        kGlobal, bmd::DeveloperIndexMetadata{
                     IndexName::create(tn("users"), d),
                     bmd::enabled_database_index_config(
                         IndexedFields({value::FieldPath::from_str("f" + std::to_string(i))}))}));
  }
  e = db_.run_error(model.add_application_index(
      kGlobal,
      bmd::DeveloperIndexMetadata{
          IndexName::create(tn("users"), "by_more"),
          bmd::enabled_database_index_config(IndexedFields({value::FieldPath::from_str("m")}))}));
  EXPECT_EQ(e.display(), "Table \"users\" cannot have more than 64 indexes.");
}

TEST_F(IndexModelTest, ComparisonOutcomes) {
  auto parsed = [](IndexConfig config) {
    return bmd::ParsedDeveloperIndex(
        value::ResolvedDocumentId{value::TabletId(),
                                  value::DeveloperDocumentId(value::TableNumber::try_from(514),
                                                             value::InternalId())},
        CreationTime::try_from(1.0),
        bmd::DeveloperIndexMetadata{IndexName::create(tn("users"), "by_a"), std::move(config)});
  };
  auto spec = [](const char* f) {
    return common::bootstrap_model::DatabaseIndexSpec{IndexedFields({value::FieldPath::from_str(f)})};
  };
  auto config = [&](const char* f, DatabaseIndexState s) {
    return IndexConfig{IndexConfig::Database{spec(f), std::move(s), std::nullopt}};
  };
  auto declared = [&](const char* f, bool staged) {
    common::bootstrap_model::DatabaseIndexBackfillState b;
    b.staged = staged;
    return bmd::DeveloperIndexMetadata{IndexName::create(tn("users"), "by_a"),
                                       config(f, DatabaseIndexState::backfilling(b))};
  };
  using C = bmd::IndexComparison;
  // Same spec, same flag: identical. Other spec: replaced by the declaration.
  EXPECT_TRUE(std::holds_alternative<C::Identical>(
      bmd::IndexModel::identical_or_replaced(parsed(config("a", DatabaseIndexState::enabled())),
                                             declared("a", false))
          .v));
  C replaced = bmd::IndexModel::identical_or_replaced(
      parsed(config("a", DatabaseIndexState::enabled())), declared("b", false));
  ASSERT_TRUE(std::holds_alternative<C::Replaced>(replaced.v));
  EXPECT_TRUE(std::holds_alternative<bmd::DeveloperIndexMetadata>(
      std::get<C::Replaced>(replaced.v).replacement));
  // An enabled record declared staged: disabled, unchanged.
  C disabled = bmd::IndexModel::identical_or_replaced(
      parsed(config("a", DatabaseIndexState::enabled())), declared("a", true));
  ASSERT_TRUE(std::holds_alternative<C::Disabled>(disabled.v));
  EXPECT_EQ(std::get<C::Disabled>(disabled.v).index->config,
            config("a", DatabaseIndexState::enabled()));
  // A staged backfilled record declared live: the flag is cleared.
  C enabled = bmd::IndexModel::identical_or_replaced(
      parsed(config("a", DatabaseIndexState::backfilled(true))), declared("a", false));
  ASSERT_TRUE(std::holds_alternative<C::Enabled>(enabled.v));
  EXPECT_EQ(std::get<C::Enabled>(enabled.v).index->config,
            config("a", DatabaseIndexState::backfilled(false)));
  // A live backfilled record declared staged: the flag is set.
  C flagged = bmd::IndexModel::identical_or_replaced(
      parsed(config("a", DatabaseIndexState::backfilled(false))), declared("a", true));
  ASSERT_TRUE(std::holds_alternative<C::Disabled>(flagged.v));
  EXPECT_TRUE(std::get<C::Disabled>(flagged.v).index->config.is_staged());
}

TEST_F(IndexModelTest, DuplicateDeclarationFails) {
  Transaction tx = db_.begin();
  DatabaseSchema schema = users_schema({db_index("by_a", {"a"})}, {db_index("by_a", {"b"})});
  try {
    (void)bmd::IndexModel(tx).get_index_diff(kGlobal, schema.tables);
    ADD_FAILURE() << "expected an error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Index appears twice: users.by_a");
  }
}

// Added, then unchanged, then dropped: the two phases of each push.
TEST_F(IndexModelTest, DiffAndApplyForAddedUnchangedAndDroppedIndexes) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  DatabaseSchema v1 = users_schema({db_index("by_a", {"a"}), db_index("by_b", {"b"})});

  // Push 1, prepare: both are new and start backfilling (not staged).
  bmd::IndexDiff diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &v1));
  EXPECT_EQ(names(diff.added), (std::vector<std::string>{"users.by_a", "users.by_b"}));
  EXPECT_TRUE(diff.identical.empty() && diff.dropped.empty());
  auto a = user_index(tx, "by_a");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(std::holds_alternative<DatabaseIndexState::Backfilling>(db_state(a->value().config).v));
  EXPECT_FALSE(a->value().config.is_staged());

  // Committing before the backfill finished is refused; the full diff reports them as added.
  bmd::IndexDiff full = model.get_full_index_diff(kGlobal, &v1);
  EXPECT_EQ(names(full.added), (std::vector<std::string>{"users.by_a", "users.by_b"}));
  EXPECT_TRUE(full.identical.empty());
  errors::Error e = db_.run_error(model.apply(kGlobal, &v1));
  EXPECT_NE(e.display().find("Expected backfilled index, but found: Backfilling("),
            std::string::npos);

  finish_backfill(tx, "by_a");
  finish_backfill(tx, "by_b");
  diff = db_.run(model.apply(kGlobal, &v1));
  EXPECT_TRUE(diff.added.empty() && diff.dropped.empty());
  EXPECT_EQ(names(diff.identical), (std::vector<std::string>{"users.by_a", "users.by_b"}));
  for (const char* d : {"by_a", "by_b"}) {
    auto r = user_index(tx, d);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(bmd::is_enabled(r->value().config)) << d;
  }

  // Push 2 with the same schema: everything identical, nothing written.
  WriteSize writes_before = tx.writes().system_size();
  diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &v1));
  EXPECT_TRUE(diff.added.empty() && diff.dropped.empty() && diff.enabled.empty() &&
              diff.disabled.empty());
  EXPECT_EQ(diff.identical.size(), 2u);
  diff = db_.run(model.apply(kGlobal, &v1));
  EXPECT_EQ(diff.identical.size(), 2u);
  EXPECT_EQ(tx.writes().system_size(), writes_before);

  // Push 3 drops by_b: prepare keeps the enabled record serving, apply deletes it.
  DatabaseSchema v2 = users_schema({db_index("by_a", {"a"})});
  diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &v2));
  EXPECT_EQ(names(diff.dropped), (std::vector<std::string>{"users.by_b"}));
  EXPECT_EQ(names(diff.identical), (std::vector<std::string>{"users.by_a"}));
  EXPECT_TRUE(user_index(tx, "by_b").has_value());
  diff = db_.run(model.apply(kGlobal, &v2));
  EXPECT_EQ(names(diff.dropped), (std::vector<std::string>{"users.by_b"}));
  EXPECT_FALSE(user_index(tx, "by_b").has_value());
  EXPECT_TRUE(user_index(tx, "by_a").has_value());

  // No schema at all: every application index is dropped; system indexes stay.
  size_t system_count = model.get_system_indexes(kGlobal).size();
  diff = db_.run(model.apply(kGlobal, nullptr));
  EXPECT_EQ(names(diff.dropped), (std::vector<std::string>{"users.by_a"}));
  EXPECT_TRUE(model.get_indexes(kGlobal, bmd::IndexCategory::User).empty());
  EXPECT_EQ(model.get_system_indexes(kGlobal).size(), system_count);
}

TEST_F(IndexModelTest, PendingRecordsNoLongerWantedAreDroppedAtPrepare) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  DatabaseSchema v1 = users_schema({db_index("by_a", {"a"})});
  (void)db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &v1));
  // The spec changes before the backfill finished: the pending record is replaced at once.
  DatabaseSchema v2 = users_schema({db_index("by_a", {"b"})});
  bmd::IndexDiff diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &v2));
  EXPECT_EQ(names(diff.dropped), (std::vector<std::string>{"users.by_a"}));
  EXPECT_EQ(names(diff.added), (std::vector<std::string>{"users.by_a"}));
  auto r = user_index(tx, "by_a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<IndexConfig::Database>(r->value().config.v).spec.fields.display(),
            IndexedFields({value::FieldPath::from_str("b")}).display());
  EXPECT_EQ(model.get_indexes(kGlobal, bmd::IndexCategory::User).size(), 1u);
}

TEST_F(IndexModelTest, StagingDisablesAndUnstagingReenablesWithoutRebuild) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  DatabaseSchema live = users_schema({db_index("by_a", {"a"})});
  (void)db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &live));
  finish_backfill(tx, "by_a");
  (void)db_.run(model.apply(kGlobal, &live));
  value::ResolvedDocumentId id = user_index(tx, "by_a")->id();

  DatabaseSchema staged = users_schema({}, {db_index("by_a", {"a"})});
  bmd::IndexDiff diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &staged));
  EXPECT_EQ(names(diff.disabled), (std::vector<std::string>{"users.by_a"}));
  EXPECT_TRUE(bmd::is_enabled(user_index(tx, "by_a")->value().config));
  diff = db_.run(model.apply(kGlobal, &staged));
  EXPECT_EQ(names(diff.disabled), (std::vector<std::string>{"users.by_a"}));
  auto r = user_index(tx, "by_a");
  EXPECT_EQ(db_state(r->value().config), DatabaseIndexState::backfilled(true));
  EXPECT_EQ(r->id(), id);

  // Live again: prepare clears the flag, apply enables the same record.
  diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &live));
  EXPECT_EQ(names(diff.enabled), (std::vector<std::string>{"users.by_a"}));
  EXPECT_TRUE(diff.added.empty());
  EXPECT_EQ(db_state(user_index(tx, "by_a")->value().config), DatabaseIndexState::backfilled(false));
  (void)db_.run(model.apply(kGlobal, &live));
  r = user_index(tx, "by_a");
  EXPECT_TRUE(bmd::is_enabled(r->value().config));
  EXPECT_EQ(r->id(), id);
}

// A spec change of an enabled index in progress: the enabled and the pending record of one name
// are answered together.
TEST_F(IndexModelTest, EnabledAndPendingRecordsOfOneName) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  DatabaseSchema on_a = users_schema({db_index("by_x", {"a"})});
  (void)db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &on_a));
  finish_backfill(tx, "by_x");
  (void)db_.run(model.apply(kGlobal, &on_a));
  DatabaseSchema on_b = users_schema({db_index("by_x", {"b"})});
  bmd::IndexDiff diff = db_.run(model.prepare_new_and_mutated_indexes(kGlobal, &on_b));
  // The enabled record keeps serving; the new version is pending beside it.
  EXPECT_EQ(names(diff.dropped), (std::vector<std::string>{"users.by_x"}));
  EXPECT_EQ(names(diff.added), (std::vector<std::string>{"users.by_x"}));
  EXPECT_EQ(model.get_indexes(kGlobal, bmd::IndexCategory::User).size(), 2u);

  // Back to the enabled spec: the pending rebuild is dropped, the enabled record kept.
  diff = model.get_index_diff(kGlobal, on_a.tables);
  ASSERT_EQ(diff.dropped.size(), 1u);
  EXPECT_FALSE(bmd::is_enabled(diff.dropped[0]->config));
  ASSERT_EQ(diff.identical.size(), 1u);
  EXPECT_TRUE(bmd::is_enabled(diff.identical[0]->config));
  EXPECT_TRUE(diff.added.empty());

  // A third spec: both are dropped, the enabled one first, and the declaration is added.
  diff = model.get_index_diff(kGlobal, users_schema({db_index("by_x", {"c"})}).tables);
  ASSERT_EQ(diff.dropped.size(), 2u);
  EXPECT_TRUE(bmd::is_enabled(diff.dropped[0]->config));
  EXPECT_FALSE(bmd::is_enabled(diff.dropped[1]->config));
  EXPECT_EQ(names(diff.added), (std::vector<std::string>{"users.by_x"}));

  // The pending spec: the enabled record is dropped, the pending one kept.
  diff = model.get_index_diff(kGlobal, on_b.tables);
  ASSERT_EQ(diff.dropped.size(), 1u);
  EXPECT_TRUE(bmd::is_enabled(diff.dropped[0]->config));
  ASSERT_EQ(diff.identical.size(), 1u);
  EXPECT_FALSE(bmd::is_enabled(diff.identical[0]->config));
}

TEST_F(IndexModelTest, IndexesReady) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  const IndexDescriptor by_id = IndexDescriptor::by_id();
  EXPECT_TRUE(model.indexes_ready(by_id, {}));
  EXPECT_TRUE(model.indexes_ready(by_id, {tn("_tables"), tn("_index")}));
  try {
    (void)model.indexes_ready(by_id, {tn("_tables"), tn("nope")});
    ADD_FAILURE() << "expected an error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Missing index: nope.by_id");
  }
}

TEST_F(IndexModelTest, EnableIndexChecks) {
  Transaction tx = db_.begin();
  bmd::IndexModel model(tx);
  value::TabletId tables = tx.table_mapping().namespace_view(kGlobal).id(tn("_tables")).tablet_id;
  auto md = [&](const char* d) {
    return bmd::TabletIndexMetadata{
        common::types::TabletIndexName::create(tables, d),
        bmd::enabled_database_index_config(IndexedFields({value::FieldPath::from_str("x")}))};
  };
  errors::Error e = db_.run_error(model.enable_index(bmd::TabletIndexMetadata{
      common::types::TabletIndexName::by_id(tables), md("by_x").config}));
  EXPECT_EQ(e.display(), "Can't change system indexes");
  e = db_.run_error(model.enable_index(md("by_x")));
  EXPECT_EQ(e.display(), "Missing pending data for index: " + tables.to_string() + ".by_x");
  Transaction user = db_.begin(common::identity::Identity::unknown());
  e = db_.run_error(bmd::IndexModel(user).enable_index(md("by_x")));
  EXPECT_EQ(e.display(), "Operation enable_index not permitted");
}

}  // namespace bootstrap_model_index_test
}  // namespace
}  // namespace quorva::database::testing
