// Empty CSV cells of fields the active schema marks optional are dropped; empty cells of other
// fields, and every row of a table the schema does not describe, are kept.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/parse.h"
#include "common/schemas/database_schema.h"
#include "database/bootstrap_model/schema.h"
#include "database/tests/sqlite_database_test.h"
#include "storage/storage.h"

namespace quorva::application::snapshot_import {
namespace {
namespace remap_schema_test {

namespace bm = database::bootstrap_model;

ByteReaderPtr reader(std::string text) {
  std::vector<storage::StreamItem> items;
  items.emplace_back(storage::Bytes(std::move(text)));
  return reader_of_stream(storage::stream_of(std::move(items)));
}

runtime::Future<std::vector<std::string>> rows_of_stream(RowStream& rows) {
  std::vector<std::string> out;
  while (auto row = co_await rows.next()) out.push_back(json::to_string(*row));
  co_return out;
}

class RemapSchemaTest : public database::testing::SqliteDatabaseTest {};

TEST_F(RemapSchemaTest, DropsEmptyOptionalCells) {
  const std::string schema =
      R"({"tables":[{"tableName":"people","indexes":[],"documentType":{"type":"object","value":{)"
      R"("name":{"fieldType":{"type":"string"},"optional":false},)"
      R"("nickname":{"fieldType":{"type":"string"},"optional":true}}}}],"schemaValidation":true})";
  const std::string csv = "name,nickname,age\nada,,1\nbob,b,\n";
  {
    // No schema yet: rows as parsed.
    database::Transaction tx = begin();
    ParsedImport p = remap_empty_string_by_schema(
        tx, value::TableNamespace::global(), value::TableName::from_str("people"),
        ParsedImport::single_table({}, value::TableName::from_str("people"), parse_csv_import(reader(csv))));
    EXPECT_EQ(run(rows_of_stream(*p.documents[0].rows)),
              (std::vector<std::string>{R"({"age":1.0,"name":"ada","nickname":""})",
                                        R"({"age":"","name":"bob","nickname":"b"})"}));
  }
  {
    database::Transaction tx = begin();
    bm::SchemaModel model(tx, value::TableNamespace::global());
    auto [id, state] = run(model.submit_pending(common::schemas::DatabaseSchema::json_deserialize(schema)));
    run(model.mark_validated(id));
    (void)run(model.apply(id));
    commit(std::move(tx));
  }
  database::Transaction tx = begin();
  for (const char* table : {"people", "others"}) {
    SCOPED_TRACE(table);
    ParsedImport p = remap_empty_string_by_schema(
        tx, value::TableNamespace::global(), value::TableName::from_str(table),
        ParsedImport::single_table({}, value::TableName::from_str(table), parse_csv_import(reader(csv))));
    const std::vector<std::string> rows = run(rows_of_stream(*p.documents[0].rows));
    if (std::string_view(table) == "people") {
      EXPECT_EQ(rows, (std::vector<std::string>{R"({"age":1.0,"name":"ada"})",
                                                R"({"age":"","name":"bob","nickname":"b"})"}));
    } else {
      EXPECT_EQ(rows, (std::vector<std::string>{R"({"age":1.0,"name":"ada","nickname":""})",
                                                R"({"age":"","name":"bob","nickname":"b"})"}));
    }
  }
}

}  // namespace remap_schema_test
}  // namespace
}  // namespace quorva::application::snapshot_import
