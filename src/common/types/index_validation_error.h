#pragma once
// The developer-facing errors of tables, index names and index definitions: one per broken rule,
// each BadRequest with a stable tag and an exact message. The functions hold no rule of their
// own: the code that checks a rule passes the names and limits the message shows.
//
// Every error comes in two forms: `X_metadata(...)` gives the `ErrorMetadata` (for callers that
// attach it as context over an existing error, which then stays beneath it in the chain), and
// `X(...)` gives an `errors::Error` whose only layer is that metadata. None of them fails.
//
// Arguments are the display texts of what the message shows: a table name, a tablet id's text
// form or a system table's name; an index descriptor (or a schema index definition's descriptor);
// a field path's dotted text; limits and counts in decimal.
#include <cstddef>
#include <string_view>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::common::types::index_validation_error {

// EmptyIndex: `In table "{table}" {"staged " when staged}index "{descriptor}" must have at least
// one field.`
errors::ErrorMetadata empty_index_metadata(std::string_view table, std::string_view descriptor,
                                           bool staged);
errors::Error empty_index(std::string_view table, std::string_view descriptor, bool staged);

// IndexTooManyFields: "Indexes may have up to {limit} fields."
errors::ErrorMetadata too_many_fields_metadata(size_t limit);
errors::Error too_many_fields(size_t limit);

// TooManyTables: "Number of tables cannot exceed {limit}."
errors::ErrorMetadata too_many_tables_metadata(size_t limit);
errors::Error too_many_tables(size_t limit);

// IndexNotUnique: `In table "{table}" index "{first}" and index "{second}" have the same fields.
// Indexes must be unique within a table.`
errors::ErrorMetadata index_not_unique_metadata(std::string_view table, std::string_view first,
                                                std::string_view second);
errors::Error index_not_unique(std::string_view table, std::string_view first,
                               std::string_view second);

// IndexNamesNotUnique: `Table "{table}" has two or more definitions of index "{descriptor}".`
errors::ErrorMetadata names_not_unique_metadata(std::string_view table,
                                                std::string_view descriptor);
errors::Error names_not_unique(std::string_view table, std::string_view descriptor);

// TooManyIndexes: `Table "{table}" cannot have more than {limit} indexes.`
errors::ErrorMetadata too_many_indexes_metadata(std::string_view table, size_t limit);
errors::Error too_many_indexes(std::string_view table, size_t limit);

// InvalidIndexName: `Invalid index name: "{text}". Identifiers must be 64 characters or less,
// start with a letter, and only contain letters, digits, underscores.`
errors::ErrorMetadata invalid_index_name_metadata(std::string_view text);
errors::Error invalid_index_name(std::string_view text);

// InvalidTableName: `Invalid table name: "{text}". Identifiers must start with a letter and can
// only contain letters, digits, and underscores.`
errors::ErrorMetadata invalid_table_name_metadata(std::string_view text);
errors::Error invalid_table_name(std::string_view text);

// IndexFieldNameReserved: "Reserved fields (starting with `_`) are not allowed in indexes."
errors::ErrorMetadata field_name_reserved_metadata();
errors::Error field_name_reserved();

// TableNameReserved: "{table} is a reserved table name."
errors::ErrorMetadata table_name_reserved_metadata(std::string_view table);
errors::Error table_name_reserved(std::string_view table);

// IndexTooManyFilterFields: "Search indexes may have up to {limit} filter fields."
errors::ErrorMetadata too_many_filter_fields_metadata(size_t limit);
errors::Error too_many_filter_fields(size_t limit);

// SearchIndexFieldNotUnique / VectorIndexFieldNotUnique: two-line messages (one line break, then
// 13 spaces) asking to combine the text (vector) indexes with the same search (vector) field.
errors::ErrorMetadata search_field_not_unique_metadata(std::string_view table,
                                                       std::string_view first,
                                                       std::string_view second);
errors::Error search_field_not_unique(std::string_view table, std::string_view first,
                                      std::string_view second);
errors::ErrorMetadata vector_field_not_unique_metadata(std::string_view table,
                                                       std::string_view first,
                                                       std::string_view second);
errors::Error vector_field_not_unique(std::string_view table, std::string_view first,
                                      std::string_view second);

// IndexTooManyNameComponents: "Too many components in index name {whole name}".
errors::ErrorMetadata too_many_name_components_metadata(std::string_view name);
errors::Error too_many_name_components(std::string_view name);

// IndexNotEnoughNameComponents: "Insufficient components in index name {whole name}".
errors::ErrorMetadata not_enough_name_components_metadata(std::string_view name);
errors::Error not_enough_name_components(std::string_view name);

// IndexFieldsContainCreationTime: "`_creationTime` is automatically added to the end of each
// index. It should not be added explicitly in the index definition."
errors::ErrorMetadata fields_contain_creation_time_metadata();
errors::Error fields_contain_creation_time();

// FieldsNotUniqueWithinIndex: "Duplicate field {path}. Index fields must be unique within an
// index."
errors::ErrorMetadata fields_not_unique_within_index_metadata(std::string_view path);
errors::Error fields_not_unique_within_index(std::string_view path);

// IndexNameReserved: `In table "{table}" cannot name an index "{descriptor}" because the name is
// reserved. Indexes may not start with an underscore or be named "by_id" or "by_creation_time".`
// `table` is the display text of any table designation (name, tablet id, system table name).
errors::ErrorMetadata name_reserved_metadata(std::string_view table, std::string_view descriptor);
errors::Error name_reserved(std::string_view table, std::string_view descriptor);

// IndexFieldsContainId: "`_id` is not a valid index field. To load documents by ID, use
// `db.get(id)`."
errors::ErrorMetadata fields_contain_id_metadata();
errors::Error fields_contain_id();

// InvalidIndexField: `In index "{descriptor}": Invalid index field: "{path text}"`
errors::ErrorMetadata invalid_index_field_metadata(std::string_view descriptor,
                                                   std::string_view path);
errors::Error invalid_index_field(std::string_view descriptor, std::string_view path);

}  // namespace quorva::common::types::index_validation_error
