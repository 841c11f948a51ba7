// Column names and table JSON schemas from reduced shapes: the object walk in each value format,
// and the fallback to the active schema for shapes that are not one object.
#include <gtest/gtest.h>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/schemas/database_schema.h"
#include "errors/error_chain.h"
#include "streaming_export/table_schemas.h"

namespace quorva::streaming_export {
namespace {
namespace table_schemas_test {

using common::shapes::ReducedField;
using common::shapes::ReducedShape;

const value::TableName kNotes = value::TableName::from_str("notes");

ReducedShape object_of(std::vector<std::pair<std::string, ReducedField>> fields) {
  ReducedShape::Fields f;
  for (auto& [name, field] : fields) f.emplace(value::FieldName::from_str(name), std::move(field));
  return ReducedShape::object(std::move(f));
}

std::string schema_text(const ReducedShape& shape, const common::schemas::DatabaseSchema* schema,
                        value::ValueFormat format = value::ValueFormat::CleanJson) {
  const value::TableMapping mapping;
  return json::to_string(shape_to_json_schema(shape, schema,
                                              mapping.namespace_view(value::TableNamespace::global()),
                                              {}, kNotes, format));
}

common::schemas::DatabaseSchema schema_with(std::string_view document_type) {
  return common::schemas::DatabaseSchema::json_deserialize(
      std::string(R"({"tables":[{"tableName":"notes","indexes":[])") +
      (document_type.empty() ? "" : std::string(R"(,"documentType":)") + std::string(document_type)) +
      R"(}],"schemaValidation":false})");
}

TEST(TableSchemas, ColumnsOfObjectAndOtherShapes) {
  const ReducedShape obj = object_of({{"b", {false, ReducedShape::string()}},
                                      {"Zed", {true, ReducedShape::int64()}},
                                      {"_id", {false, ReducedShape::string()}},
                                      {"_creationTime", {false, ReducedShape::float64({})}}});
  EXPECT_EQ(get_columns_for_table(obj),
            (std::vector<std::string>{"Zed", "_creationTime", "_id", "b"}));
  for (const ReducedShape& other :
       {ReducedShape::never(), ReducedShape::unknown(),
        ReducedShape::union_of({obj, ReducedShape::string()})}) {
    EXPECT_EQ(get_columns_for_table(other), (std::vector<std::string>{"_creationTime", "_id"}));
  }
}

TEST(TableSchemas, ObjectShapeInEachFormat) {
  const ReducedShape shape = object_of({{"a", {false, ReducedShape::string()}},
                                        {"b", {true, ReducedShape::int64()}},
                                        {"f", {false, ReducedShape::float64({true})}},
                                        {"raw", {false, ReducedShape::bytes()}}});
  struct Case {
    value::ValueFormat format;
    std::string b, raw;
  };
  const std::vector<Case> cases = {
      {value::ValueFormat::CleanJson, R"({"$description":"int64 represented as base10 string","type":"string"})",
       R"("raw":{"$description":"base64 bytes","type":"string"})"},
      {value::ValueFormat::ExportJson, R"({"$description":"int64","type":"number"})", ""},
  };
  for (const Case& c : cases) {
    const std::string text = schema_text(shape, nullptr, c.format);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(R"("b":)" + c.b), std::string::npos);
    if (!c.raw.empty()) {
      EXPECT_NE(text.find(c.raw), std::string::npos);
    }
    // The optional field is not required; the meta-schema comes last.
    EXPECT_NE(text.find(R"("required":["a","f","raw"])"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 52), R"("$schema":"http://json-schema.org/draft-07/schema#"})");
  }
  EXPECT_NE(schema_text(shape, nullptr, value::ValueFormat::EncodedJson).find("$integer"),
            std::string::npos);
}

TEST(TableSchemas, EmptyTableAndDeltaFields) {
  json::Value schema = json::parse(schema_text(ReducedShape::never(), nullptr));
  add_delta_fields(schema);
  EXPECT_EQ(json::to_string(schema),
            R"j({"type":"object","properties":{"_creationTime":{"type":"number"},)j"
            R"j("_id":{"$description":"Id(notes)","type":"string"},"_table":{"type":"string"},)j"
            R"j("_component":{"type":"string"},"_ts":{"type":"integer"},"_deleted":{"type":"boolean"}},)j"
            R"j("additionalProperties":false,"required":["_creationTime","_id"],)j"
            R"j("$schema":"http://json-schema.org/draft-07/schema#"})j");
  // A schema without a "properties" object is left alone.
  json::Value any = json::parse("{}");
  add_delta_fields(any);
  EXPECT_EQ(json::to_string(any), "{}");
}

TEST(TableSchemas, ShapesThatAreNotOneObjectFallBackToTheActiveSchema) {
  const std::string object_type =
      R"({"type":"object","value":{"n":{"fieldType":{"type":"number"},"optional":false}}})";
  const std::string two_objects = R"({"type":"union","value":[)" + object_type + "," +
                                  R"({"type":"object","value":{}}]})";
  const std::string nested_union =
      R"({"type":"object","value":{"u":{"fieldType":)" + two_objects + R"(,"optional":false}}})";
  const auto any = schema_with(R"({"type":"any"})");
  const auto one = schema_with(object_type);
  const auto two = schema_with(two_objects);
  const auto nested = schema_with(nested_union);
  const auto undefined = schema_with("");
  struct Case {
    const common::schemas::DatabaseSchema* schema;
    std::string code, message;
  };
  const std::vector<Case> refused = {
      {nullptr, "NoSchemaForExport", "There is no active schema, which is needed for streaming export."},
      {&undefined, "NoTableDefinitionForExport",
       "The table \"notes\" does not have a schema, which is needed for streaming export."},
      {&two, "UnsupportedSchemaForExport",
       "Schema for table \"notes\" contains a union of object types, which is unsupported for "
       "streaming export"},
      {&nested, "UnsupportedSchemaForExport",
       "Schema contains a union of objects, which is not supported for export"},
  };
  for (const ReducedShape& shape : {ReducedShape::unknown(),
                                    ReducedShape::union_of({ReducedShape::string(), ReducedShape::null()})}) {
    for (const Case& c : refused) {
      SCOPED_TRACE(c.message);
      try {
        schema_text(shape, c.schema);
        ADD_FAILURE() << "no error";
      } catch (const errors::Error& e) {
        EXPECT_EQ(errors::short_msg(e), c.code);
        EXPECT_EQ(errors::msg(e), c.message);
      }
    }
    EXPECT_EQ(schema_text(shape, &any), schema_text(ReducedShape::never(), nullptr));
    const std::string from_definition = schema_text(shape, &one);
    EXPECT_NE(from_definition.find(R"("n":{"$description":"float64")"), std::string::npos) << from_definition;
    EXPECT_NE(from_definition.find(R"("required":["_creationTime","_id","n"])"), std::string::npos)
        << from_definition;
  }
  // An object shape never consults the schema.
  EXPECT_NO_THROW(schema_text(object_of({}), nullptr));
}

TEST(TableSchemas, ShapesAreTakenAtTheSnapshotOnly) {
  const value::TableMapping mapping;
  const auto ns = mapping.namespace_view(value::TableNamespace::global());
  try {
    reduced_table_shape(nullptr, sync_types::Timestamp::from_i64(5), mapping, ns, kNotes);
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "TableSummariesUnavailable");
  }
  const auto shapes = std::make_shared<const database::table_summary::TableShapes>(
      sync_types::Timestamp::from_i64(4),
      persistent::PersistentMap<value::TabletId, shape_inference::CountedShape>());
  try {
    reduced_table_shape(shapes, sync_types::Timestamp::from_i64(5), mapping, ns, kNotes);
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "Table shapes ts 4 does not match the snapshot ts 5");
  }
  EXPECT_EQ(reduced_table_shape(shapes, sync_types::Timestamp::from_i64(4), mapping, ns, kNotes),
            ReducedShape::never());
}

}  // namespace table_schemas_test
}  // namespace
}  // namespace quorva::streaming_export
