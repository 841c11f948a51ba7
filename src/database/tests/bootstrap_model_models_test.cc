// The system metadata models inside a transaction on a fresh database: system writes, table
// numbers and creation, system indexes, the persistence index id counter and schema enforcement.
#include <gtest/gtest.h>

#include "common/bootstrap_model/schema_metadata.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/next_persistence_index_id.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/bootstrap_model/table.h"
#include "database/system_query/system_query.h"
#include "database/tests/bootstrap_model_test_util.h"
#include "value/value_json.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_models_test {

namespace bmd = bootstrap_model;
using common::bootstrap_model::SchemaMetadata;
using common::bootstrap_model::SchemaState;
using V = value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

value::QuorvaObject obj(std::vector<std::pair<const char*, V>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.emplace(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

std::optional<std::string> error_tag(const errors::Error& e) {
  if (const auto* md = e.find<errors::ErrorMetadata>()) return md->short_msg.str();
  return std::nullopt;
}

class ModelsTest : public ::testing::Test {
 protected:
  FreshDatabase db_;
};

TEST_F(ModelsTest, SystemInsertGuards) {
  Transaction user = db_.begin(common::identity::Identity::unknown());
  // The name is checked before the identity.
  errors::Error e =
      db_.run_error(bmd::SystemMetadataModel(user, kGlobal).insert(tn("users"), obj({})));
  EXPECT_EQ(e.display(), "Condition failed: `table.is_system()`");
  e = db_.run_error(bmd::SystemMetadataModel(user, kGlobal).insert(tn("_schemas"), obj({})));
  EXPECT_EQ(e.display(), "Operation insert_metadata not permitted");
  EXPECT_EQ(error_tag(e), "SystemIdentityRequired");
  EXPECT_TRUE(user.writes().is_empty());

  Transaction tx = db_.begin();
  e = db_.run_error(bmd::SystemMetadataModel(tx, kGlobal).insert(tn("_modules"), obj({})));
  EXPECT_EQ(e.display(), "Failed to find system table _modules");
  // The metadata insert does not create system tables either.
  e = db_.run_error(bmd::SystemMetadataModel(tx, kGlobal).insert_metadata(tn("_modules"), obj({})));
  EXPECT_NE(e.chain().find("_modules"), std::string::npos);
  EXPECT_TRUE(tx.writes().is_empty());
}

TEST_F(ModelsTest, MetadataInsertCreatesUserTablesAndNumbersThem) {
  Transaction tx = db_.begin();
  bmd::SystemMetadataModel model(tx, kGlobal);
  value::ResolvedDocumentId a =
      db_.run(model.insert_metadata(tn("users"), obj({{"n", V::int64(1)}})));
  value::ResolvedDocumentId b =
      db_.run(model.insert_metadata(tn("users"), obj({{"n", V::int64(2)}})));
  value::ResolvedDocumentId c = db_.run(model.insert_metadata(tn("posts"), obj({})));
  EXPECT_EQ(a.developer_id.table().value(), 10001u);
  EXPECT_EQ(b.tablet_id, a.tablet_id);
  EXPECT_EQ(c.developer_id.table().value(), 10002u);
  EXPECT_NE(a, b);

  auto doc_a = db_.run(tx.get(a));
  auto doc_b = db_.run(tx.get(b));
  ASSERT_TRUE(doc_a && doc_b);
  EXPECT_LT(doc_a->creation_time().value(), doc_b->creation_time().value());

  // The new table has its `by_id` and `by_creation_time` records, and its tablet is the internal
  // id of its `_tables` row.
  value::TabletId users = tx.table_mapping().namespace_view(kGlobal).id(tn("users")).tablet_id;
  auto indexes = db_.run(query_system(tx, kGlobal, SystemIndex<bmd::IndexTable>::by_id()).all());
  std::vector<std::string> on_users;
  for (const auto& r : indexes) {
    if ((*r)->name.table() == users) on_users.push_back((*r)->name.descriptor().to_string());
  }
  std::sort(on_users.begin(), on_users.end());
  EXPECT_EQ(on_users, (std::vector<std::string>{"by_creation_time", "by_id"}));
  auto row =
      db_.run(query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX()).eq_str("users").unique());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(value::TabletId{(*row)->id().developer_id.internal_id().bytes()}, users);
}

TEST_F(ModelsTest, ReplaceAndItsGuards) {
  Transaction tx = db_.begin();
  bmd::SystemMetadataModel model(tx, kGlobal);
  value::ResolvedDocumentId user_doc = db_.run(model.insert_metadata(tn("users"), obj({})));
  errors::Error e = db_.run_error(model.replace(user_doc, obj({})));
  EXPECT_EQ(e.display(),
            "Condition failed: `self.tx.table_mapping().is_system_tablet(id.tablet_id)`");

  const ResolvedDocument& counter = db_.boot().documents.back();
  bmd::NextPersistenceIndexIdMetadata row{common::types::PersistenceIndexId::try_from(99)};
  ResolvedDocument replaced = db_.run(model.replace(counter.id(), row.to_object()));
  EXPECT_EQ(replaced.creation_time().value(), counter.creation_time().value());
  auto read = db_.run(tx.get(counter.id()));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(
      common::document::parse_document<bmd::NextPersistenceIndexIdMetadata>(*read)->next_id.value(),
      99u);

  value::ResolvedDocumentId missing{
      counter.id().tablet_id,
      value::DeveloperDocumentId(counter.id().developer_id.table(), value::InternalId())};
  e = db_.run_error(model.replace(missing, obj({})));
  EXPECT_EQ(error_tag(e), "NonexistentDocument");
}

TEST_F(ModelsTest, NextSystemTableNumber) {
  Transaction tx = db_.begin();
  bmd::TableModel model(tx);
  // 513 and 514 are taken in the global namespace; the rest of the bootstrap numbers are higher.
  EXPECT_EQ(db_.run(model.next_system_table_number(kGlobal)).value(), 515u);
  std::array<uint8_t, 16> b{};
  b[0] = 3;
  value::TableNamespace component =
      value::TableNamespace::by_component(common::components::ComponentId::child(544, b));
  EXPECT_EQ(db_.run(model.next_system_table_number(component)).value(), 513u);
  EXPECT_EQ(db_.run(model.next_table_number(kGlobal, false)).value(), 10001u);
}

TEST_F(ModelsTest, AddSystemIndexNeedsTheSystem) {
  common::bootstrap_model::DeveloperIndexMetadata index{
      common::types::IndexName::create(tn("_schemas"), "by_extra"),
      bmd::enabled_database_index_config(
          common::types::IndexedFields({value::FieldPath::from_str("schema")}))};

  Transaction user = db_.begin(common::identity::Identity::unknown());
  errors::Error e = db_.run_error(bmd::IndexModel(user).add_system_index(kGlobal, index));
  EXPECT_EQ(e.display(), "Operation add_system_index not permitted");
  EXPECT_EQ(error_tag(e), "SystemIdentityRequired");
  EXPECT_TRUE(user.writes().is_empty());

  Transaction tx = db_.begin();
  value::ResolvedDocumentId id = db_.run(bmd::IndexModel(tx).add_system_index(kGlobal, index));
  auto doc = db_.run(tx.get(id));
  ASSERT_TRUE(doc.has_value());
  auto md = common::bootstrap_model::TabletIndexMetadata::from_document(*doc);
  EXPECT_EQ(md->name.descriptor().to_string(), "by_extra");
  EXPECT_EQ(md->name.table(),
            tx.table_mapping().namespace_view(kGlobal).id(tn("_schemas")).tablet_id);
}

TEST_F(ModelsTest, PersistenceIndexIdAllocation) {
  Transaction tx = db_.begin();
  bmd::NextPersistenceIndexIdModel model(tx);
  auto values = [](const std::vector<common::types::PersistenceIndexId>& ids) {
    std::vector<uint32_t> out;
    for (auto id : ids) out.push_back(id.value());
    return out;
  };
  EXPECT_TRUE(db_.run(model.allocate(0)).empty());
  EXPECT_TRUE(tx.writes().is_empty());
  EXPECT_EQ(values(db_.run(model.allocate(3))), (std::vector<uint32_t>{24, 25, 26}));
  EXPECT_EQ(values(db_.run(model.allocate(2))), (std::vector<uint32_t>{27, 28}));

  errors::Error e = db_.run_error(model.allocate(size_t{1} << 32));
  EXPECT_EQ(e.display(), "too many persistence index IDs requested");

  // The last id is never handed out.
  const ResolvedDocument& counter = db_.boot().documents.back();
  bmd::NextPersistenceIndexIdMetadata last{
      common::types::PersistenceIndexId::try_from(4294967295u)};
  (void)db_.run(bmd::SystemMetadataModel(tx, kGlobal).replace(counter.id(), last.to_object()));
  e = db_.run_error(model.allocate(1));
  EXPECT_EQ(e.display(), "exhausted persistence index IDs");

  (void)db_.run(bmd::SystemMetadataModel(tx, kGlobal).delete_document(counter.id()));
  e = db_.run_error(model.allocate(1));
  EXPECT_EQ(e.display(), "next persistence index ID is not initialized");
}

TEST_F(ModelsTest, InitializeLeavesAnExistingCounterAlone) {
  Transaction tx = db_.begin();
  db_.run(bmd::NextPersistenceIndexIdModel(tx).initialize());
  EXPECT_TRUE(tx.writes().is_empty());
}

// users.name must be a string.
const char* kNameIsString =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"name":{"fieldType":{"type":"string"},"optional":false}}}}],"schemaValidation":true})";
// users.age must be a number.
const char* kAgeIsNumber =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"age":{"fieldType":{"type":"number"},"optional":false}}}}],"schemaValidation":true})";

