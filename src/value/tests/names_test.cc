// Field names, identifier field names, field paths, table names and table numbers.
#include <gtest/gtest.h>

#include <functional>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::value {
namespace {
namespace names_test {

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::find_metadata(e), nullptr) << "name errors carry no metadata";
    return e.display();
  }
  return "";
}

const char* kNonControl = ": Field names can only contain non-control ASCII characters";

TEST(FieldNames, Rules) {
  struct Case {
    std::string text;
    std::string field_error;       // "" when a valid field name
    std::string identifier_error;  // "" when a valid identifier field name
  };
  std::vector<Case> cases = {
      {"", "", "Identifier cannot be empty"},
      {"a$", "", "Identifier a$ has invalid character '$': Identifiers can only contain "
                 "alphanumeric characters or underscores"},
      {"$id", "Field name $id starts with '$', which is reserved.",
       "Field name $id starts with '$', which is reserved."},
      {"a.b", "", "Identifier a.b has invalid character '.': Identifiers can only contain "
                  "alphanumeric characters or underscores"},
      {"_", "", "Identifier _ cannot have exclusively underscores"},
      {"1b", "", "Invalid first character '1' in 1b: Identifiers must start with an alphabetic "
                 "character or underscore"},
      {"a\nb", std::string("Field name a\nb has invalid character '\\n'") + kNonControl, ""},
      {"a'", "", "Identifier a' has invalid character '\\'': Identifiers can only contain "
                 "alphanumeric characters or underscores"},
      {"x\x7f", std::string("Field name x\x7f has invalid character '\\u{7f}'") + kNonControl, ""},
      {"caf\xC3\xA9", std::string("Field name caf\xC3\xA9 has invalid character '\xC3\xA9'") +
                          kNonControl, ""},
      {std::string(1024, 'a'), "", "Identifier is too long (1024 > maximum 64)"},
      {std::string(1025, 'a'), "Field name is too long (1025 > maximum 1024)", ""},
      {std::string(65, '_'), "", "Identifier is too long (65 > maximum 64)"},
      {std::string(64, 'z'), "", ""},
      {"_creationTime", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { FieldName::from_str(c.text); }), c.field_error) << c.text;
    std::string id_error = c.field_error.empty() ? c.identifier_error : c.field_error;
    EXPECT_EQ(failure([&] { IdentifierFieldName::from_str(c.text); }), id_error) << c.text;
    if (c.field_error.empty()) {
      EXPECT_EQ(failure([&] { IdentifierFieldName::try_from(FieldName::from_str(c.text)); }),
                c.identifier_error);
    }
  }
}

TEST(FieldNames, FormsSystemNamesAndInlineStorage) {
  auto name = FieldName::from_str("a \"b\"");
  EXPECT_EQ(name.display(), "a \"b\"");
  EXPECT_EQ(name.debug_string(), "\"a \\\"b\\\"\"");
  EXPECT_EQ(IdentifierFieldName::from_str("x").debug_string(), "IdentifierFieldName(\"x\")");
  EXPECT_TRUE(IdentifierFieldName::from_str("_id").is_system());
  EXPECT_FALSE(IdentifierFieldName::from_str("id").is_system());
  EXPECT_FALSE(FieldName().is_system());

  EXPECT_TRUE(FieldName::from_str(std::string(24, 'a')).is_inline());
  EXPECT_EQ(FieldName::from_str(std::string(24, 'a')).heap_size(), 0u);
  std::string long_text(25, 'b');
  long_text.reserve(40);
  const char* buffer = long_text.data();
  FieldName adopted = FieldName::try_from(std::move(long_text));
  EXPECT_FALSE(adopted.is_inline());
  EXPECT_EQ(adopted.as_str().data(), buffer);  // the owned buffer is adopted, not copied
  EXPECT_GE(adopted.heap_size(), 40u);
  FieldName copy = adopted;
  EXPECT_EQ(copy.heap_size(), 25u);  // a copy is sized exactly
  EXPECT_EQ(copy, adopted);
  // Byte order: upper case before "_" before lower case.
  EXPECT_LT(FieldName::from_str("Z"), FieldName::from_str("_"));
  EXPECT_LT(FieldName::from_str("_"), FieldName::from_str("a"));
  EXPECT_LT(FieldName::from_str("a"), FieldName::from_str("ab"));
}

