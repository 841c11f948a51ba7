#include "common/types/index_validation_error.h"

#include <fmt/format.h>

#include "errors/error_chain.h"

namespace quorva::common::types::index_validation_error {

errors::ErrorMetadata name_reserved_metadata(std::string_view table, std::string_view descriptor) {
  return errors::ErrorMetadata::bad_request(
      "IndexNameReserved",
      fmt::format("In table \"{}\" cannot name an index \"{}\" because the name is reserved. "
                  "Indexes may not start with an underscore or be named \"by_id\" or "
                  "\"by_creation_time\".",
                  table, descriptor));
}

errors::Error name_reserved(std::string_view table, std::string_view descriptor) {
  return errors::into_error(name_reserved_metadata(table, descriptor));
}

errors::ErrorMetadata invalid_index_name_metadata(std::string_view text) {
  return errors::ErrorMetadata::bad_request(
      "InvalidIndexName",
      fmt::format("Invalid index name: \"{}\". Identifiers must be 64 characters or less, start "
                  "with a letter, and only contain letters, digits, underscores.",
                  text));
}

errors::Error invalid_index_name(std::string_view text) {
  return errors::into_error(invalid_index_name_metadata(text));
}

errors::ErrorMetadata invalid_table_name_metadata(std::string_view text) {
  return errors::ErrorMetadata::bad_request(
      "InvalidTableName",
      fmt::format("Invalid table name: \"{}\". Identifiers must start with a letter and can only "
                  "contain letters, digits, and underscores.",
                  text));
}

errors::Error invalid_table_name(std::string_view text) {
  return errors::into_error(invalid_table_name_metadata(text));
}

errors::Error not_enough_name_components(std::string_view name) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "IndexNotEnoughNameComponents",
      fmt::format("Insufficient components in index name {}", name)));
}

errors::Error too_many_name_components(std::string_view name) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "IndexTooManyNameComponents", fmt::format("Too many components in index name {}", name)));
}

}  // namespace quorva::common::types::index_validation_error