value::ResolvedDocumentId add_schema(FreshDatabase& db, Transaction& tx, SchemaState state,
                                     const char* json) {
  SchemaMetadata md{std::move(state), json};
  return db.run(bmd::SystemMetadataModel(tx, kGlobal).insert(tn("_schemas"), md.to_object()));
}

TEST_F(ModelsTest, EnforcementOfActiveAndPendingSchemas) {
  Transaction tx = db_.begin();
  bmd::SystemMetadataModel model(tx, kGlobal);
  (void)db_.run(
      model.insert_metadata(tn("users"), obj({{"name", V::string("x")}, {"age", V::float64(1)}})));
  add_schema(db_, tx, SchemaState::active(), kNameIsString);
  value::ResolvedDocumentId pending = add_schema(db_, tx, SchemaState::pending(), kAgeIsNumber);

  // Breaking the active schema refuses the write and leaves the pending schema alone.
  errors::Error e =
      db_.run_error(model.insert_metadata(tn("users"), obj({{"age", V::float64(1)}})));
  EXPECT_EQ(error_tag(e), "SchemaEnforcementError");
  EXPECT_NE(e.display().find("Failed to insert or update a document in table \"users\""),
            std::string::npos)
      << e.display();
  auto still = db_.run(tx.get(pending));
  EXPECT_TRUE(std::holds_alternative<SchemaState::Pending>(
      common::document::parse_document<SchemaMetadata>(*still)->state.v));

  // Breaking only the pending schema writes the document and fails the schema.
  value::ResolvedDocumentId written =
      db_.run(model.insert_metadata(tn("users"), obj({{"name", V::string("y")}})));
  EXPECT_TRUE(db_.run(tx.get(written)).has_value());
  auto failed = db_.run(tx.get(pending));
  auto failed_md = common::document::parse_document<SchemaMetadata>(*failed);
  const SchemaState& state = failed_md->state;
  const auto* f = std::get_if<SchemaState::Failed>(&state.v);
  ASSERT_NE(f, nullptr) << state.debug_string();
  EXPECT_EQ(f->error.rfind("New document in table \"users\" does not match the schema", 0), 0u)
      << f->error;
  EXPECT_EQ(f->table_name, "users");

  // System tables are never checked.
  (void)db_.run(model.insert(tn("_index_worker_metadata"), obj({{"anything", V::int64(1)}})));

  // The active schema cannot be failed.
  auto active = bmd::SchemaModel(tx, kGlobal).get_by_state(SchemaState::active());
  ASSERT_TRUE(active.has_value());
  e = db_.run_error(
      bmd::SchemaModel(tx, kGlobal)
          .mark_failed(
              active->first,
              common::schemas::SchemaValidationError{
                  common::schemas::SchemaValidationError::TableCannotBeDeleted{tn("users")}}));
  EXPECT_EQ(e.display(), "Active schemas cannot be marked as failed.");
  EXPECT_THROW((void)bmd::SchemaModel(tx, kGlobal).get_by_state(SchemaState::overwritten()),
               errors::Error);
}

