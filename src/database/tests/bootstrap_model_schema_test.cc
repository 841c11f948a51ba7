// Schema records and their life: submission, validation, application, overwriting and failing;
// enforcement of writes and table deletions; validation progress rows; the stored schema change.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/bootstrap_model/schema_metadata.h"
#include "common/document/parsed_document.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/schema_validation_progress.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/system_query/system_query.h"
#include "database/tests/bootstrap_model_test_util.h"
#include "database/tests/database_test_util.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"
#include "value/value_json.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_schema_test {

namespace bmd = bootstrap_model;
using common::bootstrap_model::SchemaMetadata;
using common::bootstrap_model::SchemaState;
using common::schemas::DatabaseSchema;
using V = value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

// users.name must be a string.
const char* kNameIsString =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"name":{"fieldType":{"type":"string"},"optional":false}}}}],"schemaValidation":true})";
// users.age must be a number.
const char* kAgeIsNumber =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"age":{"fieldType":{"type":"number"},"optional":false}}}}],"schemaValidation":true})";
// The same as kAgeIsNumber but without validation.
const char* kAgeIsNumberUnchecked =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"age":{"fieldType":{"type":"number"},"optional":false}}}}],"schemaValidation":false})";

DatabaseSchema schema(const char* json) { return DatabaseSchema::json_deserialize(json); }

