#include "common/bootstrap_model/table_metadata.h"

#include <gtest/gtest.h>

#include "common/bootstrap_model/tests/test_util.h"
#include "common/component_refs/component_id_text.h"
#include "common/document/packed_document.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "value/id_v6.h"

namespace quorva::common::bootstrap_model {
namespace {
namespace table_metadata_test {

using namespace testing;  // NOLINT

value::DeveloperDocumentId component_doc_id() {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(0x42);
  return value::DeveloperDocumentId(value::TableNumber::try_from(31), value::InternalId(bytes));
}

TableMetadata table(std::string_view name, uint32_t number, TableState state,
                    value::TableNamespace ns = value::TableNamespace::global()) {
  return TableMetadata{value::TableName::from_str(name), value::TableNumber::try_from(number),
                       state, ns};
}

std::pair<std::string, std::optional<TableMetadata>> read(const value::QuorvaObject& o) {
  return read_both<TableMetadata>(o, TableMetadata::from_value, TableMetadata::from_packed);
}

TEST(TableMetadata, RoundTripsEveryStateAndNamespace) {
  value::TableNamespace component = value::TableNamespace::by_component(
      components::component_id_from_developer_id(component_doc_id()));
  for (const TableMetadata& t :
       {table("messages", 1, TableState::Active), table("_hidden", 4294967295u, TableState::Hidden),
        table("users", 77, TableState::Deleting, component)}) {
    value::QuorvaObject o = t.to_object();
    auto [err, back] = read(o);
    ASSERT_EQ(err, "") << t.debug_string();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(TableMetadata::try_from_object(o), t);
  }
  // The global namespace writes exactly three fields; a component's namespace its tagged form.
  value::QuorvaObject global = table("messages", 5, TableState::Hidden).to_object();
  EXPECT_EQ(global, Obj({{"name", S("messages")}, {"number", I(5)}, {"state", S("hidden")}}));
  EXPECT_EQ(*table("users", 77, TableState::Deleting, component).to_object().get("namespace"),
            O({{"kind", S("byComponent")}, {"id", S(component_doc_id().encode())}}));
  EXPECT_EQ(table("users", 77, TableState::Deleting, component).debug_string(),
            "TableMetadata { name: \"users\", number: TableNumber(77), state: Deleting, "
            "namespace: ByComponent(Child(" +
                component_doc_id().encode() + ")) }");
}

TEST(TableMetadata, ReadingAndConversionErrors) {
  const std::string id = component_doc_id().encode();
  struct Case {
    const char* what;
    value::QuorvaObject object;
    std::string error;  // "" when the record reads
  };
  auto rec = [](QuorvaValue number,
                std::vector<std::pair<std::string_view, QuorvaValue>> extra = {}) {
    std::vector<std::pair<std::string_view, QuorvaValue>> f = {
        {"name", S("t")}, {"number", std::move(number)}, {"state", S("active")}};
    for (auto& e : extra) f.push_back(std::move(e));
    return Obj(std::move(f));
  };
  const std::vector<Case> cases = {
      {"largest number", rec(I(4294967295)), ""},
      {"number above 32 bits", rec(I(4294967296)),
       "out of range integral type conversion attempted"},
      {"negative number", rec(I(-1)), "out of range integral type conversion attempted"},
      {"zero number", rec(I(0)), "Condition failed: `value > 0` (0 vs 0)"},
      {"float number", rec(F(7.0)), "Invalid type: received Float64, expected Int64"},
      {"state in another case", Obj({{"name", S("t")}, {"number", I(1)}, {"state", S("Active")}}),
       "invalid table state Active"},
      {"system and unknown fields skipped",
       rec(I(3), {{"_id", I(1)}, {"_creationTime", S("x")}, {"other", A({})}}), ""},
      {"namespace null is global", rec(I(3), {{"namespace", N()}}), ""},
      {"only the first missing field", Obj({{"number", I(1)}}), "missing field `name`"},
      {"kinds before missing fields", Obj({{"number", S("5")}, {"state", S("active")}}),
       "Invalid type: received String, expected Int64"},
      {"name rule before state",
       Obj({{"name", S("1abc")}, {"number", I(1)}, {"state", S("ACTIVE")}}),
       "Invalid first character '1' in 1abc: Identifiers must start with an alphabetic character "
       "or underscore"},
      {"unknown namespace variant", rec(I(3), {{"namespace", O({{"kind", S("global")}})}}),
       "unknown variant `global`, expected `byComponent`"},
      {"namespace tag not a string", rec(I(3), {{"namespace", O({{"kind", I(1)}})}}),
       "Invalid type: received Int64, expected String"},
      {"namespace without kind", rec(I(3), {{"namespace", O({{"id", S(id)}})}}),
       "missing field `kind`"},
      {"namespace without id", rec(I(3), {{"namespace", O({{"kind", S("byComponent")}})}}),
       "missing field `id`"},
      {"namespace id not a string",
       rec(I(3), {{"namespace", O({{"kind", S("byComponent")}, {"id", I(5)}})}}),
       "invalid type: integer `5`, expected a string"},
      {"namespace a string", rec(I(3), {{"namespace", S("byComponent")}}),
       "invalid type: string \"byComponent\", expected internally tagged enum "
       "SerializedTableNamespace"},
      {"namespace array form", rec(I(3), {{"namespace", A({S("byComponent"), S(id)})}}), ""},
      {"namespace array without id", rec(I(3), {{"namespace", A({S("byComponent")})}}),
       "invalid length 0, expected struct variant SerializedTableNamespace::ByComponent with 1 "
       "element"},
      {"namespace array too long", rec(I(3), {{"namespace", A({S("byComponent"), S(id), S(id)})}}),
       "invalid length 2, expected 1 element in sequence"},
      {"namespace empty array", rec(I(3), {{"namespace", A({})}}), "missing field `kind`"},
      {"namespace id not decodable",
       rec(I(3), {{"namespace", O({{"kind", S("byComponent")}, {"id", S("!!")}})}}),
       "Unable to decode ID: Invalid ID length 2"},
  };
  for (const Case& c : cases) {
    auto [err, rec_read] = read(c.object);
    EXPECT_EQ(err, c.error) << c.what;
  }
  // The array form read the same as the object form.
  auto [err, ns_read] = read(rec(I(3), {{"namespace", A({S("byComponent"), S(id)})}}));
  ASSERT_TRUE(ns_read);
  EXPECT_EQ(ns_read->table_namespace.component_id(),
            std::optional(components::component_id_from_developer_id(component_doc_id())));
  // Conversion errors carry no metadata: they are internal errors.
  Caught c = catch_error([&] { TableMetadata::from_value(QuorvaValue(rec(I(-1)))); });
  EXPECT_FALSE(c.tag.has_value());
  // Not an object at all.
  EXPECT_EQ(catch_error([] { TableMetadata::from_value(S("x")); }).message,
            "Invalid type: received String, expected Object");
}

// A `_tables` document, with its system fields, parses the same from its owned, borrowed and
// packed forms.
TEST(TableMetadata, ParsedAsASystemDocument) {
  value::TabletId tablet;
  tablet.bytes.fill(0xA0);
  value::ResolvedDocumentId id{tablet, component_doc_id()};
  TableMetadata t = table("messages", 9, TableState::Active);
  document::ResolvedDocument doc = document::ResolvedDocument::make(
      id, document::CreationTime::try_from(1700000000000.0), t.to_object());
  EXPECT_EQ(document::parse_document<TableMetadata>(doc).value(), t);
  EXPECT_EQ(document::parse_document<TableMetadata>(document::PackedDocument::pack(doc)).value(),
            t);
  auto parsed = document::parse_document<TableMetadata>(document::ResolvedDocument(doc));
  EXPECT_EQ(parsed.value(), t);
  EXPECT_EQ(parsed.id(), id);
}

}  // namespace table_metadata_test
}  // namespace
}  // namespace quorva::common::bootstrap_model