TEST(FieldPaths, Parsing) {
  EXPECT_EQ(FieldPath::from_str(".a.b.").to_string(), "a.b");
  EXPECT_EQ(FieldPath::from_str("a.b").debug_string(), "a.b");
  EXPECT_EQ(FieldPath::from_str("x").last().as_str(), "x");
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "Empty path "},
      {".", "Empty path ."},
      {"...", "Empty path ..."},
      {"a..b", "Identifier cannot be empty"},
      {"a.$b", "Field name $b starts with '$', which is reserved."},
      {"a.1b", "Invalid first character '1' in 1b: Identifiers must start with an alphabetic "
               "character or underscore"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure([&] { FieldPath::from_str(c.text); }), c.error);
  EXPECT_EQ(failure([] { FieldPath::make({}); }), "Condition failed: `!fields.is_empty()`");
  EXPECT_EQ(display_field_paths({FieldPath::from_str("a.b"), FieldPath::from_str("c")}),
            "[a.b, c]");
}

TEST(FieldPaths, HeapBytesOfLongNames) {
  std::string long_name(25, 'n');
  auto path = FieldPath::from_str("short." + long_name);
  EXPECT_EQ(path.names_heap_bytes(), 25u);
  EXPECT_EQ(FieldPath::from_str("a.b").names_heap_bytes(), 0u);
  EXPECT_EQ(FieldPath::from_str("a.b"), FieldPath::from_str(".a.b"));
}

TEST(TableNames, RulesAndForms) {
  for (const char* ok : {"messages", "_tables", "a1", "A_b"}) {
    EXPECT_EQ(failure([&] { TableName::from_str(ok); }), "") << ok;
  }
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"1a", "Invalid first character '1' in 1a: Identifiers must start with an alphabetic "
             "character or underscore"},
      {"", "Identifier cannot be empty"},
      {"a-b", "Identifier a-b has invalid character '-': Identifiers can only contain "
              "alphanumeric characters or underscores"},
      {"__", "Identifier __ cannot have exclusively underscores"},
      {std::string(65, 'a'), "Identifier is too long (65 > maximum 64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure([&] { TableName::from_str(c.text); }), c.error);
  auto users = TableName::from_str("users");
  EXPECT_EQ(users.display(), "users");
  EXPECT_EQ(users.debug_string(), "\"users\"");
  EXPECT_TRUE(TableName::from_str("_tables").is_system());
  EXPECT_FALSE(TableName::from_str("tables").is_system());
  auto long_name = TableName::from_str(std::string(30, 't'));
  TableName copy = long_name;
  EXPECT_EQ(copy, long_name);
  EXPECT_NE(copy.as_str().data(), long_name.as_str().data());
}

TEST(TableNumbers, RangeIncrementAndJsonMap) {
  EXPECT_EQ(TableNumber::try_from(1).value(), 1u);
  EXPECT_EQ(TableNumber::try_from(4294967295u).value(), 4294967295u);
  EXPECT_EQ(failure([] { TableNumber::try_from(0); }), "Condition failed: `value > 0` (0 vs 0)");
  EXPECT_EQ(TableNumber::try_from(4294967294u).increment().value(), 4294967295u);
  EXPECT_EQ(failure([] { TableNumber::try_from(4294967295u).increment(); }),
            "Table number overflow");
  EXPECT_EQ(TableNumber::try_from(7).debug_string(), "TableNumber(7)");
  EXPECT_EQ(TableNumber::try_from(7).display(), "7");

  std::map<TableNumber, TableName> map;
  map.emplace(TableNumber::try_from(10), TableName::from_str("messages"));
  map.emplace(TableNumber::try_from(2), TableName::from_str("users"));
  EXPECT_EQ(table_number_map_to_json(map), R"({"2":"users","10":"messages"})");
}

}  // namespace names_test
}  // namespace
}  // namespace quorva::value
