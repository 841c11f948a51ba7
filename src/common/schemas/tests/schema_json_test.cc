// The schema document: lenient reading, strict writing, and error paths in request bodies.
#include "common/schemas/schema_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error/testing.h"

namespace quorva::common::schemas {
namespace {
namespace schema_json_test {

using errors::testing::error_text;

std::string reread(std::string_view text) { return to_json_text(read_database_schema_json(text)); }

TEST(SchemaJson, WritesEveryKeyInOrder) {
  DatabaseSchemaJson s;
  TableDefinitionJson t;
  t.table_name = "messages";
  t.indexes.push_back({"by_name", {"name"}});
  t.staged_db_indexes.emplace();
  t.search_indexes.emplace();
  t.staged_search_indexes.emplace();
  t.vector_indexes.emplace();
  t.staged_vector_indexes.emplace();
  s.tables.push_back(t);
  s.schema_validation = true;
  const std::string kText =
      R"({"tables":[{"tableName":"messages","indexes":[{"indexDescriptor":"by_name","fields":["name"]}],"stagedDbIndexes":[],"searchIndexes":[],"stagedSearchIndexes":[],"vectorIndexes":[],"stagedVectorIndexes":[],"documentType":null}],"schemaValidation":true})";
  EXPECT_EQ(to_json_text(s), kText);
  EXPECT_EQ(read_database_schema_json(kText), s);
  EXPECT_EQ(to_json_text(std::optional<DatabaseSchemaJson>()), "null");
}

TEST(SchemaJson, LenientReading) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {R"({"tables":[]})", R"({"tables":[],"schemaValidation":null})"},
      {R"({"tables":[],"schemaValidation":null,"comment":{"x":[1,2]}})",
       R"({"tables":[],"schemaValidation":null})"},
      {R"([[],true])", R"({"tables":[],"schemaValidation":true})"},
      {R"({"tables":[{"indexes":[],"tableName":"t","stagedDbIndexes":null}]})",
       R"({"tables":[{"tableName":"t","indexes":[],"stagedDbIndexes":null,"searchIndexes":null,"stagedSearchIndexes":null,"vectorIndexes":null,"stagedVectorIndexes":null,"documentType":null}],"schemaValidation":null})"},
      // Text index filter fields are a set; vector index filter fields a list.
      {R"({"tables":[{"tableName":"t","indexes":[],"searchIndexes":[{"indexDescriptor":"s","searchField":"f","filterFields":["b","a","b"]}],"vectorIndexes":[{"indexDescriptor":"v","vectorField":"e","dimension":1536,"filterFields":["b","a","b"]}]}]})",
       R"({"tables":[{"tableName":"t","indexes":[],"stagedDbIndexes":null,"searchIndexes":[{"indexDescriptor":"s","searchField":"f","filterFields":["a","b"]}],"stagedSearchIndexes":null,"vectorIndexes":[{"indexDescriptor":"v","vectorField":"e","dimensions":null,"dimension":1536,"filterFields":["b","a","b"]}],"stagedVectorIndexes":null,"documentType":null}],"schemaValidation":null})"},
      {R"({"tables":[["t",[["i",["a.b"]]],null,null,null,null,null,{"value":{"type":"null"},"type":"array"}]]})",
       R"({"tables":[{"tableName":"t","indexes":[{"indexDescriptor":"i","fields":["a.b"]}],"stagedDbIndexes":null,"searchIndexes":null,"stagedSearchIndexes":null,"vectorIndexes":null,"stagedVectorIndexes":null,"documentType":{"type":"array","value":{"type":"null"}}}],"schemaValidation":null})"},
  };
  for (const Case& c : kCases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(SchemaJson, ReadingErrors) {
  struct Case {
    std::string in;
    const char* error;
  };
  const std::string vec =
      R"({"tables":[{"tableName":"t","indexes":[],"vectorIndexes":[{"indexDescriptor":"v","vectorField":"e","filterFields":[],"dimensions":)";
  const Case kCases[] = {
      {R"({"tables":[{"tableName":"t"}]})", "missing field `indexes` at line 1 column 28"},
      {R"({"tables":[{}]})", "missing field `tableName` at line 1 column 13"},
      {R"({"tables":[{"TableName":"t","indexes":[]}]})",
       "missing field `tableName` at line 1 column 41"},
      {R"({"tables":[],"tables":[]})", "duplicate field `tables` at line 1 column 22"},
      {R"({"tables":[{"tableName":"t","indexes":[],"stagedDbIndexes":null,"stagedDbIndexes":null}]})",
       "duplicate field `stagedDbIndexes` at line 1 column 82"},
      {vec + "-1}]}]}", "invalid value: integer `-1`, expected u32 at line 1 column 132"},
      {vec + "4294967296}]}]}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 140"},
      {vec + "1.5}]}]}", "invalid type: floating point `1.5`, expected u32 at line 1 column 133"},
      {R"([[]])",
       "invalid length 1, expected struct DatabaseSchemaJson with 2 elements at line 1 column 4"},
      {R"([[],null,1])", "trailing characters at line 1 column 10"},
      {R"("x")",
       "invalid type: string \"x\", expected struct DatabaseSchemaJson at line 1 column 3"},
      {R"({"tables":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"tables":[],"x":[1,}})", "expected value at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"tables":[]} x)", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(error_text([&] { read_database_schema_json(c.in); }), c.error) << c.in;
  }
}

TEST(SchemaJson, NestingDepth) {
  // tables array (2) + table (3) + documentType objects: 1 level each.
  auto doc = [](int arrays) {
    std::string v;
    for (int i = 0; i < arrays; ++i) v += R"({"type":"array","value":)";
    v += R"({"type":"null"})";
    for (int i = 0; i < arrays; ++i) v += "}";
    return R"({"tables":[{"tableName":"t","indexes":[],"documentType":)" + v + "}]}";
  };
  // Depth: root object 1, tables array 2, table 3, then arrays + 1 validator objects.
  EXPECT_NO_THROW(read_database_schema_json(doc(123)));  // 127 deep
  EXPECT_EQ(error_text([&] { read_database_schema_json(doc(124)); }).substr(0, 24),
            "recursion limit exceeded");
}

TEST(SchemaJson, PathsInRequestBodies) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case kCases[] = {
      {R"({"schema":{"tables":[{"tableName":"a","indexes":[]},{"tableName":"b","indexes":[{"indexDescriptor":"i"}]}]}})",
       "schema.tables[1].indexes[0]: missing field `fields` at line 1 column 103"},
      {R"({"schema":{"tables":[{"tableName":"a","indexes":[],"documentType":{"type":"nope"}}]}})",
       "schema.tables[0].documentType.type: unknown variant `nope`"},
      {R"({"schema":{"tables":[{"tableName":"a","indexes":[],"documentType":{"type":"array"}}]}})",
       "schema.tables[0].documentType: missing field `value`"},
      {R"({"schema":{"tables":[{"tableName":5,"indexes":[]}]}})",
       "schema.tables[0].tableName: invalid type: integer `5`, expected a string"},
      {R"({"schema":[]})",
       "schema: invalid length 0, expected struct DatabaseSchemaJson with 2 elements"},
  };
  for (const Case& c : kCases) {
    json::Reader r(c.body);
    json::PathStep root;
    std::string got = error_text([&] {
      r.begin_object();
      std::string key;
      r.next_member(key);
      json::PathStep step = root.name("schema");
      read_database_schema_json(r, &step);
    });
    EXPECT_EQ(got.substr(0, std::string_view(c.error).size()), c.error) << c.body;
  }
}

}  // namespace schema_json_test
}  // namespace
}  // namespace quorva::common::schemas