value::QuorvaObject obj(std::vector<std::pair<const char*, V>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.emplace(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

std::optional<std::string> code_of(const errors::Error& e) {
  if (const auto* md = e.find<errors::ErrorMetadata>()) return md->short_msg.str();
  return std::nullopt;
}

class SchemaModelTest : public ::testing::Test {
 protected:
  // A record written as is, in any state.
  value::ResolvedDocumentId add_schema(Transaction& tx, SchemaState state, const char* json) {
    SchemaMetadata md{std::move(state), json};
    return db_.run(bmd::SystemMetadataModel(tx, kGlobal).insert(tn("_schemas"), md.to_object()));
  }
  SchemaState state_of(Transaction& tx, value::ResolvedDocumentId id) {
    auto doc = db_.run(tx.get(id));
    if (!doc) throw errors::Error("schema record is gone");
    return common::document::parse_document<SchemaMetadata>(std::move(*doc))->state;
  }
  bool has_progress(Transaction& tx, value::ResolvedDocumentId id) {
    return db_.run(bmd::SchemaValidationProgressModel(tx, kGlobal)
                       .existing_schema_validation_progress(id))
        .has_value();
  }
  void add_progress(Transaction& tx, value::ResolvedDocumentId id) {
    db_.run(bmd::SchemaValidationProgressModel(tx, kGlobal)
                .initialize_schema_validation_progress(id, 10));
  }
  size_t schema_records(Transaction& tx) {
    return db_.run(query_system(tx, kGlobal, SystemIndex<bmd::SchemasTable>::by_creation_time())
                       .all())
        .size();
  }

  FreshDatabase db_;
};

TEST_F(SchemaModelTest, SubmitPendingReusesEqualSchemasAndOverwritesOthers) {
  Transaction tx = db_.begin();
  bmd::SchemaModel model(tx, kGlobal);
  // The tables a schema names are created; system names are left alone.
  EXPECT_FALSE(tx.table_mapping().namespace_view(kGlobal).name_exists(tn("users")));
  auto [first, first_state] = db_.run(model.submit_pending(schema(kAgeIsNumber)));
  EXPECT_EQ(first_state, SchemaState::pending());
  EXPECT_TRUE(tx.table_mapping().namespace_view(kGlobal).name_exists(tn("users")));

  // The same schema again: the same record.
  auto [again, again_state] = db_.run(model.submit_pending(schema(kAgeIsNumber)));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again_state, SchemaState::pending());
  EXPECT_EQ(schema_records(tx), 1u);

  // Differing only in the validation flag is a different schema.
  add_progress(tx, first);
  auto [second, second_state] = db_.run(model.submit_pending(schema(kAgeIsNumberUnchecked)));
  EXPECT_NE(second, first);
  EXPECT_EQ(second_state, SchemaState::pending());
  EXPECT_EQ(state_of(tx, first), SchemaState::overwritten());
  EXPECT_FALSE(has_progress(tx, first));

  // An equal validated schema is returned as it is.
  db_.run(model.mark_validated(second));
  auto [validated, validated_state] = db_.run(model.submit_pending(schema(kAgeIsNumberUnchecked)));
  EXPECT_EQ(validated, second);
  EXPECT_EQ(validated_state, SchemaState::validated());
  EXPECT_EQ(schema_records(tx), 2u);

  // A system table named by a schema is not created (schema texts cannot name one; a schema
  // built in code can).
  DatabaseSchema with_system = schema(kAgeIsNumber);
  common::schemas::TableDefinition system_table = with_system.tables.begin()->second;
  system_table.table_name = tn("_modules");
  system_table.document_type.reset();
  with_system.tables.emplace(tn("_modules"), system_table);
  auto [third, third_state] = db_.run(model.submit_pending(with_system));
  EXPECT_EQ(third_state, SchemaState::pending());
  EXPECT_EQ(state_of(tx, second), SchemaState::overwritten());
  EXPECT_FALSE(tx.table_mapping().namespace_view(kGlobal).name_exists(tn("_modules")));
}

TEST_F(SchemaModelTest, SubmittingTheActiveSchemaOverwritesBothInFlightRecords) {
  Transaction tx = db_.begin();
  value::ResolvedDocumentId active = add_schema(tx, SchemaState::active(), kNameIsString);
  value::ResolvedDocumentId pending = add_schema(tx, SchemaState::pending(), kAgeIsNumber);
  value::ResolvedDocumentId validated = add_schema(tx, SchemaState::validated(), kAgeIsNumber);
  bmd::SchemaModel model(tx, kGlobal);

  // A different schema meets the broken state.
  errors::Error e = db_.run_error(model.submit_pending(schema(kAgeIsNumberUnchecked)));
  EXPECT_EQ(e.display(), "Invalid schema state: both pending and validated schemas exist");

  // The active one clears both without that error.
  auto [id, state] = db_.run(model.submit_pending(schema(kNameIsString)));
  EXPECT_EQ(id, active);
  EXPECT_EQ(state, SchemaState::active());
  EXPECT_EQ(state_of(tx, pending), SchemaState::overwritten());
  EXPECT_EQ(state_of(tx, validated), SchemaState::overwritten());
  EXPECT_EQ(state_of(tx, active), SchemaState::active());
  EXPECT_EQ(schema_records(tx), 3u);
}

TEST_F(SchemaModelTest, MarkValidatedAndGetValidatedOrActiveByState) {
  Transaction tx = db_.begin();
  bmd::SchemaModel model(tx, kGlobal);
  value::ResolvedDocumentId pending = add_schema(tx, SchemaState::pending(), kAgeIsNumber);
  const value::ResolvedDocumentId missing{
      pending.tablet_id, value::DeveloperDocumentId(pending.developer_id.table(),
                                                    value::InternalId(std::array<uint8_t, 16>{}))};

  errors::Error e = db_.run_error(model.get_validated_or_active(pending));
  EXPECT_EQ(e.display(), "Expected schema to be Validated, but it's Pending " + pending.display());
  db_.run(model.mark_validated(pending));
  EXPECT_EQ(state_of(tx, pending), SchemaState::validated());
  EXPECT_EQ(db_.run(model.get_validated_or_active(pending)).state, SchemaState::validated());

  value::ResolvedDocumentId active = add_schema(tx, SchemaState::active(), kNameIsString);
  value::ResolvedDocumentId failed =
      add_schema(tx, SchemaState::failed("bad doc", "users"), kNameIsString);
  value::ResolvedDocumentId overwritten = add_schema(tx, SchemaState::overwritten(), kNameIsString);

  struct Case {
    value::ResolvedDocumentId id;
    std::string validated_error;
    std::string get_error;
    std::optional<std::string> short_code;
  };
  const std::vector<Case> cases = {
      {missing, "Schema to mark as validated must exist.",
       "No document found for schema ID " + missing.display(), std::nullopt},
      {pending, "Schema is already validated.", "", std::nullopt},
      {active, "Schema is already active.", "", std::nullopt},
      {failed, "Schema has already been failed with error: bad doc",
       "Schema has already been failed with error: bad doc", "SchemaAlreadyFailed"},
      {overwritten, "Schema has already been overwritten.", "Schema has already been overwritten.",
       "SchemaAlreadyOverwritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validated_error);
    e = db_.run_error(model.mark_validated(c.id));
    EXPECT_EQ(e.display(), c.validated_error);
    EXPECT_EQ(code_of(e), c.short_code);
    if (c.get_error.empty()) {
      EXPECT_NO_THROW(db_.run(model.get_validated_or_active(c.id)));
    } else {
      e = db_.run_error(model.get_validated_or_active(c.id));
      EXPECT_EQ(e.display(), c.get_error);
      EXPECT_EQ(code_of(e), c.short_code);
    }
  }
}

TEST_F(SchemaModelTest, ApplyMovesStatesAndReportsTheChange) {
  Transaction tx = db_.begin();
  bmd::SchemaModel model(tx, kGlobal);

  // No id, nothing active: no change, nothing written.
  EXPECT_EQ(db_.run(model.apply(std::nullopt)), std::nullopt);
  EXPECT_TRUE(tx.writes().is_empty());

  // A pending record cannot be applied, and nothing is written before that is found.
  value::ResolvedDocumentId a = db_.run(model.submit_pending(schema(kNameIsString))).first;
  const size_t writes_before = tx.writes().updates().size();
  errors::Error e = db_.run_error(model.apply(a));
  EXPECT_EQ(e.display(), "Expected schema to be Validated, but it's Pending " + a.display());
  EXPECT_EQ(tx.writes().updates().size(), writes_before);

  // Validated -> Active, with the change from nothing.
  db_.run(model.mark_validated(a));
  add_progress(tx, a);
  std::optional<bmd::SchemaDiff> diff = db_.run(model.apply(a));
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->previous_schema, std::nullopt);
  EXPECT_EQ(diff->next_schema, schema(kNameIsString));
  EXPECT_EQ(state_of(tx, a), SchemaState::active());
  EXPECT_FALSE(has_progress(tx, a));

  // The active one again: no change, but a left-over progress row goes.
  add_progress(tx, a);
  EXPECT_EQ(db_.run(model.apply(a)), std::nullopt);
  EXPECT_EQ(state_of(tx, a), SchemaState::active());
  EXPECT_FALSE(has_progress(tx, a));

  // An equal validated schema: no change reported, yet the records swap.
  value::ResolvedDocumentId b = add_schema(tx, SchemaState::validated(), kNameIsString);
  EXPECT_EQ(db_.run(model.apply(b)), std::nullopt);
  EXPECT_EQ(state_of(tx, b), SchemaState::active());
  EXPECT_EQ(state_of(tx, a), SchemaState::overwritten());

  // A different validated schema.
  value::ResolvedDocumentId c = add_schema(tx, SchemaState::validated(), kAgeIsNumber);
  diff = db_.run(model.apply(c));
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->previous_schema, schema(kNameIsString));
  EXPECT_EQ(diff->next_schema, schema(kAgeIsNumber));
  EXPECT_EQ(state_of(tx, b), SchemaState::overwritten());

  // No id while one is active: it is overwritten (with its progress row).
  add_progress(tx, c);
  diff = db_.run(model.apply(std::nullopt));
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->previous_schema, schema(kAgeIsNumber));
  EXPECT_EQ(diff->next_schema, std::nullopt);
  EXPECT_EQ(state_of(tx, c), SchemaState::overwritten());
  EXPECT_FALSE(has_progress(tx, c));
  EXPECT_FALSE(model.get_by_state(SchemaState::active()).has_value());
}

