#pragma once
// The developer-facing errors of index names and index definitions. Each returns an
// `errors::Error` whose only layer is BadRequest metadata with the tag named below; callers
// attaching one to an existing error use the `*_metadata` form as its outermost context.
#include <string_view>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::common::types::index_validation_error {

// IndexNameReserved: `In table "{table}" cannot name an index "{descriptor}" because the name is
// reserved. Indexes may not start with an underscore or be named "by_id" or "by_creation_time".`
errors::ErrorMetadata name_reserved_metadata(std::string_view table, std::string_view descriptor);
errors::Error name_reserved(std::string_view table, std::string_view descriptor);

// InvalidIndexName: `Invalid index name: "{text}". Identifiers must be 64 characters or less,
// start with a letter, and only contain letters, digits, underscores.`
errors::ErrorMetadata invalid_index_name_metadata(std::string_view text);
errors::Error invalid_index_name(std::string_view text);

// InvalidTableName: `Invalid table name: "{text}". Identifiers must start with a letter and can
// only contain letters, digits, and underscores.`
errors::ErrorMetadata invalid_table_name_metadata(std::string_view text);
errors::Error invalid_table_name(std::string_view text);

// IndexNotEnoughNameComponents: "Insufficient components in index name {whole name}".
errors::Error not_enough_name_components(std::string_view name);

// IndexTooManyNameComponents: "Too many components in index name {whole name}".
errors::Error too_many_name_components(std::string_view name);

}  // namespace quorva::common::types::index_validation_error
