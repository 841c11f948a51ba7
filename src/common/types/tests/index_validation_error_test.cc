// Every index validation error: its BadRequest code, its tag and its exact message.
#include "common/types/index_validation_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/error_chain.h"

namespace quorva::common::types::index_validation_error {
namespace {
namespace index_validation_error_test {

struct Case {
  errors::ErrorMetadata md;
  errors::Error error;  // the same error in its raised form
  const char* tag;
  std::string msg;
};

TEST(IndexValidationError, TagsAndMessages) {
  const std::string second_line = "\n             indexes with the same ";
  const std::vector<Case> cases = {
      {empty_index_metadata("messages", "by_author", true),
       empty_index("messages", "by_author", true), "EmptyIndex",
       "In table \"messages\" staged index \"by_author\" must have at least one field."},
      {empty_index_metadata("messages", "by_author", false),
       empty_index("messages", "by_author", false), "EmptyIndex",
       "In table \"messages\" index \"by_author\" must have at least one field."},
      {too_many_fields_metadata(16), too_many_fields(16), "IndexTooManyFields",
       "Indexes may have up to 16 fields."},
      {too_many_tables_metadata(10000), too_many_tables(10000), "TooManyTables",
       "Number of tables cannot exceed 10000."},
      {index_not_unique_metadata("t", "a", "b"), index_not_unique("t", "a", "b"), "IndexNotUnique",
       "In table \"t\" index \"a\" and index \"b\" have the same fields. Indexes must be unique "
       "within a table."},
      {names_not_unique_metadata("t", "a"), names_not_unique("t", "a"), "IndexNamesNotUnique",
       "Table \"t\" has two or more definitions of index \"a\"."},
      {too_many_indexes_metadata("t", 64), too_many_indexes("t", 64), "TooManyIndexes",
       "Table \"t\" cannot have more than 64 indexes."},
      {invalid_index_name_metadata("1x"), invalid_index_name("1x"), "InvalidIndexName",
       "Invalid index name: \"1x\". Identifiers must be 64 characters or less, start with a "
       "letter, "
       "and only contain letters, digits, underscores."},
      {invalid_table_name_metadata("1x"), invalid_table_name("1x"), "InvalidTableName",
       "Invalid table name: \"1x\". Identifiers must start with a letter and can only contain "
       "letters, digits, and underscores."},
      {field_name_reserved_metadata(), field_name_reserved(), "IndexFieldNameReserved",
       "Reserved fields (starting with `_`) are not allowed in indexes."},
      {table_name_reserved_metadata("_t"), table_name_reserved("_t"), "TableNameReserved",
       "_t is a reserved table name."},
      {too_many_filter_fields_metadata(16), too_many_filter_fields(16), "IndexTooManyFilterFields",
       "Search indexes may have up to 16 filter fields."},
      {search_field_not_unique_metadata("t", "a", "b"), search_field_not_unique("t", "a", "b"),
       "SearchIndexFieldNotUnique",
       "In table \"t\" search index \"a\" and search index \"b\" have the same `searchField`. "
       "Search index fields must be unique within a table. You should combine the" +
           second_line +
           "`searchField` into one index containing all `filterField`s and then use different "
           "subsets of the `filterField`s at query time."},
      {vector_field_not_unique_metadata("t", "a", "b"), vector_field_not_unique("t", "a", "b"),
       "VectorIndexFieldNotUnique",
       "In table \"t\" vector index \"a\" and vector index \"b\" have the same `vectorField`. "
       "Vector index fields must be unique within a table. You should combine the" +
           second_line +
           "`vectorField` into one index containing all `filterField`s and then use different "
           "subsets of the `filterField`s at query time."},
      {too_many_name_components_metadata("a.b.c"), too_many_name_components("a.b.c"),
       "IndexTooManyNameComponents", "Too many components in index name a.b.c"},
      {not_enough_name_components_metadata("a"), not_enough_name_components("a"),
       "IndexNotEnoughNameComponents", "Insufficient components in index name a"},
      {fields_contain_creation_time_metadata(), fields_contain_creation_time(),
       "IndexFieldsContainCreationTime",
       "`_creationTime` is automatically added to the end of each index. It should not be added "
       "explicitly in the index definition."},
      {fields_not_unique_within_index_metadata("author.name"),
       fields_not_unique_within_index("author.name"), "FieldsNotUniqueWithinIndex",
       "Duplicate field author.name. Index fields must be unique within an index."},
      {name_reserved_metadata("messages", "by_id"), name_reserved("messages", "by_id"),
       "IndexNameReserved",
       "In table \"messages\" cannot name an index \"by_id\" because the name is reserved. Indexes "
       "may not start with an underscore or be named \"by_id\" or \"by_creation_time\"."},
      {fields_contain_id_metadata(), fields_contain_id(), "IndexFieldsContainId",
       "`_id` is not a valid index field. To load documents by ID, use `db.get(id)`."},
      {invalid_index_field_metadata("by_x", "a..b"), invalid_index_field("by_x", "a..b"),
       "InvalidIndexField", "In index \"by_x\": Invalid index field: \"a..b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.md.code.kind(), errors::ErrorCode::Kind::BadRequest) << c.tag;
    EXPECT_EQ(c.md.short_msg.str(), c.tag);
    EXPECT_EQ(c.md.msg.str(), c.msg) << c.tag;
    const errors::ErrorMetadata* raised = errors::find_metadata(c.error);
    ASSERT_NE(raised, nullptr) << c.tag;
    EXPECT_EQ(raised->short_msg.str(), c.tag);
    EXPECT_EQ(c.error.display(), c.msg) << c.tag;
  }
  // The two-line messages hold exactly one line break, followed by exactly 13 spaces.
  std::string m = search_field_not_unique_metadata("t", "a", "b").msg.str();
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 1);
  EXPECT_EQ(m.substr(m.find('\n') + 1, 14), "             i");
}

}  // namespace index_validation_error_test
}  // namespace
}  // namespace quorva::common::types::index_validation_error
