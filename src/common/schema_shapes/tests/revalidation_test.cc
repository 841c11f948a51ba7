// Which tables a new schema must walk: the outcomes from the schemas alone, from table shapes
// built from real documents, their order, logs and forms, and provider failures.
#include "common/schema_shapes/revalidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/error/error.h"
#include "base/error/testing.h"
#include "base/log/log.h"
#include "common/schemas/schema_errors.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "shape_inference/pretty.h"
#include "value/id_v6.h"
#include "value/value_json.h"

namespace quorva::common::schema_shapes {
namespace {
namespace revalidation_test {

using schemas::DatabaseSchema;
using shape_inference::CountedShape;
using value::TableName;
using O = TableValidationOutcome;
using Outcomes = std::vector<std::pair<TableName, O>>;

TableName T(std::string_view s) { return TableName::from_str(s); }

// Validator JSON pieces.
const std::string kStr = R"({"type":"string"})";
const std::string kNum = R"({"type":"number"})";
std::string field(const std::string& name, const std::string& type, bool optional = false) {
  return "\"" + name + R"(":{"fieldType":)" + type + R"(,"optional":)" +
         (optional ? "true" : "false") + "}";
}
std::string object(const std::vector<std::string>& fields) {
  std::string s = R"({"type":"object","value":{)";
  for (size_t i = 0; i < fields.size(); ++i) s += (i ? "," : "") + fields[i];
  return s + "}}";
}
std::string union_of(const std::vector<std::string>& members) {
  std::string s = R"({"type":"union","value":[)";
  for (size_t i = 0; i < members.size(); ++i) s += (i ? "," : "") + members[i];
  return s + "]}";
}
// One table entry; `doc` is a validator JSON or empty for none.
std::string table(const char* name, const std::string& doc = "") {
  std::string s = std::string(R"({"tableName":")") + name + R"(","indexes":[])";
  if (!doc.empty()) s += R"(,"documentType":)" + doc;
  return s + "}";
}
DatabaseSchema schema(const std::vector<std::string>& tables, bool validation = true) {
  std::string s = R"({"tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tables[i];
  s += std::string(R"(],"schemaValidation":)") + (validation ? "true" : "false") + "}";
  return DatabaseSchema::json_deserialize(s);
}

std::string id_text(uint32_t table_number, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table_number),
                                    value::InternalId(bytes))
      .encode();
}

// The shape of a table holding these documents (JSON texts without system fields); each
// document gets its `_id` in table `table_number` and a `_creationTime`, as stored ones have.
CountedShape shape_of_docs(uint32_t table_number, const std::vector<std::string>& docs) {
  CountedShape shape;
  uint8_t fill = 1;
  for (const std::string& d : docs) {
    std::string text =
        R"({"_id":")" + id_text(table_number, fill++) + R"(","_creationTime":1700000000000.5)";
    text += d == "{}" ? "}" : "," + d.substr(1);
    shape =
        shape_inference::insert(shape, *value::from_clean_lossless(json::parse(text)).as_object());
  }
  return shape;
}

class RevalidationTest : public ::testing::Test {
 protected:
  RevalidationTest() {
    auto ns = value::TableNamespace::global();
    uint8_t n = 1;
    for (const char* name : {"messages", "users", "notes"}) {
      value::TabletId t;
      t.bytes.fill(n);
      tables_.insert(t, ns, value::TableNumber::try_from(n), T(name));
      ++n;
    }
  }

  // The provider the schema worker passes: no shapes at all while they are unknown; an empty
  // table's shape for a table not in the mapping; the recorded shape otherwise.
  TableShapeProvider provider(bool shapes_known = true) {
    return [this, shapes_known](const TableName& name) -> std::optional<CountedShape> {
      asked_.push_back(name.to_string());
      if (!shapes_known) return std::nullopt;
      if (!mapping().name_exists(name)) return CountedShape();
      auto it = shapes_.find(name.to_string());
      if (it == shapes_.end()) throw std::runtime_error("test shape missing");
      return it->second;
    };
  }
  Outcomes outcomes(const DatabaseSchema& next, const DatabaseSchema* active,
                    bool shapes_known = true) {
    return table_validation_outcomes(next, active, mapping(), virtual_tables_,
                                     provider(shapes_known));
  }
  value::NamespacedTableMapping mapping() const {
    return tables_.namespace_view(value::TableNamespace::global());
  }