TEST_F(SchemaModelTest, MarkFailedAndOverwrittenClearProgressWhateverTheState) {
  Transaction tx = db_.begin();
  bmd::SchemaModel model(tx, kGlobal);
  const common::schemas::SchemaValidationError reason{
      common::schemas::SchemaValidationError::TableCannotBeDeleted{tn("users")}};

  // Already failed or overwritten: the record stays as it is, the progress row still goes.
  for (SchemaState state : {SchemaState::failed("old", std::nullopt), SchemaState::overwritten()}) {
    value::ResolvedDocumentId id = add_schema(tx, state, kNameIsString);
    add_progress(tx, id);
    db_.run(model.mark_failed(id, reason));
    EXPECT_EQ(state_of(tx, id), state);
    EXPECT_FALSE(has_progress(tx, id));
  }

  value::ResolvedDocumentId pending = add_schema(tx, SchemaState::pending(), kNameIsString);
  db_.run(model.mark_failed(pending, reason));
  EXPECT_EQ(state_of(tx, pending),
            SchemaState::failed("Failed to delete table \"users\" because it appears in the schema",
                                "users"));

  errors::Error e = db_.run_error(model.mark_failed(
      value::ResolvedDocumentId{pending.tablet_id,
                                value::DeveloperDocumentId(
                                    pending.developer_id.table(),
                                    value::InternalId(std::array<uint8_t, 16>{}))},
      reason));
  EXPECT_EQ(e.display(), "Schema to mark as failed must exist.");

  // Overwriting does not look at the state.
  value::ResolvedDocumentId active = add_schema(tx, SchemaState::active(), kNameIsString);
  add_progress(tx, active);
  db_.run(model.clear_active());
  EXPECT_EQ(state_of(tx, active), SchemaState::overwritten());
  EXPECT_FALSE(has_progress(tx, active));
}

