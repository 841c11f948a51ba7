#pragma once
// Turning text taken from an HTTP request into typed values, with the client errors every
// endpoint answers for them.
//
// - `parse_udf_path`: a function path in its canonical form; a text the path rules refuse is
//   BadRequest "BadQuorvaFunctionIdentifier" ("{path} is not a valid path to a Quorva function.
//   {reason}"), the path parser's error kept underneath as the cause.
// - `parse_document_id`: a public document id that must name a document of one table of one
//   namespace. Every refusal (undecodable text, a table number the namespace does not hold,
//   another table's id) is the same BadRequest "InvalidId" "Invalid ID for table {table}", so a
//   client learns nothing about which tables exist; the cause underneath tells them apart.
//
// All three are pure.
#include <string_view>

#include "errors/error_metadata.h"
#include "sync_types/udf_path.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::local_backend {

sync_types::CanonicalizedUdfPath parse_udf_path(std::string_view path);

// The bad-path error over `cause` (the parser's error), for callers that parse a path their own
// way (export paths).
errors::Error bad_udf_path_error(std::string_view path, errors::Error cause);

errors::ErrorMetadata invalid_id_error(const value::TableName& table_name);

value::ResolvedDocumentId parse_document_id(std::string_view id,
                                            const value::NamespacedTableMapping& table_mapping,
                                            const value::TableName& table_name);

}  // namespace quorva::local_backend