  value::TableMapping tables_;
  virtual_system_mapping::VirtualSystemMapping virtual_tables_;
  std::map<std::string, CountedShape> shapes_;
  std::vector<std::string> asked_;
};

TEST(TableValidationOutcomeForms, JsonAndDisplay) {
  const std::tuple<O, const char*, const char*> cases[] = {
      {O::NotValidated, R"("notValidated")", "NotValidated"},
      {O::SupersetOfEnforced, R"("supersetOfEnforced")", "SupersetOfEnforced"},
      {O::SupersetOfShape, R"("supersetOfShape")", "SupersetOfShape"},
      {O::MustWalk, R"("mustWalk")", "MustWalk"},
  };
  for (const auto& [o, json_text, display] : cases) {
    std::string out = "[";
    write_json(out, o);
    EXPECT_EQ(out, std::string("[") + json_text);
    EXPECT_EQ(json::to_string(to_json(o)), json_text);
    EXPECT_EQ(fmt::format("{}", o), display);
    std::ostringstream os;
    os << o;
    EXPECT_EQ(os.str(), display);
  }
}

TEST_F(RevalidationTest, ValidationOffSkipsEveryTable) {
  const DatabaseSchema next = schema({table("users", object({field("name", kStr)})),
                                      table("messages"), table("zeta", object({field("x", kNum)}))},
                                     /*validation=*/false);
  log::CapturedLogs logs;
  EXPECT_EQ(outcomes(next, nullptr), (Outcomes{{T("messages"), O::NotValidated},
                                               {T("users"), O::NotValidated},
                                               {T("zeta"), O::NotValidated}}));
  EXPECT_TRUE(logs.contains(log::Level::info, "Schema validation is disabled, no tables to check"));
  EXPECT_TRUE(asked_.empty());

  // No tables: an empty list either way.
  EXPECT_TRUE(outcomes(schema({}, false), nullptr).empty());
  EXPECT_TRUE(outcomes(schema({}, true), nullptr).empty());
}

TEST_F(RevalidationTest, FirstSchemaDecidedByShapes) {
  shapes_["users"] = shape_of_docs(2, {R"({"name":"ada"})", R"({"name":"grace hopper"})"});
  shapes_["messages"] = shape_of_docs(1, {R"({"body":"hi","author":"x"})", R"({"author":"y"})"});
  shapes_["notes"] = shape_of_docs(3, {R"({"text":"a"})"});
  const DatabaseSchema next = schema({
      table("users", object({field("name", kStr)})),
      table("messages", object({field("author", kStr), field("body", kStr)})),
      table("notes"),                                  // no validator
      table("fresh", object({field("title", kStr)})),  // not in the table mapping
  });
  log::CapturedLogs logs;
  EXPECT_EQ(outcomes(next, nullptr), (Outcomes{{T("fresh"), O::SupersetOfShape},
                                               {T("messages"), O::MustWalk},
                                               {T("notes"), O::SupersetOfEnforced},
                                               {T("users"), O::SupersetOfShape}}));
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "Skipping validation for table users because its shape matches the "
                            "schema"));
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "Skipping validation for table notes because its schema is a subset "
                            "of the enforced schema"));
  EXPECT_FALSE(logs.contains("Skipping validation for table messages"));

  // Without shapes, every table not settled by the schemas is walked.
  EXPECT_EQ(outcomes(next, nullptr, /*shapes_known=*/false),
            (Outcomes{{T("fresh"), O::MustWalk},
                      {T("messages"), O::MustWalk},
                      {T("notes"), O::SupersetOfEnforced},
                      {T("users"), O::MustWalk}}));
}

