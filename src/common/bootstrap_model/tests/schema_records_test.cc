// The schemas table's rows: the state record, the row record and schema ids.
#include <gtest/gtest.h>

#include <array>

#include "common/bootstrap_model/schema_metadata.h"
#include "common/bootstrap_model/schema_state.h"
#include "common/bootstrap_model/tests/test_util.h"
#include "errors/error_chain.h"
#include "value/value_json.h"

namespace quorva::common::bootstrap_model {
namespace {
namespace schema_records_test {

using namespace testing;  // NOLINT

std::string read_state(const QuorvaValue& v) {
  try {
    return SchemaState::from_value(v).debug_string();
  } catch (const errors::Error& e) {
    return "error: " + e.display();
  }
}

TEST(SchemaState, WritesTheStoredForm) {
  EXPECT_EQ(value::json_serialize(SchemaState::pending().to_value()), R"({"state":"pending"})");
  EXPECT_EQ(value::json_serialize(SchemaState::failed("x", std::nullopt).to_value()),
            R"({"error":"x","state":"failed","table_name":null})");
  for (const SchemaState& s :
       {SchemaState::pending(), SchemaState::validated(), SchemaState::active(),
        SchemaState::overwritten(), SchemaState::failed("e", std::nullopt),
        SchemaState::failed("e", "t")}) {
    EXPECT_EQ(SchemaState::from_value(s.to_value()), s) << s.debug_string();
  }
  EXPECT_EQ(SchemaState::failed("e", std::nullopt).api_json(),
            R"({"state":"failed","error":"e","tableName":null})");
  EXPECT_EQ(SchemaState::active().api_json(), R"({"state":"active"})");
}

TEST(SchemaState, Reading) {
  const std::string kUnknown =
      "unknown variant `Pending`, expected one of `pending`, `validated`, `active`, `failed`, "
      "`overwritten`";
  struct Case {
    QuorvaValue in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {O({{"state", S("pending")}, {"error", S("x")}}), "Pending"},
      {O({{"state", S("Pending")}}), "error: " + kUnknown},
      {O({}), "error: missing field `state`"},
      {A({}), "error: missing field `state`"},
      {S("pending"),
       "error: invalid type: string \"pending\", expected internally tagged enum "
       "SerializedSchemaState"},
      {O({{"state", S("failed")}, {"error", S("e")}}), "Failed { error: \"e\", table_name: None }"},
      {O({{"state", S("failed")}, {"error", S("e")}, {"table_name", N()}}),
       "Failed { error: \"e\", table_name: None }"},
      {O({{"state", S("failed")}, {"error", S("e")}, {"tableName", S("t")}}),
       "Failed { error: \"e\", table_name: None }"},
      {O({{"state", S("failed")}, {"error", S("e")}, {"table_name", S("t")}}),
       "Failed { error: \"e\", table_name: Some(\"t\") }"},
      {O({{"state", S("failed")}, {"table_name", S("t")}}), "error: missing field `error`"},
      {A({S("active")}), "Active"},
      {A({S("active"), I(1)}), "error: invalid length 1, expected 0 elements in sequence"},
      {A({S("failed"), S("e"), N()}), "Failed { error: \"e\", table_name: None }"},
      {A({S("failed"), S("e")}),
       "error: invalid length 1, expected struct variant SerializedSchemaState::Failed with 2 "
       "elements"},
      {A({S("failed"), S("e"), N(), N()}),
       "error: invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_state(c.in), c.want) << value::json_serialize(c.in);
  }
  EXPECT_EQ(read_state(O({{"state", I(1)}})),
            "error: Invalid type: received Int64, expected String");
  EXPECT_EQ(read_state(O({{"state", S("failed")}, {"error", I(1)}})),
            "error: invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_state(O({{"state", S("failed")}, {"error", S("e")}, {"table_name", I(1)}})),
            "error: invalid type: integer `1`, expected a string");
}

TEST(SchemaState, Order) {
  const std::vector<SchemaState> ordered = {
      SchemaState::pending(),        SchemaState::validated(),
      SchemaState::active(),         SchemaState::failed("a", std::nullopt),
      SchemaState::failed("a", "t"), SchemaState::failed("b", std::nullopt),
      SchemaState::overwritten()};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
  }
}

SchemaMetadata read_row(const value::QuorvaObject& o) {
  auto [msg, row] = read_both<SchemaMetadata>(
      o, [](const QuorvaValue& v) { return SchemaMetadata::from_value(v); },
      [](const packed_value::PackedValue& p) { return SchemaMetadata::from_packed(p); });
  if (!row) throw errors::Error(msg);
  return *row;
}

std::string row_error(const value::QuorvaObject& o) {
  try {
    read_row(o);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "ok";
}

std::string row_error_value(const QuorvaValue& v) {
  try {
    SchemaMetadata::from_value(v);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "ok";
}

TEST(SchemaMetadata, Rows) {
  schemas::DatabaseSchema schema = schemas::DatabaseSchema::json_deserialize(
      R"({"tables":[{"tableName":"m","indexes":[{"indexDescriptor":"by_n","fields":["n"]}]}]})");
  SchemaMetadata row = SchemaMetadata::make(SchemaState::failed("e", "t"), schema);
  value::QuorvaObject stored = row.to_object();
  EXPECT_EQ(value::json_serialize(stored),
            R"({"schema":)" + json::to_string(json::Value(schema.json_serialize())) +
                R"(,"state":{"error":"e","state":"failed","table_name":"t"}})");
  EXPECT_EQ(read_row(stored), row);
  EXPECT_EQ(read_row(stored).database_schema(), schema);

  // The text is not parsed when the row is read, only when the schema is asked for.
  SchemaMetadata junk = read_row(
      Obj({{"schema", S("not json")}, {"state", O({{"state", S("pending")}})}, {"x", I(1)}}));
  EXPECT_EQ(junk.state, SchemaState::pending());
  EXPECT_EQ(junk.schema, "not json");
  EXPECT_THROW(junk.database_schema(), errors::Error);

  EXPECT_EQ(row_error(Obj({})), "missing field `state`");
  EXPECT_EQ(row_error(Obj({{"state", O({{"state", S("active")}})}})), "missing field `schema`");
  EXPECT_EQ(row_error(Obj({{"schema", I(5)}, {"state", O({{"state", S("active")}})}})),
            "Invalid type: received Int64, expected String");
  EXPECT_EQ(row_error_value(S("x")), "Invalid type: received String, expected Object");
  EXPECT_NE(row_error_value(A({})).find("Object"), std::string::npos);
}

class SchemaIdTest : public ::testing::Test {
 protected:
  SchemaIdTest() {
    mapping_.insert(tablet(1), component_, num(1), value::TableName::from_str("_schemas"));
    mapping_.insert(tablet(2), component_, num(2), value::TableName::from_str("users"));
    std::array<uint8_t, 16> c{};
    c.fill(3);
    other_ = value::TableNamespace::by_component(common::components::ComponentId::child(8, c));
    mapping_.insert(tablet(3), *other_, num(1), value::TableName::from_str("_schemas"));
  }
  static value::TabletId tablet(uint8_t n) {
    std::array<uint8_t, 16> b{};
    b[0] = n;
    return value::TabletId{b};
  }
  static value::TableNumber num(uint32_t n) { return value::TableNumber::try_from(n); }
  static value::InternalId internal() {
    std::array<uint8_t, 16> b{};
    b.fill(5);
    return value::InternalId(b);
  }
  std::string parse(const std::string& text) {
    try {
      return parse_schema_id(text, mapping_, component_).display();
    } catch (const errors::Error& e) {
      const errors::ErrorMetadata* md = errors::find_metadata(e);
      return (md ? md->short_msg.str() + ": " : std::string()) + e.display();
    }
  }
  value::TableNamespace component_ = value::TableNamespace::global();
  std::optional<value::TableNamespace> other_;
  value::TableMapping mapping_;
};

TEST_F(SchemaIdTest, Forms) {
  std::string public_id = value::DeveloperDocumentId(num(1), internal()).encode();
  EXPECT_EQ(parse(public_id), public_id);
  std::string internal_text = value::InternalDocumentId(tablet(1), internal()).to_string();
  EXPECT_EQ(parse(internal_text), public_id);
  // Another table of the namespace is not a schema row.
  std::string user_id = value::DeveloperDocumentId(num(2), internal()).encode();
  EXPECT_EQ(parse(user_id), "InvalidSchemaId: Invalid schema id: " + user_id);
  std::string user_internal = value::InternalDocumentId(tablet(2), internal()).to_string();
  EXPECT_EQ(parse(user_internal), "InvalidSchemaId: Invalid schema id: " + user_internal);
  // The `_schemas` table of another namespace is not this namespace's.
  std::string other_internal = value::InternalDocumentId(tablet(3), internal()).to_string();
  EXPECT_EQ(parse(other_internal), "InvalidSchemaId: Invalid schema id: " + other_internal);
  EXPECT_EQ(parse_schema_id(public_id, mapping_, *other_).tablet_id, tablet(3));
  EXPECT_EQ(parse(value::DeveloperDocumentId(num(9), internal()).encode()),
            "cannot find table with id 9");
  // An internal-form id of an unknown tablet: the mapping's error, the public form not tried.
  EXPECT_NE(
      parse(value::InternalDocumentId(tablet(7), internal()).to_string()).find("cannot find table"),
      std::string::npos);
  EXPECT_THROW(parse_schema_id("", mapping_, component_), errors::Error);
  EXPECT_EQ(invalid_schema_id("").msg.str(), "Invalid schema id: ");
  EXPECT_EQ(invalid_schema_id("").short_msg.str(), "InvalidSchemaId");
}

}  // namespace schema_records_test
}  // namespace
}  // namespace quorva::common::bootstrap_model
