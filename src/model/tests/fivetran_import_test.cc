// Streaming import row operations on real tables with their primary-key and synchronization
// indexes.
#include <gtest/gtest.h>

#include "model/fivetran_import/fivetran_import.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/system_query/system_table.h"
#include "errors/testing.h"
#include "fivetran_destination/constants.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::fivetran_import {
namespace {
namespace fivetran_import_test {

using errors::testing::catch_error;
namespace bm = database::bootstrap_model;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

class FivetranImportTest : public model::testing::ModelDatabaseTest {
 protected:
  // An enabled database index `descriptor` on `table` over `fields` (then `_creationTime`).
  void add_index(std::string_view table, std::string_view descriptor,
                 std::vector<std::string> fields) {
    std::vector<value::FieldPath> paths;
    for (const auto& f : fields) paths.push_back(value::FieldPath::from_str(f));
    paths.push_back(common::document::CREATION_TIME_FIELD_PATH());
    common::bootstrap_model::DeveloperIndexMetadata index{
        database::system_index_name(value::TableName::from_str(table),
                                    common::types::IndexDescriptor::try_from(descriptor)),
        bm::enabled_database_index_config(common::types::IndexedFields::try_from(std::move(paths)))};
    database::Transaction tx = begin();
    (void)run(bm::IndexModel(tx).add_system_index(value::TableNamespace::global(), std::move(index)));
    commit(std::move(tx));
  }

