#include "common/types/index_validation_error.h"

#include <fmt/format.h>

#include "errors/error_chain.h"

namespace quorva::common::types::index_validation_error {

namespace {

errors::ErrorMetadata bad_request(std::string_view tag, std::string msg) {
  return errors::ErrorMetadata::bad_request(std::string(tag), std::move(msg));
}

// The second line of the two field-not-unique messages starts after a line break and 13 spaces.
constexpr std::string_view kContinuation = "\n             ";

}  // namespace

errors::ErrorMetadata empty_index_metadata(std::string_view table, std::string_view descriptor,
                                           bool staged) {
  return bad_request("EmptyIndex",
                     fmt::format("In table \"{}\" {}index \"{}\" must have at least one field.",
                                 table, staged ? "staged " : "", descriptor));
}
errors::Error empty_index(std::string_view table, std::string_view descriptor, bool staged) {
  return errors::into_error(empty_index_metadata(table, descriptor, staged));
}

errors::ErrorMetadata too_many_fields_metadata(size_t limit) {
  return bad_request("IndexTooManyFields", fmt::format("Indexes may have up to {} fields.", limit));
}
errors::Error too_many_fields(size_t limit) {
  return errors::into_error(too_many_fields_metadata(limit));
}

errors::ErrorMetadata too_many_tables_metadata(size_t limit) {
  return bad_request("TooManyTables", fmt::format("Number of tables cannot exceed {}.", limit));
}
errors::Error too_many_tables(size_t limit) {
  return errors::into_error(too_many_tables_metadata(limit));
}

errors::ErrorMetadata index_not_unique_metadata(std::string_view table, std::string_view first,
                                                std::string_view second) {
  return bad_request("IndexNotUnique",
                     fmt::format("In table \"{}\" index \"{}\" and index \"{}\" have the same "
                                 "fields. Indexes must be unique within a table.",
                                 table, first, second));
}
errors::Error index_not_unique(std::string_view table, std::string_view first,
                               std::string_view second) {
  return errors::into_error(index_not_unique_metadata(table, first, second));
}

errors::ErrorMetadata names_not_unique_metadata(std::string_view table,
                                                std::string_view descriptor) {
  return bad_request(
      "IndexNamesNotUnique",
      fmt::format("Table \"{}\" has two or more definitions of index \"{}\".", table, descriptor));
}
errors::Error names_not_unique(std::string_view table, std::string_view descriptor) {
  return errors::into_error(names_not_unique_metadata(table, descriptor));
}

errors::ErrorMetadata too_many_indexes_metadata(std::string_view table, size_t limit) {
  return bad_request("TooManyIndexes",
                     fmt::format("Table \"{}\" cannot have more than {} indexes.", table, limit));
}
errors::Error too_many_indexes(std::string_view table, size_t limit) {
  return errors::into_error(too_many_indexes_metadata(table, limit));
}

errors::ErrorMetadata invalid_index_name_metadata(std::string_view text) {
  return bad_request(
      "InvalidIndexName",
      fmt::format("Invalid index name: \"{}\". Identifiers must be 64 characters or less, start "
                  "with a letter, and only contain letters, digits, underscores.",
                  text));
}
errors::Error invalid_index_name(std::string_view text) {
  return errors::into_error(invalid_index_name_metadata(text));
}

errors::ErrorMetadata invalid_table_name_metadata(std::string_view text) {
  return bad_request(
      "InvalidTableName",
      fmt::format("Invalid table name: \"{}\". Identifiers must start with a letter and can only "
                  "contain letters, digits, and underscores.",
                  text));
}
errors::Error invalid_table_name(std::string_view text) {
  return errors::into_error(invalid_table_name_metadata(text));
}

errors::ErrorMetadata field_name_reserved_metadata() {
  return bad_request("IndexFieldNameReserved",
                     "Reserved fields (starting with `_`) are not allowed in indexes.");
}
errors::Error field_name_reserved() { return errors::into_error(field_name_reserved_metadata()); }

errors::ErrorMetadata table_name_reserved_metadata(std::string_view table) {
  return bad_request("TableNameReserved", fmt::format("{} is a reserved table name.", table));
}
errors::Error table_name_reserved(std::string_view table) {
  return errors::into_error(table_name_reserved_metadata(table));
}

errors::ErrorMetadata too_many_filter_fields_metadata(size_t limit) {
  return bad_request("IndexTooManyFilterFields",
                     fmt::format("Search indexes may have up to {} filter fields.", limit));
}
errors::Error too_many_filter_fields(size_t limit) {
  return errors::into_error(too_many_filter_fields_metadata(limit));
}

errors::ErrorMetadata search_field_not_unique_metadata(std::string_view table,
                                                       std::string_view first,
                                                       std::string_view second) {
  return bad_request(
      "SearchIndexFieldNotUnique",
      fmt::format("In table \"{}\" search index \"{}\" and search index \"{}\" have the same "
                  "`searchField`. Search index fields must be unique within a table. You should "
                  "combine the{}indexes with the same `searchField` into one index containing all "
                  "`filterField`s and then use different subsets of the `filterField`s at query "
                  "time.",
                  table, first, second, kContinuation));
}
errors::Error search_field_not_unique(std::string_view table, std::string_view first,
                                      std::string_view second) {
  return errors::into_error(search_field_not_unique_metadata(table, first, second));
}

errors::ErrorMetadata vector_field_not_unique_metadata(std::string_view table,
                                                       std::string_view first,
                                                       std::string_view second) {
  return bad_request(
      "VectorIndexFieldNotUnique",
      fmt::format("In table \"{}\" vector index \"{}\" and vector index \"{}\" have the same "
                  "`vectorField`. Vector index fields must be unique within a table. You should "
                  "combine the{}indexes with the same `vectorField` into one index containing all "
                  "`filterField`s and then use different subsets of the `filterField`s at query "
                  "time.",
                  table, first, second, kContinuation));
}
errors::Error vector_field_not_unique(std::string_view table, std::string_view first,
                                      std::string_view second) {
  return errors::into_error(vector_field_not_unique_metadata(table, first, second));
}

errors::ErrorMetadata too_many_name_components_metadata(std::string_view name) {
  return bad_request("IndexTooManyNameComponents",
                     fmt::format("Too many components in index name {}", name));
}
errors::Error too_many_name_components(std::string_view name) {
  return errors::into_error(too_many_name_components_metadata(name));
}

errors::ErrorMetadata not_enough_name_components_metadata(std::string_view name) {
  return bad_request("IndexNotEnoughNameComponents",
                     fmt::format("Insufficient components in index name {}", name));
}
errors::Error not_enough_name_components(std::string_view name) {
  return errors::into_error(not_enough_name_components_metadata(name));
}

errors::ErrorMetadata fields_contain_creation_time_metadata() {
  return bad_request("IndexFieldsContainCreationTime",
                     "`_creationTime` is automatically added to the end of each index. It should "
                     "not be added explicitly in the index definition.");
}
errors::Error fields_contain_creation_time() {
  return errors::into_error(fields_contain_creation_time_metadata());
}

errors::ErrorMetadata fields_not_unique_within_index_metadata(std::string_view path) {
  return bad_request(
      "FieldsNotUniqueWithinIndex",
      fmt::format("Duplicate field {}. Index fields must be unique within an index.", path));
}
errors::Error fields_not_unique_within_index(std::string_view path) {
  return errors::into_error(fields_not_unique_within_index_metadata(path));
}

errors::ErrorMetadata name_reserved_metadata(std::string_view table, std::string_view descriptor) {
  return bad_request(
      "IndexNameReserved",
      fmt::format("In table \"{}\" cannot name an index \"{}\" because the name is reserved. "
                  "Indexes may not start with an underscore or be named \"by_id\" or "
                  "\"by_creation_time\".",
                  table, descriptor));
}
errors::Error name_reserved(std::string_view table, std::string_view descriptor) {
  return errors::into_error(name_reserved_metadata(table, descriptor));
}

errors::ErrorMetadata fields_contain_id_metadata() {
  return bad_request("IndexFieldsContainId",
                     "`_id` is not a valid index field. To load documents by ID, use "
                     "`db.get(id)`.");
}
errors::Error fields_contain_id() { return errors::into_error(fields_contain_id_metadata()); }

errors::ErrorMetadata invalid_index_field_metadata(std::string_view descriptor,
                                                   std::string_view path) {
  return bad_request("InvalidIndexField",
                     fmt::format("In index \"{}\": Invalid index field: \"{}\"", descriptor, path));
}
errors::Error invalid_index_field(std::string_view descriptor, std::string_view path) {
  return errors::into_error(invalid_index_field_metadata(descriptor, path));
}

}  // namespace quorva::common::types::index_validation_error
