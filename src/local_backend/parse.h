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
// - `client_value`: any parser run over a client's text, its refusal made the client's error.
// - `parse_component_id`, `parse_table_name`: a component id ("InvalidComponentId") and a table
//   name ("InvalidTableName") from a request.
//
// All are pure.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/components/component_id.h"
#include "errors/error_chain.h"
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

// Runs `parse` over a value a client sent. A refusal without a code (the value layer's parsers
// throw plain errors) is the client's fault: BadRequest `tag` with `message(reason)`, where
// `reason` is the refusal's text, which stays underneath as the cause. A refusal that has a code
// keeps it.
template <typename Parse, typename Message>
auto client_value(std::string_view tag, Parse&& parse, Message&& message) {
  try {
    return parse();
  } catch (errors::Error& e) {
    if (errors::find_metadata(e) != nullptr) throw;
    std::string text = message(e.display());
    throw std::move(e).context(errors::ErrorMetadata::bad_request(std::string(tag), std::move(text)));
  }
}

// Absent: the root component. Otherwise the text must be a public document id.
common::components::ComponentId parse_component_id(const std::optional<std::string>& text);

value::TableName parse_table_name(std::string_view text);

}  // namespace quorva::local_backend
