// The schema validation worker over a whole database on SQLite.
#include "application/schema_worker/schema_worker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "application/schema_worker/progress.h"
#include "application/table_summary_worker.h"
#include "base/log/log.h"
#include "common/bootstrap_model/schema_state.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/schema_validation_progress.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"

namespace quorva::application::schema_worker {
namespace {
namespace schema_worker_test {

namespace bm = database::bootstrap_model;
using common::bootstrap_model::SchemaState;
using database::testing::create_table;
using database::testing::eventually;
using database::testing::insert_doc;
using database::testing::int_object;

// items: {n: number (int64 as "bigint") or string}.
std::string schema_json(std::string_view n_type) {
  return std::string(R"({"tables":[{"tableName":"items","indexes":[],)") +
         R"("documentType":{"type":"object","value":{"n":{"fieldType":{"type":")" +
         std::string(n_type) + R"("},"optional":false}}}}],"schemaValidation":true})";
}

class SchemaWorkerTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(create_table(*db_, "items"));
    database::Transaction tx = begin();
    for (int i = 0; i < 30; ++i)
      ids_.push_back(run(insert_doc(tx, "items", int_object({{"n", i}}))));
    commit(std::move(tx));
  }
  value::ResolvedDocumentId submit(std::string_view n_type) {
    database::Transaction tx = begin();
    auto [id, state] = run(bm::SchemaModel(tx, value::TableNamespace::global())
                               .submit_pending(common::schemas::DatabaseSchema::json_deserialize(
                                   schema_json(n_type))));
    commit(std::move(tx));
    return id;
  }
  SchemaState state_of(const value::ResolvedDocumentId& id) {
    database::Transaction tx = begin();
    auto doc = run(tx.get(id));
    return common::document::parse_document<common::bootstrap_model::SchemaMetadata>(
               std::move(*doc))
        ->state;
  }
  std::unique_ptr<runtime::SpawnHandle> start_worker() {
    return rt_->spawn(runtime::task_names::kSchemaWorker,
                      [](std::shared_ptr<SchemaWorker> w) -> runtime::Future<void> {
                        co_await w->start();
                      }(std::make_shared<SchemaWorker>(rt_, *db_)));
  }
  bool wait_until(std::function<bool()> condition) {
    return run(eventually(*rt_, std::move(condition), std::chrono::minutes(10)));
  }
  std::vector<value::ResolvedDocumentId> ids_;
};

TEST_F(SchemaWorkerTest, FailingDocumentFailsTheSchemaNamingIt) {
  log::CapturedLogs logs;
  auto worker = start_worker();
  const value::ResolvedDocumentId id = submit("string");
  ASSERT_TRUE(
      wait_until([&] { return std::holds_alternative<SchemaState::Failed>(state_of(id).v); }));
  const SchemaState state = state_of(id);
  const auto& failed = std::get<SchemaState::Failed>(state.v);
  // The first document in `by_id` order fails; nothing after it is read.
  EXPECT_EQ(failed.error.rfind("Document with ID \"", 0), 0u) << failed.error;
  EXPECT_NE(failed.error.find("\" in table \"items\" does not match the schema: "),
            std::string::npos)
      << failed.error;
  EXPECT_TRUE(logs.contains("Schema is invalid"));
  worker->shutdown();
}

TEST_F(SchemaWorkerTest, PassingDocumentsValidateTheSchemaThenApplyMakesItActive) {
  log::CapturedLogs logs;
  auto worker = start_worker();
  const value::ResolvedDocumentId id = submit("bigint");
  ASSERT_TRUE(wait_until([&] { return state_of(id) == SchemaState::validated(); }));
  EXPECT_TRUE(logs.contains("SchemaWorker validated 1 pending schema(s), walking 1 table(s)"));
  // The progress row counts every document.
  {
    database::Transaction tx = begin();
    auto progress = run(bm::SchemaValidationProgressModel(tx, value::TableNamespace::global())
                            .existing_schema_validation_progress(id));
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ((***progress).num_docs_validated, 30u);
  }
  database::Transaction tx = begin();
  run(bm::SchemaModel(tx, value::TableNamespace::global()).apply(id));
  commit(std::move(tx));
  EXPECT_EQ(state_of(id), SchemaState::active());
  worker->shutdown();
}