TEST_F(ModelsTest, BothPendingAndValidatedIsAnInternalError) {
  Transaction tx = db_.begin();
  bmd::SystemMetadataModel model(tx, kGlobal);
  (void)db_.run(model.insert_metadata(tn("users"), obj({})));
  add_schema(db_, tx, SchemaState::pending(), kAgeIsNumber);
  add_schema(db_, tx, SchemaState::validated(), kAgeIsNumber);
  errors::Error e = db_.run_error(model.insert_metadata(tn("users"), obj({})));
  EXPECT_EQ(e.display(), "Invalid schema state: both pending and validated schemas exist");
}

// Failed and overwritten records older than an hour go; the walk stops at the first young one.
TEST(SchemaCleanupTest, DeletesOldFailedAndOverwrittenRecords) {
  const double begin_ms = static_cast<double>(kBootstrapTs / 1'000'000);
  std::vector<value::ResolvedDocumentId> ids;
  FreshDatabase db(true, [&](const bmd::BootstrapDocuments& boot) {
    value::TabletIdAndTableNumber schemas =
        boot.table_mapping.namespace_view(kGlobal).id(tn("_schemas"));
    struct Row {
      double minutes_ago;
      SchemaState state;
    };
    const std::vector<Row> rows = {
        {120, SchemaState::active()},     {61, SchemaState::failed("e", std::nullopt)},
        {60, SchemaState::overwritten()}, {59, SchemaState::failed("e", std::nullopt)},
        {30, SchemaState::overwritten()},
    };
    std::vector<ResolvedDocument> docs;
    uint8_t n = 0;
    for (const auto& r : rows) {
      std::array<uint8_t, 16> b{};
      b[0] = 0xC0;
      b[15] = ++n;
      value::ResolvedDocumentId id{
          schemas.tablet_id,
          value::DeveloperDocumentId(schemas.table_number, value::InternalId(b))};
      ids.push_back(id);
      docs.push_back(ResolvedDocument::make(
          id, CreationTime::try_from(begin_ms - r.minutes_ago * 60'000),
          SchemaMetadata{r.state, R"({"tables":[],"schemaValidation":true})"}.to_object()));
    }
    return docs;
  });
  Transaction tx = db.begin();
  EXPECT_EQ(db.run(bmd::SchemaModel(tx, kGlobal).delete_old_failed_and_overwritten_schemas()), 2u);
  std::vector<bool> present;
  for (const auto& id : ids) present.push_back(db.run(tx.get(id)).has_value());
  EXPECT_EQ(present, (std::vector<bool>{true, false, false, true, true}));
}

}  // namespace bootstrap_model_models_test
}  // namespace
}  // namespace quorva::database::testing

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_models_test {

TEST(CreateSystemTableTest, ThroughTheModels) {
  FreshDatabase db;
  Transaction tx = db.begin();
  bootstrap_model::DefaultSystemTableModels models;
  EXPECT_TRUE(db.run(create_system_table(tx, models, kGlobal, tn("_modules"), std::nullopt)));
  value::TabletIdAndTableNumber modules =
      tx.table_mapping().namespace_view(kGlobal).id(tn("_modules"));
  EXPECT_EQ(modules.table_number.value(), 515u);
  // Its two indexes exist, so the table can be written and read by id.
  value::ResolvedDocumentId id =
      db.run(bootstrap_model::SystemMetadataModel(tx, kGlobal).insert(tn("_modules"), obj({})));
  EXPECT_TRUE(db.run(tx.get(id)).has_value());
  EXPECT_FALSE(db.run(create_system_table(tx, models, kGlobal, tn("_modules"), std::nullopt)));
}

}  // namespace bootstrap_model_models_test
}  // namespace
}  // namespace quorva::database::testing