TEST_F(SchemaModelTest, WritesBreakingAnInFlightSchemaFailItAndDropItsProgress) {
  Transaction tx = db_.begin();
  bmd::SystemMetadataModel writer(tx, kGlobal);
  value::ResolvedDocumentId pending =
      db_.run(bmd::SchemaModel(tx, kGlobal).submit_pending(schema(kAgeIsNumber))).first;
  add_progress(tx, pending);
  (void)db_.run(writer.insert_metadata(tn("users"), obj({{"age", V::string("old")}})));
  const SchemaState state = state_of(tx, pending);
  const auto* failed = std::get_if<SchemaState::Failed>(&state.v);
  ASSERT_NE(failed, nullptr) << state.debug_string();
  EXPECT_EQ(failed->error.rfind("New document in table \"users\" does not match the schema: ", 0),
            0u)
      << failed->error;
  EXPECT_EQ(failed->table_name, "users");
  EXPECT_FALSE(has_progress(tx, pending));
}

TEST_F(SchemaModelTest, TableDeletionIsCheckedAgainstTheSchemas) {
  Transaction tx = db_.begin();
  bmd::SchemaModel model(tx, kGlobal);
  db_.run(bmd::TableModel(tx).insert_table_metadata(kGlobal, tn("users")));
  db_.run(bmd::TableModel(tx).insert_table_metadata(kGlobal, tn("posts")));
  // users.author refers to posts.
  const char* refers =
      R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{"author":{"fieldType":{"type":"id","tableName":"posts"},"optional":false}}}}],"schemaValidation":true})";

  // Unknown tables are not checked.
  db_.run(model.enforce_table_deletion(tn("nothing")));

  value::ResolvedDocumentId active = add_schema(tx, SchemaState::active(), kNameIsString);
  errors::Error e = db_.run_error(model.enforce_table_deletion(tn("users")));
  EXPECT_EQ(code_of(e), "SchemaEnforcementError");
  EXPECT_EQ(e.display(), "Failed to delete table \"users\" because it appears in the schema");
  db_.run(model.enforce_table_deletion(tn("posts")));

  // A pending schema that refers to the table fails; the deletion goes on.
  value::ResolvedDocumentId pending = add_schema(tx, SchemaState::pending(), refers);
  db_.run(model.enforce_table_deletion(tn("posts")));
  const SchemaState state = state_of(tx, pending);
  const auto* failed = std::get_if<SchemaState::Failed>(&state.v);
  ASSERT_NE(failed, nullptr) << state.debug_string();
  EXPECT_EQ(failed->table_name, "posts");
  EXPECT_NE(failed->error.find("posts"), std::string::npos) << failed->error;
  EXPECT_EQ(state_of(tx, active), SchemaState::active());
}

// ---- progress rows