TEST_F(SchemaWorkerTest, TableWhoseShapeFitsIsNotRead) {
  // Published shapes (from a table summary checkpoint) show every `n` is an integer.
  auto summaries = TableSummaryWorker::start(rt_, *db_, store_, runtime::ShutdownSignal::empty());
  ASSERT_TRUE(wait_until([&] { return db_->table_shapes() != nullptr; }));
  log::CapturedLogs logs;
  auto worker = start_worker();
  const value::ResolvedDocumentId id = submit("bigint");
  ASSERT_TRUE(wait_until([&] { return state_of(id) == SchemaState::validated(); }));
  EXPECT_TRUE(
      logs.contains("Skipping validation for table items because its shape matches the schema") ||
      logs.contains("(TableName(\"items\"), SupersetOfShape)") || logs.contains("SupersetOfShape"));
  EXPECT_TRUE(logs.contains("SchemaWorker validated 1 pending schema(s), walking 0 table(s)"));
  worker->shutdown();
  run(summaries.shutdown());
}

// A schema that declares a table the deployment lacks: the table is created empty with the
// pending schema, and its shape is known once the shapes are published, so the schema validates.
TEST_F(SchemaWorkerTest, ATableCreatedEmptyWithTheSchemaValidates) {
  auto summaries = TableSummaryWorker::start(rt_, *db_, store_, runtime::ShutdownSignal::empty());
  ASSERT_TRUE(wait_until([&] { return db_->table_shapes() != nullptr; }));
  auto worker = start_worker();
  std::string json = schema_json("bigint");
  const std::string fresh =
      R"({"tableName":"fresh","indexes":[],"documentType":{"type":"object","value":{}}},)";
  json.insert(json.find("[{") + 1, fresh);
  database::Transaction tx = begin();
  auto [id, state] = run(bm::SchemaModel(tx, value::TableNamespace::global())
                             .submit_pending(common::schemas::DatabaseSchema::json_deserialize(json)));
  commit(std::move(tx));
  EXPECT_TRUE(wait_until([&] { return state_of(id) == SchemaState::validated(); }));
  worker->shutdown();
  run(summaries.shutdown());
}

TEST(SchemaValidationProgress, UpdateThresholds) {
  struct Case {
    std::optional<uint64_t> total;
    uint64_t threshold;
  };
  for (const Case& c : std::vector<Case>{
           {10, 1}, {5000, 250}, {1'000'000, 500}, {std::nullopt, 500}, {0, 1}, {21, 2}}) {
    EXPECT_EQ(SchemaValidationProgressTracker::update_threshold(c.total), c.threshold)
        << (c.total ? std::to_string(*c.total) : "none");
  }
}

TEST(TableShapeProvider, MissingTablesAreEmptyAndUnlistedTabletsFail) {
  value::TableMapping mapping;
  value::TabletId known;
  known.bytes.fill(7);
  mapping.insert(known, value::TableNamespace::global(), value::TableNumber::try_from(10001),
                 value::TableName::from_str("known"));
  const auto view = mapping.namespace_view(value::TableNamespace::global());
  const auto ts = sync_types::Timestamp::from_u64(9);
  // Without shapes: nothing known, except that a missing table is empty.
  auto without = table_shape_provider(nullptr, view, ts);
  EXPECT_EQ(without(value::TableName::from_str("known")), std::nullopt);
  EXPECT_EQ(without(value::TableName::from_str("missing")), shape_inference::CountedShape());
  // With shapes that do not list the table.
  auto shapes = std::make_shared<const database::table_summary::TableShapes>(
      ts, persistent::PersistentMap<value::TabletId, shape_inference::CountedShape>());
  auto with = table_shape_provider(shapes, view, ts);
  EXPECT_EQ(with(value::TableName::from_str("missing")), shape_inference::CountedShape());
  try {
    with(value::TableName::from_str("known"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "table known (tablet " + known.to_string() +
                               ") is in the table mapping at ts 9 but has no shape in the table "
                               "shapes at ts 9");
  }
}

}  // namespace schema_worker_test
}  // namespace
}  // namespace quorva::application::schema_worker
