// Typed schemas: the index rules of the conversion from JSON, their messages and tags, and the
// way back to the JSON text.
#include "common/schemas/database_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "errors/error_chain.h"

namespace quorva::common::schemas {
namespace {
namespace database_schema_test {

// "Tag: message" of the error `f` throws ("-: message" without metadata), or "ok".
template <typename F>
std::string outcome(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    if (md) {
      EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::BadRequest)) << e.display();
      return md->short_msg.str() + ": " + e.display();
    }
    return "-: " + e.display();
  }
  return "ok";
}

std::string table_outcome(TableDefinitionJson t) {
  return outcome([&] { TableDefinition::try_from(std::move(t)); });
}

TableDefinitionJson table(std::string name = "t") {
  TableDefinitionJson t;
  t.table_name = std::move(name);
  return t;
}

VectorIndexSchemaJson vec(std::string d, std::string field, std::optional<uint32_t> dims,
                          std::vector<std::string> filters = {}) {
  return VectorIndexSchemaJson{std::move(d), std::move(field), dims, std::nullopt,
                               std::move(filters)};
}

TEST(DatabaseSchema, IndexCountLimitCountsEveryListWithRepeats) {
  // 64 in all across the six lists converts; one more fails before any entry is converted.
  auto make = [](size_t n) {
    TableDefinitionJson t = table();
    t.staged_db_indexes.emplace();
    t.search_indexes.emplace();
    t.staged_search_indexes.emplace();
    t.vector_indexes.emplace();
    t.staged_vector_indexes.emplace();
    for (size_t i = 0; i < n; ++i) {
      std::string d = "i" + std::to_string(i);
      switch (i % 6) {
        case 0:
          t.indexes.push_back({d, {"f" + std::to_string(i)}});
          break;
        case 1:
          t.staged_db_indexes->push_back({d, {"f" + std::to_string(i)}});
          break;
        case 2:
          t.search_indexes->push_back({d, "s" + std::to_string(i), {}});
          break;
        case 3:
          t.staged_search_indexes->push_back({d, "s" + std::to_string(i), {}});
          break;
        case 4:
          t.vector_indexes->push_back(vec(d, "v" + std::to_string(i), 3));
          break;
        default:
          t.staged_vector_indexes->push_back(vec(d, "v" + std::to_string(i), 3));
          break;
      }
    }
    return t;
  };
  TableDefinition ok = TableDefinition::try_from(make(64));
  EXPECT_EQ(ok.indexes.size() + ok.staged_db_indexes.size() + ok.text_indexes.size() +
                ok.staged_text_indexes.size() + ok.vector_indexes.size() +
                ok.staged_vector_indexes.size(),
            64u);
  EXPECT_EQ(table_outcome(make(65)),
            "TooManyIndexes: Table \"t\" cannot have more than 64 indexes.");
  // 65 entries that all repeat one broken index: the count is checked first.
  TableDefinitionJson repeats = table();
  repeats.indexes.assign(65, IndexSchemaJson{"by_id", {}});
  EXPECT_EQ(table_outcome(repeats),
            "TooManyIndexes: Table \"t\" cannot have more than 64 indexes.");
}