TEST_F(SchemaModelTest, ProgressRowsStartAddAndGo) {
  Transaction tx = db_.begin();
  value::ResolvedDocumentId schema_id = add_schema(tx, SchemaState::pending(), kNameIsString);
  bmd::SchemaValidationProgressModel model(tx, kGlobal);
  auto read = [&] {
    auto row = db_.run(model.existing_schema_validation_progress(schema_id));
    if (!row) return std::optional<bmd::SchemaValidationProgressMetadata>();
    return std::optional<bmd::SchemaValidationProgressMetadata>(***row);
  };
  using P = bmd::SchemaValidationProgressMetadata;

  // Without a row an update writes nothing.
  db_.run(model.update_schema_validation_progress(schema_id, 5, 9));
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_TRUE(tx.writes().updates().size() == 1u);  // only the schema record

  db_.run(model.initialize_schema_validation_progress(schema_id, std::nullopt));
  EXPECT_EQ(read(), (P{schema_id.developer_id, 0, std::nullopt}));
  // The unknown total is stored as null.
  auto row = db_.run(model.existing_schema_validation_progress(schema_id));
  auto stored = db_.run(tx.get((*row)->id()));
  EXPECT_NE(value::json_serialize(V(stored->value())).find("\"totalDocs\":null"),
            std::string::npos);

  // A count of 0 with a total sets the total; a later total does not change it.
  db_.run(model.update_schema_validation_progress(schema_id, 0, 100));
  EXPECT_EQ(read(), (P{schema_id.developer_id, 0, 100}));
  db_.run(model.update_schema_validation_progress(schema_id, 500, 7));
  EXPECT_EQ(read(), (P{schema_id.developer_id, 500, 100}));

  // Starting again resets the one row.
  db_.run(model.initialize_schema_validation_progress(schema_id, 3));
  EXPECT_EQ(read(), (P{schema_id.developer_id, 0, 3}));
  EXPECT_EQ(db_.run(query_system(tx, kGlobal,
                                 SystemIndex<bmd::SchemaValidationProgressTable>::by_id())
                        .all())
                .size(),
            1u);

  db_.run(model.delete_schema_validation_progress(schema_id));
  EXPECT_EQ(read(), std::nullopt);
  db_.run(model.update_schema_validation_progress(schema_id, 1, 1));
  EXPECT_EQ(read(), std::nullopt);
  db_.run(model.delete_schema_validation_progress(schema_id));
}

TEST_F(SchemaModelTest, TwoProgressRowsForOneSchemaFailEveryOperation) {
  Transaction tx = db_.begin();
  value::ResolvedDocumentId schema_id = add_schema(tx, SchemaState::pending(), kNameIsString);
  const bmd::SchemaValidationProgressMetadata row{schema_id.developer_id, 1, std::nullopt};
  for (int i = 0; i < 2; ++i) {
    (void)db_.run(bmd::SystemMetadataModel(tx, kGlobal)
                      .insert(tn("_schema_validation_progress"), row.to_object()));
  }
  bmd::SchemaValidationProgressModel model(tx, kGlobal);
  const std::string expected =
      "expected at most 1 document from index _schema_validation_progress.by_schema_id, got 2";
  EXPECT_EQ(db_.run_error(model.existing_schema_validation_progress(schema_id)).display(),
            expected);
  EXPECT_EQ(db_.run_error(model.update_schema_validation_progress(schema_id, 1, 1)).display(),
            expected);
  EXPECT_EQ(db_.run_error(model.initialize_schema_validation_progress(schema_id, 1)).display(),
            expected);
  EXPECT_EQ(db_.run_error(model.delete_schema_validation_progress(schema_id)).display(), expected);
}

// ---- the stored schema change

TEST(SerializedSchemaDiffTest, StoredFormRoundTripsAndReadsLeniently) {
  const bmd::SchemaDiff diff{std::nullopt, schema(kNameIsString)};
  const bmd::SerializedSchemaDiff stored = bmd::SerializedSchemaDiff::from_diff(diff);
  EXPECT_EQ(stored.previous_schema, std::nullopt);
  EXPECT_EQ(stored.to_diff(), diff);
  // Both keys written, the missing one as null, in this order in JSON.
  EXPECT_EQ(json::to_string(stored.to_json()).rfind(R"({"previous_schema":null,"next_schema":")", 0),
            0u)
      << json::to_string(stored.to_json());
  EXPECT_EQ(bmd::SerializedSchemaDiff::from_value(V(stored.to_object())), stored);

  struct Case {
    V value;
    std::optional<bmd::SerializedSchemaDiff> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {V(obj({})), bmd::SerializedSchemaDiff{}, ""},
      {V(obj({{"previous_schema", V::null()}, {"next_schema", V::string("x")}})),
       bmd::SerializedSchemaDiff{std::nullopt, "x"}, ""},
      {V(obj({{"next_schema", V::string("x")}, {"extra", V::int64(1)}})),
       bmd::SerializedSchemaDiff{std::nullopt, "x"}, ""},
      {V::string("x"), std::nullopt, "Object"},
      {V(obj({{"next_schema", V::int64(1)}})), std::nullopt, "expected String"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(value::json_serialize(c.value));
    if (c.expected) {
      EXPECT_EQ(bmd::SerializedSchemaDiff::from_value(c.value), *c.expected);
    } else {
      try {
        (void)bmd::SerializedSchemaDiff::from_value(c.value);
        ADD_FAILURE() << "read";
      } catch (const errors::Error& e) {
        EXPECT_NE(e.display().find(c.error), std::string::npos) << e.display();
      }
    }
  }
  // A key given twice (only a JSON text can hold that).
  try {
    (void)bmd::SerializedSchemaDiff::from_json(
        json::parse(R"({"next_schema":null,"next_schema":null})"));
    ADD_FAILURE() << "read";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display().rfind("duplicate field `next_schema`", 0), 0u) << e.display();
  }

  // Text that is not schema JSON.
  try {
    (void)bmd::SerializedSchemaDiff{"not json", std::nullopt}.to_diff();
    ADD_FAILURE() << "parsed";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Invalid JSON");
    EXPECT_EQ(code_of(e), "InvalidJson");
  }
}