  // The table's documents (system fields dropped) as JSON, sorted.
  std::vector<std::string> rows(std::string_view table) {
    database::Transaction tx = begin();
    database::query::ResolvedQuery q = database::query::ResolvedQuery::new_bounded(
        tx, value::TableNamespace::global(),
        common::query::Query::full_table_scan(value::TableName::from_str(table),
                                              common::query::Order::Asc),
        database::query::QueryPaging::unpaged(), std::nullopt,
        database::query::TableFilter::IncludePrivateSystemTables);
    std::vector<std::string> out;
    while (auto doc = run(q.next(tx, std::nullopt))) {
      value::FieldMap m = value::QuorvaObject(doc->value()).into_map();
      m.erase(value::FieldName::from_str("_id"));
      m.erase(value::FieldName::from_str("_creationTime"));
      out.push_back(value::json_serialize(value::QuorvaObject::try_from(std::move(m))));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void apply(std::string_view table, BatchWriteOperation op, std::string_view row) {
    database::Transaction tx = begin();
    run(FivetranImportModel(tx).apply_operation(table, op, object(row)));
    commit(std::move(tx));
  }

  errors::testing::Caught refused(std::string_view table, BatchWriteOperation op,
                                  std::string_view row) {
    database::Transaction tx = begin();
    auto caught =
        catch_error([&] { run(FivetranImportModel(tx).apply_operation(table, op, object(row))); });
    EXPECT_TRUE(tx.writes().is_empty()) << row;
    return caught;
  }
};

TEST_F(FivetranImportTest, OperationsByPrimaryKey) {
  add_index("users", "_fivetran_by_primary_key", {"id"});
  using V = std::vector<std::string>;
  // Missing row: upsert inserts, update fails, delete writes nothing.
  apply("users", BatchWriteOperation::HardDelete, R"({"id":"a"})");
  EXPECT_TRUE(rows("users").empty());
  const auto missing = refused("users", BatchWriteOperation::Update, R"({"id":"a","x":1.0})");
  EXPECT_EQ(missing.tag, "FivetranMissingUpdatedRow");
  EXPECT_EQ(missing.message,
            "Fivetran is trying to update a row that doesn\u2019t exist in the Quorva destination.");
  apply("users", BatchWriteOperation::Upsert,
        R"({"id":"a","x":1.0,"y":2.0,"fivetran":{"synced":1.0,"tag":"t"}})");
  apply("users", BatchWriteOperation::Upsert, R"({"id":null,"x":9.0})");
  EXPECT_EQ(rows("users"), (V{R"({"fivetran":{"synced":1.0,"tag":"t"},"id":"a","x":1.0,"y":2.0})",
                              R"({"id":null,"x":9.0})"}));
  // Update keeps the stored fields the row lacks and merges the metadata object.
  apply("users", BatchWriteOperation::Update, R"({"id":"a","x":3.0,"fivetran":{"synced":5.0}})");
  // A null key matches the stored null.
  apply("users", BatchWriteOperation::Update, R"({"id":null,"fivetran":{"synced":6.0}})");
  EXPECT_EQ(rows("users"), (V{R"({"fivetran":{"synced":5.0,"tag":"t"},"id":"a","x":3.0,"y":2.0})",
                              R"({"fivetran":{"synced":6.0},"id":null,"x":9.0})"}));
  // Upsert replaces the whole value.
  apply("users", BatchWriteOperation::Upsert, R"({"id":"a"})");
  apply("users", BatchWriteOperation::HardDelete, R"({"id":null})");
  EXPECT_EQ(rows("users"), (V{R"({"id":"a"})"}));
  // A row without the key is refused for every operation.
  for (const auto op : {BatchWriteOperation::Upsert, BatchWriteOperation::Update,
                        BatchWriteOperation::HardDelete}) {
    const auto e = refused("users", op, R"({"x":1.0})");
    EXPECT_EQ(e.tag, "MissingValueForFivetranPrimaryKeyIndex");
    EXPECT_EQ(e.message,
              "Missing value for field id of primary key index users._fivetran_by_primary_key.");
  }
}

TEST_F(FivetranImportTest, SoftDeletedRowsAreNotFoundByKey) {
  add_index("users", "_fivetran_by_primary_key", {"fivetran.deleted", "org", "id"});
  add_index("users", "_fivetran_by_synced", {"fivetran.deleted", "fivetran.synced"});
  apply("users", BatchWriteOperation::Upsert,
        R"({"org":"o","id":"a","fivetran":{"deleted":false,"synced":1.0}})");
  database::Transaction tx = begin();
  EXPECT_EQ(run(FivetranImportModel(tx).truncate(value::TableName::from_str("users"), std::nullopt,
                                                 DeleteType::SoftDelete)),
            1u);
  commit(std::move(tx));
  const std::string deleted = R"({"fivetran":{"deleted":true,"synced":1.0},"id":"a","org":"o"})";
  EXPECT_EQ(rows("users"), std::vector<std::string>{deleted});
  EXPECT_EQ(refused("users", BatchWriteOperation::Update, R"({"org":"o","id":"a"})").tag,
            "FivetranMissingUpdatedRow");
  apply("users", BatchWriteOperation::HardDelete, R"({"org":"o","id":"a"})");
  apply("users", BatchWriteOperation::Upsert,
        R"({"org":"o","id":"a","fivetran":{"deleted":false,"synced":2.0}})");
  EXPECT_EQ(rows("users"),
            (std::vector<std::string>{
                R"({"fivetran":{"deleted":false,"synced":2.0},"id":"a","org":"o"})", deleted}));
  // Marked rows are not truncated again.
  database::Transaction again = begin();
  EXPECT_EQ(run(FivetranImportModel(again).truncate(value::TableName::from_str("users"),
                                                    std::nullopt, DeleteType::SoftDelete)),
            1u);
}

TEST_F(FivetranImportTest, TruncationBefore) {
  add_index("users", "_fivetran_by_primary_key", {"id"});
  add_index("users", "_fivetran_by_synced", {"fivetran.synced"});
  for (const auto& [id, synced] : {std::pair{"a", "999.0"}, {"b", "1000.0"}, {"c", "1001.0"}}) {
    apply("users", BatchWriteOperation::Upsert,
          std::string(R"({"id":")") + id + R"(","fivetran":{"synced":)" + synced + "}}");
  }
  // The bound is whole milliseconds; a row synced exactly at it stays.
  const auto bound = std::chrono::system_clock::time_point(std::chrono::microseconds(1'000'900));
  EXPECT_EQ(delete_before_bound_ms(bound), 1000.0);
  database::Transaction tx = begin();
  EXPECT_EQ(run(FivetranImportModel(tx).truncate(value::TableName::from_str("users"), bound,
                                                 DeleteType::HardDelete)),
            1u);
  commit(std::move(tx));
  EXPECT_EQ(rows("users").size(), 2u);
  database::Transaction all = begin();
  EXPECT_EQ(run(FivetranImportModel(all).truncate(value::TableName::from_str("users"), std::nullopt,
                                                  DeleteType::HardDelete)),
            2u);
}

TEST_F(FivetranImportTest, BadTablesAndIndexes) {
  add_index("users", "_fivetran_by_synced", {"fivetran.synced", "fivetran.deleted"});
  add_index("other", "_fivetran_by_primary_key", {"id"});
  add_index("extra", "_fivetran_by_synced", {"fivetran.synced", "x"});
  // The connector's input, answered 400.
  const auto bad_name = refused("1users", BatchWriteOperation::Upsert, R"({"id":"a"})");
  EXPECT_EQ(bad_name.tag, "InvalidTableName");
  EXPECT_EQ(bad_name.message.substr(0, 29), "Invalid table name: \"1users\".");
  // An index of that name on another table does not count.
  const auto no_key = refused("users", BatchWriteOperation::Upsert, R"({"id":"a"})");
  EXPECT_EQ(no_key.tag, "MissingFivetranPrimaryKeyIndex");
  EXPECT_EQ(no_key.message,
            "The `_fivetran_by_primary_key` index on the `users` table is missing. Please edit your "
            "`schema.ts` file and add the following index to the `users` table: "
            ".index(\"_fivetran_by_primary_key\", [/* \u2026attributes in the primary key\u2026 */]) "
            "(or .index(\"sync_index\", [\"fivetran.deleted\", /* \u2026attributes in the primary "
            "key\u2026 */]).");
  database::Transaction tx = begin();
  FivetranImportModel model(tx);
  const auto synced = [&](std::string_view table) {
    return catch_error(
        [&] { (void)model.synced_query(value::TableName::from_str(table), std::nullopt); });
  };
  const auto missing = synced("other");
  EXPECT_EQ(missing.tag, "MissingFivetranSyncedIndex");
  EXPECT_EQ(missing.message,
            "The Fivetran synchronization index on the `other` table is missing. Something went "
            "wrong with the Fivetran sync.");
  for (const auto& [table, fields] :
       {std::pair{"users", "IndexedFields([fivetran.synced, fivetran.deleted, _creationTime])"},
        {"extra", "IndexedFields([fivetran.synced, x, _creationTime])"}}) {
    const auto wrong = synced(table);
    EXPECT_EQ(wrong.tag, "WrongFieldsInFivetranSyncedIndex");
    EXPECT_EQ(wrong.message,
              std::string("The Fivetran synchronization index on the `") + table +
                  "` has the wrong fields " + fields +
                  ". Expected [fivetran.deleted, fivetran.synced, _creationTime] or "
                  "[fivetran.synced, _creationTime] Something went wrong with the Fivetran sync.");
  }
}

TEST(FivetranRowsTest, SoftDeleteMarkAndPatch) {
  const std::pair<std::string, std::string> marks[] = {
      {R"({"a":1.0})", R"({"a":1.0,"fivetran":{"deleted":true}})"},
      {R"({"fivetran":"x"})", R"({"fivetran":{"deleted":true}})"},
      {R"({"fivetran":{"synced":2.0}})", R"({"fivetran":{"deleted":true,"synced":2.0}})"},
      {R"({"fivetran":{"deleted":true}})", R"({"fivetran":{"deleted":true}})"},
  };
  for (const auto& [in, out] : marks) {
    EXPECT_EQ(value::json_serialize(mark_as_soft_deleted(object(in))), out) << in;
  }
  // Without a stored metadata object the row's is written unchanged.
  const database::PatchValue patch =
      fivetran_patch_value(object(R"({"x":1.0})"), object(R"({"fivetran":{"synced":1.0}})"));
  EXPECT_EQ(patch.fields().size(), 1u);
}

}  // namespace fivetran_import_test
}  // namespace
}  // namespace quorva::model::fivetran_import