TEST_F(RevalidationTest, ChangesAgainstTheEnforcedSchema) {
  const std::string base = object({field("name", kStr), field("age", kNum, true)});
  const DatabaseSchema active = schema({table("users", base)});
  // Documents that satisfy the old validator but not every stricter one.
  shapes_["users"] = shape_of_docs(2, {R"({"name":"a"})", R"({"name":"b","age":3.5})"});
  const std::pair<std::string, O> cases[] = {
      // Unchanged or loosened: proved from the schemas alone.
      {base, O::SupersetOfEnforced},
      {object({field("name", kStr), field("age", kNum, true), field("nick", kStr, true)}),
       O::SupersetOfEnforced},
      {object({field("name", kStr, true), field("age", kNum, true)}), O::SupersetOfEnforced},
      {object({field("name", union_of({kStr, kNum})), field("age", kNum, true)}),
       O::SupersetOfEnforced},
      {union_of({base, object({field("other", kNum)})}), O::SupersetOfEnforced},
      {R"({"type":"any"})", O::SupersetOfEnforced},
      // Stricter: the shape decides.
      {object({field("name", kStr), field("age", kNum, true), field("email", kStr)}),
       O::MustWalk},                                                     // new required field
      {object({field("name", kStr), field("age", kNum)}), O::MustWalk},  // optional -> required
      {object({field("name", kStr)}), O::MustWalk},                      // removed field in use
      {object({field("name", R"({"type":"literal","value":"a"})"), field("age", kNum, true)}),
       O::MustWalk},  // narrowed type
  };
  for (const auto& [doc, expected] : cases) {
    EXPECT_EQ(outcomes(schema({table("users", doc)}), &active), (Outcomes{{T("users"), expected}}))
        << doc;
  }

  // Stricter, but every stored document has the field: the shape proves it.
  shapes_["users"] = shape_of_docs(2, {R"({"name":"a","age":1.5})", R"({"name":"b","age":3.5})"});
  EXPECT_EQ(outcomes(schema({table("users", object({field("name", kStr), field("age", kNum)}))}),
                     &active),
            (Outcomes{{T("users"), O::SupersetOfShape}}));
}

TEST_F(RevalidationTest, LooseningDoesNotLookAtTheShape) {
  const DatabaseSchema active = schema({table("users", object({field("name", kStr)}))});
  // A shape that the new validator would not admit: only the schemas may decide.
  shapes_["users"] = shape_of_docs(2, {R"({"name":1.5})"});
  EXPECT_EQ(
      outcomes(schema({table("users", object({field("name", kStr), field("nick", kStr, true)}))}),
               &active),
      (Outcomes{{T("users"), O::SupersetOfEnforced}}));
}

TEST_F(RevalidationTest, ActiveSchemaWithoutValidationEnforcesNothing) {
  const std::string doc = object({field("name", kStr)});
  const DatabaseSchema active_off = schema({table("users", doc)}, /*validation=*/false);
  const DatabaseSchema active_on = schema({table("users", doc)});
  const DatabaseSchema next = schema({table("users", doc)});

  shapes_["users"] = shape_of_docs(2, {R"({"name":"a"})"});
  EXPECT_EQ(outcomes(next, &active_on), (Outcomes{{T("users"), O::SupersetOfEnforced}}));
  EXPECT_EQ(outcomes(next, &active_off), (Outcomes{{T("users"), O::SupersetOfShape}}));
  // Documents written while nothing was enforced.
  shapes_["users"] = shape_of_docs(2, {R"({"name":"a"})", R"({"name":null})"});
  EXPECT_EQ(outcomes(next, &active_off), (Outcomes{{T("users"), O::MustWalk}}));
  // A table the active schema lacks is not enforced either; tables only it has get no entry.
  const DatabaseSchema active_other = schema({table("notes", doc), table("users", doc)});
  EXPECT_EQ(outcomes(schema({table("users", doc)}), &active_other),
            (Outcomes{{T("users"), O::SupersetOfEnforced}}));
}