// ---- through a whole database

class SchemaDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (db_) run(db_->shutdown());
    db_.reset();
    store_.reset();
    if (rt_) rt_->run_until_idle();
  }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }
  Database& open() {
    if (db_) run(db_->shutdown());
    db_.reset();
    store_.reset();
    if (!rt_) rt_ = runtime::TestRuntime::make(11);
    store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    db_.emplace(run(Database::load(store_, rt_, DatabaseOptions{})));
    return *db_;
  }
  SchemaState state_of(value::ResolvedDocumentId id) {
    Transaction tx = run(db_->begin_system());
    auto doc = run(tx.get(id));
    if (!doc) throw errors::Error("schema record is gone");
    return common::document::parse_document<SchemaMetadata>(std::move(*doc))->state;
  }
  // Inserts `object` into users and commits; the error when either fails.
  std::optional<errors::Error> insert_user(value::QuorvaObject object) {
    try {
      Transaction tx = run(db_->begin_system());
      (void)run(insert_doc(tx, "users", std::move(object)));
      run(db_->commit_with_write_source(std::move(tx), "insert_user"));
    } catch (errors::Error& e) {
      return std::move(e);
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  std::optional<Database> db_;
};

TEST_F(SchemaDatabaseTest, SubmittedSchemaIsEnforcedOnInsertOnceApplied) {
  Database& db = open();
  // Push: submit, validate, apply, each step committed.
  std::optional<value::ResolvedDocumentId> submitted;
  {
    Transaction tx = run(db.begin_system());
    auto [pending, state] =
        run(bmd::SchemaModel(tx, kGlobal).submit_pending(schema(kNameIsString)));
    EXPECT_EQ(state, SchemaState::pending());
    submitted = pending;
    run(db.commit_with_write_source(std::move(tx), "submit"));
  }
  value::ResolvedDocumentId id = *submitted;
  // While pending, a breaking insert goes through and fails the schema instead.
  EXPECT_EQ(insert_user(obj({{"name", V::int64(1)}})), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SchemaState::Failed>(state_of(id).v));

  // Push again; the validation worker is not part of this test, so the schema is validated by
  // hand.
  {
    Transaction tx = run(db.begin_system());
    id = run(bmd::SchemaModel(tx, kGlobal).submit_pending(schema(kNameIsString))).first;
    run(db.commit_with_write_source(std::move(tx), "submit"));
  }
  {
    Transaction tx = run(db.begin_system());
    bmd::SchemaModel model(tx, kGlobal);
    run(model.mark_validated(id));
    auto diff = run(model.apply(id));
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(diff->next_schema, schema(kNameIsString));
    run(db.commit_with_write_source(std::move(tx), "apply"));
  }
  EXPECT_EQ(state_of(id), SchemaState::active());

  // The active schema refuses a breaking insert, and takes a matching one.
  std::optional<errors::Error> refused = insert_user(obj({{"name", V::int64(2)}}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(code_of(*refused), "SchemaEnforcementError");
  EXPECT_EQ(refused->display().rfind("Failed to insert or update a document in table \"users\" "
                                     "because it does not match the schema: ",
                                     0),
            0u)
      << refused->display();
  EXPECT_EQ(insert_user(obj({{"name", V::string("ada")}})), std::nullopt);

  // Still so after reopening the store.
  open();
  refused = insert_user(obj({{"name", V::float64(3)}}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(code_of(*refused), "SchemaEnforcementError");
  EXPECT_EQ(insert_user(obj({{"name", V::string("bob")}})), std::nullopt);
}

}  // namespace bootstrap_model_schema_test
}  // namespace
}  // namespace quorva::database::testing
