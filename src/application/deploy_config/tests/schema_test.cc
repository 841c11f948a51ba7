// The schema work of a push over a whole application (SQLite and Postgres, real isolates, the
// running schema validation and index backfill workers): the index field rule, evaluating schema
// modules and re-wording their failures, the schema change computed without writing, the
// prediction of what a new schema costs, and the wait for validation and backfill with its JSON.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/tests/application_fixture.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/system_query/system_query.h"
#include "database/tests/database_test_util.h"
#include "database/tests/retention_test_util.h"
#include "errors/error_chain.h"
#include "model/components/config/component_config.h"

namespace quorva::application {
namespace {
namespace schema_test {

namespace bm = database::bootstrap_model;
namespace cb = common::bootstrap_model;
namespace cc = common::components;
using common::schemas::DatabaseSchema;
using isolate::testing::module;
using model::testing::Driver;

// What a call throws as a client sees it: the classifying tag and message.
struct UserError {
  std::string tag;  // empty: nothing thrown
  std::string message;
  bool bad_request = false;
};
template <typename Fn>
UserError user_error(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const errors::Error& e) {
    // An internal error's own text; a client's sees only the metadata's message.
    const auto* md = errors::find_metadata(e);
    return {md ? md->short_msg.str() : "internal", md ? md->msg.str() : e.display(),
            errors::is_bad_request(e)};
  }
  return {};
}

std::vector<value::FieldPath> paths(std::vector<std::string> texts) {
  std::vector<value::FieldPath> out;
  for (const auto& t : texts) out.push_back(value::FieldPath::from_str(t));
  return out;
}

// ---- The index field rule (no database) --------------------------------------------------------

TEST(ValidateUserDefinedIndexFields, RefusesReservedFieldsAndAppendsCreationTime) {
  struct Case {
    std::vector<std::string> fields;
    std::string tag;  // empty: accepted
  };
  const Case cases[] = {
      {{"_creationTime"}, "IndexFieldsContainCreationTime"},
      // The creation-time check covers the whole list before reserved names are looked at.
      {{"_b", "_creationTime"}, "IndexFieldsContainCreationTime"},
      {{"b", "_creationTime"}, "IndexFieldsContainCreationTime"},
      {{"a._b"}, "IndexFieldNameReserved"},
      {{"_id"}, "IndexFieldNameReserved"},
      {{"a", "a"}, "FieldsNotUniqueWithinIndex"},
      {{"a", "b"}, ""},
      {{"a._creationTime"}, "IndexFieldNameReserved"},
  };
  for (const Case& c : cases) {
    auto caught =
        user_error([&] { Application::_validate_user_defined_index_fields(paths(c.fields)); });
    EXPECT_EQ(caught.tag, c.tag) << c.fields.front() << ": " << caught.message;
    if (!c.tag.empty()) {
      EXPECT_TRUE(caught.bad_request);
    }
  }
  const common::types::IndexedFields fields =
      Application::_validate_user_defined_index_fields(paths({"a", "b"}));
  EXPECT_EQ(fields.fields(), paths({"a", "b", "_creationTime"}));
  // 16 declared fields and `_creationTime` exceed the limit.
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("f" + std::to_string(i));
  EXPECT_EQ(
      user_error([&] { Application::_validate_user_defined_index_fields(paths(sixteen)); }).tag,
      "IndexTooManyFields");
}

// ---- Schema texts ------------------------------------------------------------------------------

// One table `name` with optional indexes (JSON list text) and a validator of `n` typed `n_type`
// (none when empty).
std::string table_json(std::string_view name, std::string_view indexes = "[]",
                       std::string_view n_type = "") {
  std::string out =
      R"({"tableName":")" + std::string(name) + R"(","indexes":)" + std::string(indexes);
  if (!n_type.empty()) {
    out += R"(,"documentType":{"type":"object","value":{"n":{"fieldType":{"type":")" +
           std::string(n_type) + R"("},"optional":false}}})";
  }
  return out + "}";
}
std::string schema_json(std::vector<std::string> tables, bool validation = true) {
  std::string out = R"({"tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) out += (i ? "," : "") + tables[i];
  return out + R"(],"schemaValidation":)" + (validation ? "true" : "false") + "}";
}
// A schema module exporting `json`.
model::config::ModuleConfig schema_module(const std::string& json) {
  std::string quoted;
  for (char c : json) {
    if (c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return module("schema.js", "export default { export() { return '" + quoted + "'; } };");
}
const char* kByN = R"([{"indexDescriptor":"by_n","fields":["n"]}])";

// ---- The application ---------------------------------------------------------------------------

class SchemaTest : public testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    app_.emplace(run(Application::create(inputs(storages()))));
  }
  void TearDown() override {
    if (app_) {
      try {
        run(app_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    app_.reset();
    ApplicationFixture::TearDown();
  }

  // Runs `body` in a transaction and commits it, again after a conflict: the running workers
  // commit into the same system tables meanwhile.
  template <typename F>
  auto write(F body) {
    for (int attempt = 0;; ++attempt) {
      try {
        database::Transaction tx = begin();
        auto result = body(tx);
        commit(std::move(tx));
        return result;
      } catch (const errors::Error& e) {
        if (!errors::is_occ(e) || attempt == 20) throw;
      }
    }
  }

  // `count` documents {n: i} (int64) in `table` of `ns`, which must exist.
  void insert_docs(const value::TableNamespace& ns, std::string_view table, int count) {
    write([&](database::Transaction& tx) {
      const value::TabletIdAndTableNumber tablet =
          tx.table_mapping().namespace_view(ns).id(value::TableName::from_str(table));
      for (int i = 0; i < count; ++i) {
        value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
        auto creation_time = tx.take_next_creation_time();
        (void)run(tx.insert_pending_document(common::document::PendingDocument::make(
            id, creation_time,
            value::PendingValue(value::QuorvaValue(database::testing::int_object({{"n", i}}))))));
      }
      return 0;
    });
  }

  // Submits `schema` in `ns` and prepares its indexes, as a push's start does; the schema id.
  value::ResolvedDocumentId submit(const value::TableNamespace& ns, const std::string& json) {
    const DatabaseSchema schema = DatabaseSchema::json_deserialize(json);
    return write([&](database::Transaction& tx) {
      (void)run(bm::IndexModel(tx).prepare_new_and_mutated_indexes(ns, &schema));
      return run(bm::SchemaModel(tx, ns).submit_pending(schema)).first;
    });
  }
  // Makes a validated schema active and enables its backfilled indexes, as a push's finish does.
  void activate(const value::ResolvedDocumentId& id, const std::string& json) {
    const DatabaseSchema schema = DatabaseSchema::json_deserialize(json);
    write([&](database::Transaction& tx) {
      (void)run(bm::SchemaModel(tx, value::TableNamespace::global()).apply(id));
      (void)run(bm::IndexModel(tx).apply(value::TableNamespace::global(), &schema));
      return 0;
    });
  }

  static model::components::SchemaChange change_of(
      std::vector<std::pair<cc::ComponentPath, value::ResolvedDocumentId>> schemas) {
    model::components::SchemaChange change;
    for (auto& [path, id] : schemas)
      change.schema_ids.insert_or_assign(path, id.internal_document_id());
    return change;
  }
  SchemaStatus wait(const model::components::SchemaChange& change, runtime::Duration timeout) {
    return run(app_->wait_for_schema(Identity::system(), change, timeout));
  }
  // Waits (up to a minute per call) until the status is no longer in progress.
  SchemaStatus wait_until_final(const model::components::SchemaChange& change) {
    for (int i = 0; i < 10; ++i) {
      SchemaStatus s = wait(change, std::chrono::seconds(60));
      if (!is_in_progress(s)) return s;
    }
    return wait(change, std::chrono::seconds(0));
  }
  static std::string json(const SchemaStatus& s) {
    return SchemaStatusJson::from(s).to_json_text();
  }

  size_t schema_rows() {
    database::Transaction tx = begin();
    return run(database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<bm::SchemasTable>::by_id())
                   .all())
        .size();
  }

  std::optional<Application> app_;
};

// ---- Evaluation --------------------------------------------------------------------------------

TEST_P(SchemaTest, EvaluatesSchemaModulesAndRewordsTheirFailures) {
  const DatabaseSchema schema =
      run(app_->evaluate_schema(schema_module(schema_json({table_json("items", kByN, "bigint")}))));
  EXPECT_TRUE(schema.schema_validation);
  ASSERT_EQ(schema.tables.size(), 1u);
  EXPECT_EQ(schema.tables.begin()->second.indexes.size(), 1u);

  struct Case {
    std::string name;
    model::config::ModuleConfig schema;
    std::string tag;
    std::string message_part;  // of evaluate_schema's message, after the prefix
    std::string user_tag;      // of evaluate_schema_or_user_error
  };
  const std::string prefix = "Hit an error while evaluating your schema:\n";
  const Case cases[] = {
      {"throws", module("schema.js", "throw new Error('quorva schema broke');"), "Error",
       "quorva schema broke", "InvalidSchema"},
      {"creation time",
       schema_module(schema_json(
           {table_json("items", R"([{"indexDescriptor":"by_c","fields":["_creationTime"]}])")})),
       "IndexFieldsContainCreationTime", "`_creationTime` is automatically added",
       "IndexFieldsContainCreationTime"},
      {"staged reserved",
       schema_module(schema_json({R"({"tableName":"items","indexes":[],"stagedDbIndexes":[)"
                                  R"({"indexDescriptor":"by_x","fields":["a._x"]}]})"})),
       "IndexFieldNameReserved", "Reserved fields", "IndexFieldNameReserved"},
      {"missing field",
       schema_module(schema_json({table_json(
           "items", R"([{"indexDescriptor":"by_m","fields":["missing"]}])", "bigint")})),
       "SchemaDefinitionError", "In table \"items\"", "SchemaDefinitionError"},
  };
  for (const Case& c : cases) {
    auto caught = user_error([&] { run(app_->evaluate_schema(c.schema)); });
    EXPECT_EQ(caught.tag, c.tag) << c.name;
    EXPECT_TRUE(caught.message.starts_with(prefix)) << c.name << ": " << caught.message;
    EXPECT_NE(caught.message.find(c.message_part), std::string::npos)
        << c.name << ": " << caught.message;
    auto user = user_error([&] { run(app_->evaluate_schema_or_user_error(c.schema)); });
    EXPECT_EQ(user.tag, c.user_tag) << c.name;
    EXPECT_TRUE(user.bad_request) << c.name;
    if (c.user_tag == "InvalidSchema") {
      // The JavaScript error's own text, without the evaluation prefix.
      EXPECT_TRUE(user.message.find("quorva schema broke") != std::string::npos) << user.message;
      EXPECT_FALSE(user.message.starts_with(prefix)) << user.message;
    } else {
      EXPECT_EQ(user.message, caught.message) << c.name;
    }
  }
}

TEST_P(SchemaTest, SchemaChangeReadOnlyWritesNothing) {
  model::components::CheckedComponent app;
  model::components::EvaluatedComponentDefinitions definitions;
  model::components::EvaluatedComponentDefinition root;
  root.schema = DatabaseSchema::json_deserialize(schema_json({table_json("items", kByN)}));
  definitions.emplace(cc::ComponentDefinitionPath(), std::move(root));
  const size_t before = schema_rows();
  model::components::SchemaChange change =
      run(app_->handle_schema_change_read_only(app, definitions));
  ASSERT_TRUE(change.schema_ids.contains(cc::ComponentPath::root()));
  EXPECT_TRUE(change.schema_ids.at(cc::ComponentPath::root()).has_value());
  ASSERT_TRUE(change.index_diffs.contains(cc::ComponentPath::root()));
  EXPECT_EQ(change.index_diffs.at(cc::ComponentPath::root()).added_indexes.size(), 1u);
  // Neither the schema record nor the table nor the index was committed.
  EXPECT_EQ(schema_rows(), before);
  database::Transaction tx = begin();
  EXPECT_FALSE(tx.table_mapping()
                   .namespace_view(value::TableNamespace::global())
                   .name_exists(value::TableName::from_str("items")));
}

// ---- Prediction --------------------------------------------------------------------------------

TEST_P(SchemaTest, PredictsIndexChangesAndTableValidation) {
  // The deployment: `items` with 30 documents, an active schema with the enabled index by_n.
  const std::string v1 = schema_json({table_json("items", kByN, "bigint")});
  const value::ResolvedDocumentId v1_id = submit(value::TableNamespace::global(), v1);
  insert_docs(value::TableNamespace::global(), "items", 30);
  ASSERT_EQ(json(wait_until_final(change_of({{cc::ComponentPath::root(), v1_id}}))),
            R"({"type":"complete"})");
  activate(v1_id, v1);
  // Counts come from the table summaries, which the worker keeps current.
  ASSERT_TRUE(run(database::testing::eventually(
      *od_->rt,
      [&] {
        auto snapshot = od_->db->latest_snapshot();
        return snapshot.table_count(value::TableNamespace::global(),
                                    value::TableName::from_str("items")) == 30u;
      },
      std::chrono::minutes(2))));

  using Modules = std::vector<
      std::pair<cc::ComponentDefinitionPath, std::optional<model::config::ModuleConfig>>>;
  const cc::ComponentDefinitionPath child =
      cc::ComponentDefinitionPath::from_str("components/child");

  // v2 keeps by_n, adds by_n2 on `items`, validates `items` as strings (must walk) and adds the
  // table `fresh`; the child definition is used by no component.
  const std::string v2 = schema_json(
      {R"({"tableName":"items","indexes":[{"indexDescriptor":"by_n","fields":["n"]},)"
       R"({"indexDescriptor":"by_n2","fields":["n","m"]}],"documentType":{"type":"object","value":)"
       R"({"n":{"fieldType":{"type":"string"},"optional":false},)"
       R"("m":{"fieldType":{"type":"string"},"optional":true}}}})",
       table_json("fresh", "[]", "bigint")});
  EvaluateSchemaPredictionResponse r = run(app_->evaluate_schema_prediction_of(
      Modules{{cc::ComponentDefinitionPath(), schema_module(v2)}, {child, std::nullopt}}));
  ASSERT_EQ(r.component_schema_evaluations.size(), 1u);
  const ComponentSchemaPrediction& root =
      r.component_schema_evaluations.at(cc::ComponentPath::root());
  EXPECT_TRUE(root.schema_validation);
  ASSERT_EQ(root.indexes.size(), 2u);
  EXPECT_EQ(root.indexes[0].name.to_string(), "items.by_n2");
  EXPECT_EQ(root.indexes[0].change, IndexChangePrediction::Added);
  EXPECT_TRUE(root.indexes[0].needs_backfill);
  EXPECT_EQ(root.indexes[0].num_docs, 30u);
  EXPECT_EQ(root.indexes[1].name.to_string(), "items.by_n");
  EXPECT_EQ(root.indexes[1].change, IndexChangePrediction::Identical);
  EXPECT_FALSE(root.indexes[1].needs_backfill);
  ASSERT_EQ(root.tables.size(), 2u);
  EXPECT_EQ(root.tables[0].name.to_string(), "fresh");
  EXPECT_EQ(root.tables[0].num_docs, 0u);
  EXPECT_EQ(root.tables[0].size_bytes, 0u);
  EXPECT_EQ(root.tables[1].name.to_string(), "items");
  EXPECT_EQ(root.tables[1].outcome, common::schema_shapes::TableValidationOutcome::MustWalk);
  EXPECT_EQ(root.tables[1].num_docs, 30u);
  EXPECT_GT(root.tables[1].size_bytes, 0u);
  EXPECT_EQ(r.new_component_definitions, std::vector<cc::ComponentDefinitionPath>{child});

  // The same validator as the active one needs no walk; validation off lists no tables.
  r = run(app_->evaluate_schema_prediction_of(
      Modules{{cc::ComponentDefinitionPath(), schema_module(v1)}}));
  const ComponentSchemaPrediction& same =
      r.component_schema_evaluations.at(cc::ComponentPath::root());
  ASSERT_EQ(same.tables.size(), 1u);
  EXPECT_EQ(same.tables[0].outcome,
            common::schema_shapes::TableValidationOutcome::SupersetOfEnforced);
  r = run(app_->evaluate_schema_prediction_of(
      Modules{{cc::ComponentDefinitionPath(),
               schema_module(schema_json({table_json("items", kByN)}, false))}}));
  EXPECT_TRUE(r.component_schema_evaluations.at(cc::ComponentPath::root()).tables.empty());
  EXPECT_FALSE(r.component_schema_evaluations.at(cc::ComponentPath::root()).schema_validation);

  // Without a schema module every index is dropped and nothing is validated.
  r = run(
      app_->evaluate_schema_prediction_of(Modules{{cc::ComponentDefinitionPath(), std::nullopt}}));
  const ComponentSchemaPrediction& none =
      r.component_schema_evaluations.at(cc::ComponentPath::root());
  EXPECT_FALSE(none.schema_validation);
  EXPECT_TRUE(none.tables.empty());
  ASSERT_EQ(none.indexes.size(), 1u);
  EXPECT_EQ(none.indexes[0].change, IndexChangePrediction::Dropped);
  EXPECT_FALSE(none.indexes[0].needs_backfill);
  EXPECT_EQ(to_json_text(r),
            R"({"componentSchemaEvaluations":{"":{"definitionPath":"","schemaValidation":false,)"
            R"("tables":[],"indexes":[{"name":"items.by_n","type":"database","fields":["n"],)"
            R"("staged":false,"change":"dropped","needsBackfill":false,"numDocs":30}]}},)"
            R"("newComponentDefinitions":[]})");

  // A module that throws is the user's error; nothing is predicted.
  auto caught = user_error([&] {
    run(app_->evaluate_schema_prediction_of(
        Modules{{cc::ComponentDefinitionPath(), module("schema.js", "throw new Error('no');")}}));
  });
  EXPECT_EQ(caught.tag, "InvalidSchema");
}

// ---- Waiting -----------------------------------------------------------------------------------

TEST_P(SchemaTest, WaitReportsProgressThenCompletion) {
  // Nothing registered: complete at once.
  model::components::SchemaChange empty;
  empty.schema_ids.emplace(cc::ComponentPath::root(), std::nullopt);
  EXPECT_EQ(json(wait(empty, std::chrono::hours(1))), R"({"type":"complete"})");

  run(database::testing::create_table(*od_->db, "items"));
  insert_docs(value::TableNamespace::global(), "items", 20);
  const std::string s = schema_json({table_json("items", kByN, "bigint")});
  const value::ResolvedDocumentId id = submit(value::TableNamespace::global(), s);
  const auto change = change_of({{cc::ComponentPath::root(), id}});
  // A zero time-out evaluates once. Right after the submission nothing is done yet, unless the
  // workers were quicker than this read.
  const SchemaStatus first = wait(change, std::chrono::seconds(0));
  if (is_in_progress(first)) {
    const auto& components = std::get<schema_status::InProgress>(first).components;
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components.begin()->second.indexes_total, 1u);
  }
  EXPECT_EQ(json(wait_until_final(change)), R"({"type":"complete"})");
}

TEST_P(SchemaTest, WaitReportsFailureWithComponentPathAndTable) {
  // A child component this push allocated: its namespace exists, its record does not yet.
  const value::DeveloperDocumentId child_id = write([&](database::Transaction& tx) {
    return run(model::components::ComponentConfigModel(tx).initialize_component_namespace(false));
  });
  const cc::ComponentId component = model::components::child_component_id(child_id);
  const value::TableNamespace ns = value::TableNamespace::by_component(component);
  const cc::ComponentPath path = cc::ComponentPath::from_str("child");

  // The documents hold int64 values: a string validator fails the first one.
  (void)submit(ns, schema_json({table_json("items", "[]", "bigint")}));
  insert_docs(ns, "items", 5);
  const value::ResolvedDocumentId id =
      submit(ns, schema_json({table_json("items", "[]", "string")}));
  model::components::SchemaChange change = change_of({{path, id}});
  change.allocated_component_ids.emplace(path, child_id);
  const SchemaStatus status = wait_until_final(change);
  ASSERT_TRUE(std::holds_alternative<schema_status::Failed>(status)) << json(status);
  const auto& failed = std::get<schema_status::Failed>(status);
  EXPECT_EQ(failed.component_path, path);
  EXPECT_EQ(failed.table_name, std::optional<std::string>("items"));
  EXPECT_TRUE(failed.error.find("does not match the schema") != std::string::npos) << failed.error;

  // Without the allocated id the component can be found nowhere.
  change.allocated_component_ids.clear();
  const value::ResolvedDocumentId pending =
      submit(ns, schema_json({table_json("items", "[]", "bigint")}));
  auto caught = user_error([&] { wait(change_of({{path, pending}}), std::chrono::seconds(0)); });
  EXPECT_TRUE(caught.message.starts_with("Invalid existing component state: (None, None)"))
      << caught.message;
}

TEST_P(SchemaTest, WaitDetectsASecondSchemaChange) {
  run(database::testing::create_table(*od_->db, "items"));
  insert_docs(value::TableNamespace::global(), "items", 10);
  const value::ResolvedDocumentId first =
      submit(value::TableNamespace::global(), schema_json({table_json("items", kByN, "bigint")}));
  (void)submit(value::TableNamespace::global(), schema_json({table_json("items", "[]", "bigint")}));
  EXPECT_EQ(json(wait(change_of({{cc::ComponentPath::root(), first}}), std::chrono::seconds(5))),
            R"({"type":"raceDetected"})");
}

// Its own process with INDEX_BACKFILL_ENABLE=false: a new index never leaves its backfilling
// state, so the wait must end at its deadline, in progress.
TEST_P(SchemaTest, WaitEndsAtTheDeadlineWhileAnIndexBackfills) {
  if (*common::knobs::ENABLE_INDEX_BACKFILL) GTEST_SKIP() << "needs INDEX_BACKFILL_ENABLE=false";
  run(database::testing::create_table(*od_->db, "items"));
  insert_docs(value::TableNamespace::global(), "items", 5);
  const value::ResolvedDocumentId id =
      submit(value::TableNamespace::global(), schema_json({table_json("items", kByN, "bigint")}));
  const auto change = change_of({{cc::ComponentPath::root(), id}});
  // Validation completes; the index stays 0 of 1.
  SchemaStatus status;
  for (int i = 0; i < 60; ++i) {
    status = wait(change, std::chrono::seconds(1));
    const auto* p = std::get_if<schema_status::InProgress>(&status);
    if (p && p->components.begin()->second.schema_validation_complete) break;
  }
  EXPECT_EQ(json(status),
            R"({"type":"inProgress","components":{"":{"schemaValidationComplete":true,)"
            R"("indexesComplete":0,"indexesTotal":1}}})");
  const auto started = std::chrono::steady_clock::now();
  status = wait(change, std::chrono::milliseconds(1500));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(is_in_progress(status));
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(Drivers, SchemaTest, ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

// ---- The status JSON ---------------------------------------------------------------------------

TEST(SchemaStatusJson, WritesEachVariant) {
  schema_status::InProgress progress;
  progress.components[cc::ComponentPath::root()] = {1, 2, true};
  progress.components[cc::ComponentPath::from_str("a/b")] = {0, 0, false};
  progress.components[cc::ComponentPath::from_str("ab")] = {0, 0, true};
  const std::pair<SchemaStatus, std::string> cases[] = {
      {progress,
       R"({"type":"inProgress","components":{"":{"schemaValidationComplete":true,"indexesComplete":1,"indexesTotal":2},)"
       R"("a/b":{"schemaValidationComplete":false,"indexesComplete":0,"indexesTotal":0},)"
       R"("ab":{"schemaValidationComplete":true,"indexesComplete":0,"indexesTotal":0}}})"},
      {schema_status::Failed{"bad \"doc\"", cc::ComponentPath::from_str("a/b"), std::nullopt},
       R"({"type":"failed","error":"bad \"doc\"","componentPath":"a/b","tableName":null})"},
      {schema_status::Failed{"bad", cc::ComponentPath::root(), "items"},
       R"({"type":"failed","error":"bad","componentPath":"","tableName":"items"})"},
      {schema_status::RaceDetected{}, R"({"type":"raceDetected"})"},
      {schema_status::Complete{}, R"({"type":"complete"})"},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(SchemaStatusJson::from(status).to_json_text(), expected);
  }
}

TEST(SchemaPredictionJson, WritesChangesAsBareStrings) {
  const std::pair<IndexChangePrediction, std::string_view> cases[] = {
      {IndexChangePrediction::Added, "added"},     {IndexChangePrediction::Identical, "identical"},
      {IndexChangePrediction::Enabled, "enabled"}, {IndexChangePrediction::Disabled, "disabled"},
      {IndexChangePrediction::Dropped, "dropped"},
  };
  for (const auto& [change, text] : cases) EXPECT_EQ(json_name(change), text);
}

}  // namespace schema_test
}  // namespace
}  // namespace quorva::application