TEST_F(RevalidationTest, ShapesOfIdsUnionsAndFloats) {
  const std::string author = object({field("author", R"({"type":"id","tableName":"users"})")});
  // Ids of "users" stored in "messages": admitted by v.id("users"), not by v.id("notes").
  shapes_["messages"] = shape_of_docs(1, {R"({"author":")" + id_text(2, 0x41) + "\"}",
                                          R"({"author":")" + id_text(2, 0x42) + "\"}"});
  EXPECT_EQ(outcomes(schema({table("messages", author)}), nullptr),
            (Outcomes{{T("messages"), O::SupersetOfShape}}));
  EXPECT_EQ(
      outcomes(schema({table("messages",
                             object({field("author", R"({"type":"id","tableName":"notes"})")}))}),
               nullptr),
      (Outcomes{{T("messages"), O::MustWalk}}));

  // Documents of two kinds against a union validator of both; one kind alone is not enough.
  shapes_["notes"] =
      shape_of_docs(3, {R"({"kind":"text","text":"a"})", R"({"kind":"todo","done":true})"});
  const std::string text_kind =
      object({field("kind", R"({"type":"literal","value":"text"})"), field("text", kStr)});
  const std::string todo_kind = object({field("kind", R"({"type":"literal","value":"todo"})"),
                                        field("done", R"({"type":"boolean"})")});
  EXPECT_EQ(outcomes(schema({table("notes", union_of({text_kind, todo_kind}))}), nullptr),
            (Outcomes{{T("notes"), O::SupersetOfShape}}))
      << shape_inference::to_text(shapes_["notes"]);
  EXPECT_EQ(outcomes(schema({table("notes", text_kind)}), nullptr),
            (Outcomes{{T("notes"), O::MustWalk}}));

  // Special floats (-0.0, NaN) are float64 values too.
  value::FieldMap f;
  f.emplace(value::FieldName::from_str("score"), value::QuorvaValue::float64(-0.0));
  CountedShape scores = shape_inference::insert(CountedShape(), value::QuorvaObject::try_from(f));
  f[value::FieldName::from_str("score")] = value::QuorvaValue::float64(std::nan(""));
  scores = shape_inference::insert(scores, value::QuorvaObject::try_from(f));
  shapes_["users"] = scores;
  EXPECT_EQ(outcomes(schema({table("users", object({field("score", kNum)}))}), nullptr),
            (Outcomes{{T("users"), O::SupersetOfShape}}));
  EXPECT_EQ(
      outcomes(schema({table("users", object({field("score", R"({"type":"bigint"})")}))}), nullptr),
      (Outcomes{{T("users"), O::MustWalk}}));
}

TEST_F(RevalidationTest, ProviderErrorFailsEverything) {
  shapes_["messages"] = shape_of_docs(1, {R"({"a":"x"})"});
  // "users" is in the mapping but has no shape: the provider fails after "messages" was decided.
  const DatabaseSchema next = schema(
      {table("messages", object({field("a", kStr)})), table("users", object({field("a", kStr)}))});
  bool threw = false;
  try {
    (void)outcomes(next, nullptr);
  } catch (const std::runtime_error& e) {
    threw = std::string(e.what()) == "test shape missing";
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(asked_, (std::vector<std::string>{"messages", "users"}));

  // A provider's own error passes through unchanged.
  auto failing = [](const TableName& name) -> std::optional<CountedShape> {
    throw errors::Error(fmt::format("table {} has no shape", name.as_str()));
  };
  EXPECT_EQ(errors::testing::error_text([&] {
              (void)table_validation_outcomes(next, nullptr, mapping(), virtual_tables_, failing);
            }),
            "table messages has no shape");
}

TEST(SchemaValidationErrorText, ReferencedTableNamedTwice) {
  schemas::SchemaValidationError e{
      schemas::SchemaValidationError::ReferencedTableCannotBeDeleted{T("users"), T("messages")}};
  EXPECT_EQ(e.to_string(),
            "Failed to delete table \"users\" because `v.id(\"users\")` appears in the schema of "
            "table \"messages\"");
}

}  // namespace revalidation_test
}  // namespace
}  // namespace quorva::common::schema_shapes
