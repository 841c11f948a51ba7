// Repairing imported stream and field names into table and field names.
#include "value/identifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace quorva::application {
namespace {
namespace import_names_test {

struct Case {
  std::string input;
  std::optional<std::string> result;  // none: the repair fails
};

template <typename T>
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    if (!c.result) {
      try {
        (void)value::ValidIdentifier<T>::from_str(c.input);
        ADD_FAILURE() << "expected a failure for " << c.input;
      } catch (const errors::Error& e) {
        EXPECT_EQ(e.display(), "Failed to create a valid identifier.") << c.input;
      }
      continue;
    }
    EXPECT_EQ(value::ValidIdentifier<T>::from_str(c.input).get().as_str(), *c.result) << c.input;
  }
}

TEST(ImportNames, TableNames) {
  check<value::TableName>({
      {"messages", "messages"},
      {"Messages2", "Messages2"},  // valid names are kept exactly, capitals included
      {"_internal", "source_internal"},
      {"_storage", "source_storage"},
      {"Order Items", "source_order_items"},
      {"\xc3\x89mile\xe2\x80\x94"
       "2024!",
       "source_emile_2024"},  // Émile—2024!
      {"!!!", "source_"},
      {"", "source_"},
      {"9lives", "source_9lives"},
      // The prefixed slug is still too long for a table name.
      {std::string(70, 'a') + " b", std::nullopt},
  });
}

TEST(ImportNames, FieldNames) {
  check<value::FieldName>({
      {"Order Items", "Order Items"},  // the field-name rule admits spaces and capitals
      {"_id", "source_id"},
      {"_creationTime", "source_creationtime"},
      {"$price", "source_price"},
      {"", ""},  // the empty field name is valid
  });
  EXPECT_EQ(value::prefix_field("x"), "source_x");
}

}  // namespace import_names_test
}  // namespace
}  // namespace quorva::application
