// Enforcing a schema: document checks, table deletions, index references and their errors.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/document/resolved_document.h"
#include "common/schemas/database_schema.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "errors/error_chain.h"
#include "value/value_json.h"

namespace quorva::common::schemas {
namespace {
namespace schema_enforcement_test {

value::TableName T(const char* s) { return value::TableName::from_str(s); }

std::string obj(const std::string& fields) {
  return R"({"type":"object","value":{)" + fields + "}}";
}
std::string field(const char* name, const std::string& type, bool optional = false) {
  return std::string("\"") + name + R"(":{"fieldType":)" + type + R"(,"optional":)" +
         (optional ? "true" : "false") + "}";
}
const std::string kStr = R"({"type":"string"})";
const std::string kNum = R"({"type":"number"})";
const std::string kVec = R"({"type":"array","value":{"type":"number"}})";
std::string id(const char* t) { return std::string(R"({"type":"id","tableName":")") + t + "\"}"; }

// One table entry; `doc` is a validator JSON or empty for none.
std::string tbl(const char* name, const std::string& doc, const std::string& extra = "") {
  std::string s = std::string(R"({"tableName":")") + name + R"(","indexes":[])" + extra;
  if (!doc.empty()) s += R"(,"documentType":)" + doc;
  return s + "}";
}
DatabaseSchema schema(const std::vector<std::string>& tables, bool validation = true) {
  std::string s = R"({"tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tables[i];
  s += std::string(R"(],"schemaValidation":)") + (validation ? "true" : "false") + "}";
  return DatabaseSchema::json_deserialize(s);
}

class EnforcementTest : public ::testing::Test {
 protected:
  EnforcementTest() {
    value::TableMapping m;
    m.insert(tablet(1), value::TableNamespace::global(), num(1), T("users"));
    m.insert(tablet(2), value::TableNamespace::global(), num(2), T("other"));
    m.insert(tablet(3), value::TableNamespace::global(), num(3), T("plain"));
    mapping_.emplace(m.namespace_view(value::TableNamespace::global()));
  }
  static value::TabletId tablet(uint8_t n) {
    std::array<uint8_t, 16> b{};
    b[0] = n;
    return value::TabletId{b};
  }
  static value::TableNumber num(uint32_t n) { return value::TableNumber::try_from(n); }
  static document::ResolvedDocument doc(uint8_t table, const char* json) {
    std::array<uint8_t, 16> b{};
    b.fill(9);
    value::ResolvedDocumentId id{tablet(table),
                                 value::DeveloperDocumentId(num(table), value::InternalId(b))};
    value::QuorvaValue v = value::json_deserialize(json);
    return document::ResolvedDocument::make(id, document::CreationTime::try_from(1000.0),
                                            *v.as_object());
  }
  std::string check(const DatabaseSchema& s, const document::ResolvedDocument& d) {
    auto e = s.check_new_document(d, T("users"), *mapping_, virtual_);
    return e ? e->to_string() : "ok";
  }

  std::optional<value::NamespacedTableMapping> mapping_;
  virtual_system_mapping::VirtualSystemMapping virtual_;
};

TEST_F(EnforcementTest, NewAndExistingDocuments) {
  const DatabaseSchema s = schema({tbl("users", obj(field("name", kStr))), tbl("plain", ""),
                                   tbl("other", R"({"type":"any"})")});
  // `_id` and `_creationTime` are in the stored document but not seen by the check.
  EXPECT_EQ(check(s, doc(1, R"({"name":"a"})")), "ok");
  EXPECT_EQ(check(s, doc(1, R"({"name":5})")),
            "Failed to insert or update a document in table \"users\" because it does not match "
            "the schema: " +
                s.check_value(doc(1, R"({"name":5})"), *mapping_, virtual_)->display());
  EXPECT_EQ(check(s, doc(2, R"({"x":5})")), "ok");  // Any
  EXPECT_EQ(check(s, doc(3, R"({"x":5})")), "ok");  // no validator
  // Validation off: nothing is checked.
  EXPECT_EQ(check(schema({tbl("users", obj(field("name", kStr)))}, false), doc(1, R"({"n":1})")),
            "ok");

  auto existing = s.check_existing_document(doc(1, R"({})"), T("users"), *mapping_, virtual_);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->table_name(), T("users"));
  EXPECT_EQ(existing->to_string().substr(0, 15), "Document with I");
  EXPECT_NE(existing->to_string().find(doc(1, "{}").developer_id().encode()), std::string::npos);

  auto enforced = s.check_new_document(doc(1, R"({})"), T("users"), *mapping_, virtual_);
  ASSERT_TRUE(enforced);
  SchemaValidationError v = SchemaValidationError::from(*enforced);
  EXPECT_EQ(v.to_string().substr(0, 31), "New document in table \"users\" d");
  errors::ErrorMetadata md = std::move(*enforced).to_error_metadata();
  EXPECT_EQ(md.short_msg.str(), "SchemaEnforcementError");
}

TEST_F(EnforcementTest, UnknownTabletIsAnErrorNotAPass) {
  const DatabaseSchema s = schema({tbl("users", obj(field("name", kStr)))});
  // Tablet 7 is not in the mapping: letting the document through would skip its validator.
  try {
    s.check_new_document(doc(7, R"({"name":5})"), T("users"), *mapping_, virtual_);
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::find_metadata(e), nullptr) << e.chain();  // internal, not the user's fault
  }
}

TEST_F(EnforcementTest, DeleteTable) {
  const DatabaseSchema s =
      schema({tbl("a", obj(field("x", id("users")))),
              tbl("b", obj(field("y", R"({"type":"array","value":)" + id("users") + "}"))),
              tbl("plain", ""), tbl("any", R"({"type":"any"})")},
             /*validation=*/false);
  auto msg = [&](const char* t) {
    auto e = s.check_delete_table(T(t));
    return e ? e->to_string() : "ok";
  };
  EXPECT_EQ(msg("users"),
            "Failed to delete table \"users\" because `v.id(\"users\")` appears in the schema of "
            "table \"a\"");
  EXPECT_EQ(msg("a"), "Failed to delete table \"a\" because it appears in the schema");
  EXPECT_EQ(msg("any"), "Failed to delete table \"any\" because it appears in the schema");
  EXPECT_EQ(msg("plain"), "ok");
  EXPECT_EQ(msg("nothere"), "ok");
  EXPECT_FALSE(s.schema_for_table(T("plain")));
  EXPECT_TRUE(s.schema_for_table(T("a")));
}

TEST_F(EnforcementTest, IndexReferences) {
  auto result = [](const std::string& doc_type, const std::string& indexes, bool on = true) {
    try {
      schema({tbl("t", doc_type, indexes)}, on).check_index_references();
    } catch (const errors::Error& e) {
      const errors::ErrorMetadata* md = errors::find_metadata(e);
      return (md ? md->short_msg.str() : std::string("-")) + ": " + e.display();
    }
    return std::string("ok");
  };
  const std::string a_or_b =
      R"({"type":"union","value":[)" + obj(field("a", kVec)) + "," + obj(field("b", kStr)) + "]}";
  const std::string idx_b = R"(,"stagedDbIndexes":[{"indexDescriptor":"i","fields":["b"]}])";
  EXPECT_EQ(result(a_or_b, idx_b), "ok");  // one member declaring it is enough
  EXPECT_EQ(result(obj(field("a", kStr)),
                   R"(,"stagedDbIndexes":[{"indexDescriptor":"i","fields":["_creationTime"]}])"),
            "ok");
  EXPECT_EQ(
      result(obj(field("a", kStr)),
             R"(,"searchIndexes":[{"indexDescriptor":"a","searchField":"a","filterFields":["zz"]},)"
             R"({"indexDescriptor":"b","searchField":"yy","filterFields":[]}])"),
      // Every search field is checked before any filter field.
      "SchemaDefinitionError: In table \"t\" the index \"b\" is invalid because it "
      "references the field yy that does not exist.");
  EXPECT_EQ(result(obj(field("a", kStr)), idx_b, /*on=*/false), "ok");
  EXPECT_EQ(result("", idx_b), "ok");
  const std::string vec_a =
      R"(,"vectorIndexes":[{"indexDescriptor":"v","vectorField":"a","dimensions":3,"filterFields":["nope"]}])";
  const std::string a_vec_or_str =
      R"({"type":"union","value":[)" + obj(field("a", kVec)) + "," + obj(field("a", kStr)) + "]}";
  EXPECT_EQ(result(a_vec_or_str, vec_a), "ok");
  EXPECT_EQ(result(obj(field("a", kNum)), vec_a),
            "SchemaDefinitionError: In table \"t\" the vector index \"v\" is invalid because it "
            "references the field a that is neither an array of float64 or optional array of "
            "float64.");
}

TEST(SchemaFileErrors, Tags) {
  EXPECT_EQ(missing_schema_export_error().short_msg.str(), "MissingSchemaExportError");
  EXPECT_EQ(missing_schema_export_error().msg.str(),
            std::string("Schema file missing default export. ") + std::string(kSchemaDocsPointer));
  EXPECT_EQ(invalid_schema_export_error().msg.str(),
            std::string("Default export from schema file isn't a Quorva schema. ") +
                std::string(kSchemaDocsPointer));
}

}  // namespace schema_enforcement_test
}  // namespace
}  // namespace quorva::common::schemas