TEST(DatabaseSchema, VectorDimensions) {
  struct Case {
    std::optional<uint32_t> dimensions, dimension;
    std::string want;  // "ok <count>" or the outcome
  };
  const std::vector<Case> cases = {
      {2, std::nullopt, "ok 2"},
      {4096, std::nullopt, "ok 4096"},
      {1, std::nullopt,
       "InvalidVectorDimensionError: In table \"t\": Dimensions 1 must be between 2 and 4096."},
      {4097, std::nullopt,
       "InvalidVectorDimensionError: In table \"t\": Dimensions 4097 must be between 2 and 4096."},
      {std::nullopt, 7, "ok 7"},
      {5, 9, "ok 5"},
      {std::nullopt, std::nullopt,
       "MissingDimensionsField: In table \"t\": Missing dimensions field"},
  };
  for (const Case& c : cases) {
    TableDefinitionJson t = table();
    VectorIndexSchemaJson v = vec("v", "emb", c.dimensions);
    v.dimension = c.dimension;
    t.vector_indexes.emplace({v});
    std::string got;
    try {
      TableDefinition def = TableDefinition::try_from(t);
      got = "ok " + std::to_string(def.vector_indexes.begin()->second.dimensions.get());
    } catch (const errors::Error&) {
      got = table_outcome(t);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DatabaseSchema, TableRules) {
  struct Case {
    std::function<void(TableDefinitionJson&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& t) { t.table_name = "_sys"; }, "TableNameReserved: _sys is a reserved table name."},
      {[](auto& t) {
         t.table_name = "1bad";
         t.indexes.push_back({"", {}});
       },
       "InvalidTableName: Invalid table name: \"1bad\". Identifiers must start with a letter and "
       "can only contain letters, digits, and underscores."},
      {[](auto& t) {
         t.indexes.push_back({"a", {}});
       },
       "EmptyIndex: In table \"t\" index \"a\" must have at least one field."},
      {[](auto& t) {
         t.staged_db_indexes.emplace({IndexSchemaJson{"a", {}}});
       },
       "EmptyIndex: In table \"t\" staged index \"a\" must have at least one field."},
      {[](auto& t) {
         t.indexes.push_back({"b", {"x", "y"}});
         t.staged_db_indexes.emplace({IndexSchemaJson{"a", {"x", "y"}}});
       },
       "IndexNotUnique: In table \"t\" index \"b\" and index \"a\" have the same fields. Indexes "
       "must be unique within a table."},
      {[](auto& t) {
         t.indexes.push_back({"b", {"x", "y"}});
         t.indexes.push_back({"a", {"y", "x"}});
       },
       "ok"},
      {[](auto& t) {
         t.search_indexes.emplace(
             {TextIndexSchemaJson{"a", "s", {"f"}}, TextIndexSchemaJson{"b", "s", {"g"}}});
       },
       "ok"},
      {[](auto& t) {
         t.search_indexes.emplace({TextIndexSchemaJson{"a", "s", {"f"}}});
         t.staged_search_indexes.emplace({TextIndexSchemaJson{"b", "s", {"f"}}});
       },
       "SearchIndexFieldNotUnique: In table \"t\" search index \"b\" and search index \"a\" have "
       "the same `searchField`. Search index fields must be unique within a table. You should "
       "combine the\n             indexes with the same `searchField` into one index containing "
       "all `filterField`s and then use different subsets of the `filterField`s at query time."},
      {[](auto& t) {
         t.vector_indexes.emplace({vec("a", "v", 3, {"x"}), vec("b", "v", 3, {"y"})});
       },
       "VectorIndexFieldNotUnique: In table \"t\" vector index \"b\" and vector index \"a\" have "
       "the same `vectorField`. Vector index fields must be unique within a table. You should "
       "combine the\n             indexes with the same `vectorField` into one index containing "
       "all `filterField`s and then use different subsets of the `filterField`s at query time."},
      {[](auto& t) {
         t.vector_indexes.emplace({vec("a", "v", 3), vec("b", "v", 4)});
       },
       "ok"},
      {[](auto& t) {
         t.indexes.push_back({"a", {"x"}});
         t.search_indexes.emplace({TextIndexSchemaJson{"a", "s", {}}});
       },
       "IndexNamesNotUnique: Table \"t\" has two or more definitions of index \"a\"."},
      // Only the later of two equal descriptors reaches the empty-index check.
      {[](auto& t) {
         t.indexes.push_back({"a", {}});
         t.indexes.push_back({"a", {"x"}});
       },
       "IndexNamesNotUnique: Table \"t\" has two or more definitions of index \"a\"."},
      {[](auto& t) {
         t.indexes.push_back({"by_id", {"x"}});
       },
       "IndexNameReserved: In table \"t\" cannot name an index \"by_id\" because the name is "
       "reserved. Indexes may not start with an underscore or be named \"by_id\" or "
       "\"by_creation_time\"."},
      {[](auto& t) { t.vector_indexes.emplace({vec("_x", "v", 3)}); },
       "IndexNameReserved: In table \"t\" cannot name an index \"_x\" because the name is "
       "reserved. Indexes may not start with an underscore or be named \"by_id\" or "
       "\"by_creation_time\"."},
      {[](auto& t) {
         t.indexes.push_back({"_fivetran_synced", {"x"}});
       },
       "ok"},
      {[](auto& t) {
         t.indexes.push_back({"a", {"x..y"}});
       },
       "InvalidIndexField: In table \"t\": In index \"a\": Invalid index field: \"x..y\""},
      {[](auto& t) {
         t.search_indexes.emplace({TextIndexSchemaJson{"a", "", {}}});
       },
       "InvalidIndexField: In table \"t\": In index \"a\": Invalid index field: \"\""},
      {[](auto& t) {
         t.indexes.push_back({"a", {"x", "x"}});
       },
       "FieldsNotUniqueWithinIndex: In table \"t\": In index \"a\": Duplicate field x. Index "
       "fields must be unique within an index."},
      {[](auto& t) {
         std::vector<std::string> f;
         for (int i = 0; i < 17; ++i) f.push_back("f" + std::to_string(i));
         t.indexes.push_back({"a", f});
       },
       "IndexTooManyFields: In table \"t\": In index \"a\": Indexes may have up to 16 fields."},
      {[](auto& t) {
         std::set<std::string> f;
         for (int i = 0; i < 17; ++i) f.insert("f" + std::to_string(i));
         t.search_indexes.emplace({TextIndexSchemaJson{"a", "s", f}});
       },
       "IndexTooManyFilterFields: In table \"t\": Search indexes may have up to 16 filter "
       "fields."},
      // 17 list entries of which two repeat a path: 16 filter fields.
      {[](auto& t) {
         std::vector<std::string> f;
         for (int i = 0; i < 16; ++i) f.push_back("f" + std::to_string(i));
         f.push_back("f3");
         t.vector_indexes.emplace({vec("a", "v", 3, f)});
       },
       "ok"},
      // A filter field inside another has no payload form; siblings sharing a name prefix do.
      {[](auto& t) {
         t.vector_indexes.emplace({vec("a", "v", 3, {"x", "x.y"})});
       },
       "VectorIndexFilterFieldsOverlap: In table \"t\": Vector index filter fields `x` and "
       "`x.y` overlap: a filter field cannot lie inside another."},
      {[](auto& t) {
         t.vector_indexes.emplace({vec("a", "v", 3, {"p.q", "p", "m"})});
       },
       "VectorIndexFilterFieldsOverlap: In table \"t\": Vector index filter fields `p` and "
       "`p.q` overlap: a filter field cannot lie inside another."},
      {[](auto& t) {
         t.vector_indexes.emplace({vec("a", "v", 3, {"x.y", "x.z", "xy", "x_"})});
       },
       "ok"},
      {[](auto& t) {
         t.indexes.push_back({"1a", {"x"}});
       },
       "InvalidIndexName: In table \"t\": Invalid index name: \"1a\". Identifiers must be 64 "
       "characters or less, start with a letter, and only contain letters, digits, "
       "underscores."},
  };
  for (const Case& c : cases) {
    TableDefinitionJson t = table();
    c.edit(t);
    EXPECT_EQ(table_outcome(t), c.want);
  }
}

TEST(DatabaseSchema, DocumentTypeIsCheckedBeforeTheTableName) {
  TableDefinitionJson t = table("_bad");
  t.document_type = ValidatorJson::array(ValidatorJson(ValidatorJson::Kind::String));
  EXPECT_EQ(table_outcome(t).substr(0, 33), "InvalidTopLevelTypeInSchemaError:");
}

TEST(DatabaseSchema, TableNamedTwiceIsRefused) {
  // Merging would silently drop one definition's indexes and validator.
  DatabaseSchemaJson s;
  TableDefinitionJson a = table("msgs");
  a.indexes.push_back({"by_a", {"a"}});
  TableDefinitionJson b = table("msgs");
  b.indexes.push_back({"by_b", {"b"}});
  s.tables = {a, b};
  EXPECT_EQ(outcome([&] { DatabaseSchema::try_from(s); }),
            "TableNamesNotUnique: Table \"msgs\" is defined more than once in the schema.");
}

TEST(DatabaseSchema, TextRoundTrip) {
  const std::string kIn =
      R"({"tables":[{"tableName":"z","indexes":[]},)"
      R"({"tableName":"messages","indexes":[{"indexDescriptor":"by_name","fields":["name","a.b"]}],)"
      R"("searchIndexes":[{"indexDescriptor":"s","searchField":"body","filterFields":["b","a","b"]}],)"
      R"("stagedVectorIndexes":[{"indexDescriptor":"v","vectorField":"e","dimension":8,"filterFields":["b","a"]}],)"
      R"("documentType":{"type":"object","value":{"name":{"fieldType":{"type":"string"},"optional":false}}}}]})";
  DatabaseSchema s = DatabaseSchema::json_deserialize(kIn);
  EXPECT_FALSE(s.schema_validation);
  ASSERT_EQ(s.tables.size(), 2u);
  std::string out = s.json_serialize();
  EXPECT_EQ(
      out,
      R"({"tables":[{"tableName":"messages","indexes":[{"indexDescriptor":"by_name","fields":["name","a.b"]}],)"
      R"("stagedDbIndexes":[],"searchIndexes":[{"indexDescriptor":"s","searchField":"body","filterFields":["a","b"]}],)"
      R"("stagedSearchIndexes":[],"vectorIndexes":[],"stagedVectorIndexes":[{"indexDescriptor":"v","vectorField":"e",)"
      R"("dimensions":8,"dimension":null,"filterFields":["a","b"]}],)"
      R"("documentType":{"type":"object","value":{"name":{"fieldType":{"type":"string"},"optional":false}}}},)"
      R"({"tableName":"z","indexes":[],"stagedDbIndexes":[],"searchIndexes":[],"stagedSearchIndexes":[],)"
      R"("vectorIndexes":[],"stagedVectorIndexes":[],"documentType":null}],"schemaValidation":false})");
  EXPECT_EQ(DatabaseSchema::json_deserialize(out), s);
}

TEST(DatabaseSchema, UnreadableTextIsInvalidJson) {
  for (const char* text : {"", R"({"tables":[]} x)", R"({"tables":[{"tableName":"t"}]})"}) {
    std::string got = outcome([&] { DatabaseSchema::json_deserialize(text); });
    EXPECT_EQ(got, "InvalidJson: Invalid JSON") << text;
  }
  // The reader's message stays in the chain as the cause.
  try {
    DatabaseSchema::json_deserialize(R"({"tables":[{"tableName":"t"}]})");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_NE(e.chain().find("missing field `indexes`"), std::string::npos) << e.chain();
  }
}

}  // namespace database_schema_test
}  // namespace
}  // namespace quorva::common::schemas
