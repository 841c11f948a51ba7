// A run's measures taken from a real transaction on SQLite and Postgres: its counters and the
// biggest written documents, as the end-of-run warnings see them.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/bootstrap_model/user_facing.h"
#include "database/transaction.h"
#include "model/tests/store_test_util.h"
#include "udf/warnings.h"

namespace quorva::udf {
namespace {
namespace run_measures_test {

class RunMeasuresTest : public model::testing::StoreTest {};

// {"n": {"n": ... {"n": 1}}} nested `depth` objects deep.
value::QuorvaObject nested(int depth) {
  value::QuorvaValue v = value::QuorvaValue::int64(1);
  for (int i = 0; i < depth; ++i) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("n"), std::move(v));
    v = value::QuorvaValue(value::QuorvaObject::try_from(std::move(m)));
  }
  return *v.as_object();
}

TEST_P(RunMeasuresTest, CountersAndBiggestWritesOfTheTransaction) {
  const value::TableName table = value::TableName::from_str("docs");
  const value::TableNamespace ns = value::TableNamespace::global();
  {
    // The table exists before the measured run, which so writes only its own documents.
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::UserFacingModel(tx, ns).insert(table, nested(1)));
    commit(std::move(tx));
  }
  value::DeveloperDocumentId deep_id = [&] {
    database::Transaction tx = begin();
    database::bootstrap_model::UserFacingModel model(tx, ns);
    (void)run(model.insert(table, nested(1)));
    value::DeveloperDocumentId id = run(model.insert(table, nested(14)));
    RunMeasures m =
        RunMeasures::of_transaction(tx, 100, 9, sync_types::Duration(), sync_types::Duration());
    EXPECT_EQ(m.documents_written, 2u);
    EXPECT_GT(m.bytes_written, 0u);
    EXPECT_EQ(m.args_size, 100u);
    EXPECT_EQ(m.result_size, 9u);
    EXPECT_TRUE(m.biggest_writes.has_value());
    if (m.biggest_writes) {
      EXPECT_EQ(m.biggest_writes->most_nested_id, id.encode());
      EXPECT_EQ(m.biggest_writes->max_nesting, 14u);
      EXPECT_EQ(m.biggest_writes->largest_id, id.encode());
    }
    // Depth 14 is above 16 * 0.8: the only warning of this run.
    std::vector<SystemWarning> warnings = query_mutation_limit_warnings(m, std::nullopt);
    EXPECT_EQ(warnings.size(), 1u);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].code, "warning:TooNested");
      EXPECT_EQ(warnings[0].messages[0], "Deeply nested document written with ID \"" + id.encode() +
                                             "\" (actual: 14 levels, limit: 16 levels).");
    }
    commit(std::move(tx));
    return id;
  }();

  // A run that only deletes writes no document: no size or nesting warnings.
  database::Transaction tx = begin();
  (void)run(database::bootstrap_model::UserFacingModel(tx, ns).delete_document(deep_id));
  RunMeasures m = RunMeasures::of_transaction(tx, 2, std::nullopt, sync_types::Duration(),
                                              sync_types::Duration());
  EXPECT_FALSE(m.biggest_writes.has_value());
  EXPECT_EQ(m.documents_written, 1u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RunMeasuresTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace run_measures_test
}  // namespace
}  // namespace quorva::udf
