#pragma once
// System-call arguments converted into the system's own types. Each conversion names the argument
// it reads in its failure (`ArgName`, syscall_errors.h); the per-call decoders run the record
// reader and the conversions of one call under `with_argument_error` with the call's name as the
// messages show it ("db.get", "db.insert", "queryPage", ...), so that every failure reaches the
// script as `BadRequest` "InvalidArgument".
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "common/query/query.h"
#include "common/version/client_version.h"
#include "database/patch.h"
#include "database/query/stream.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "model/file_storage/types.h"
#include "value/id_v6.h"
#include "value/pending_value.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::isolate {

// No text gives no version; a text must be a semantic version (the system library's), else
// `BadRequest` "InvalidClientVersion" "Invalid client version {}" over the parser's error.
database::query::ClientVersionOpt parse_version(const std::optional<std::string>& text);

// Conversions, each naming its argument.
value::TableName decode_table_name(std::string_view text);             // "table"
value::DeveloperDocumentId decode_document_id(std::string_view text);  // "id"
// The body of a new or replaced document: an object ("Value must be an Object"). "value".
value::PendingValue decode_document_value(const json::Value& json);
database::PatchValue decode_patch(const json::Value& json);                          // "value"
common::query::Query decode_query(const json::Value& json);                          // "query"
model::file_storage::types::FileStorageId decode_storage_id(std::string_view text);  // "storageId"

// The table under which the running function sees the table of `id` in `ns` (the virtual name
// for a system table behind one; system tables hidden unless `see_system_tables`), checked
// against the table the caller named. Failures name "id".
value::TableName resolve_document_table(database::Transaction& tx, const value::TableNamespace& ns,
                                        const value::DeveloperDocumentId& id,
                                        bool see_system_tables,
                                        const std::optional<std::string>& expected_table);

// "1.0/get", decoded under "db.get" (or "db.system.get" for a system read). The table named by the
// caller is checked once the id's table is known (`check_get_table`).
struct GetSyscallArgs {
  value::DeveloperDocumentId id;
  bool is_system = false;
  database::query::ClientVersionOpt version;
  std::optional<std::string> table;
  std::string_view call;  // "db.get" or "db.system.get"
};
GetSyscallArgs decode_get(const json::Value& args);
void check_get_table(const GetSyscallArgs& get, const value::TableName& actual);

// "1.0/queryStreamNext" under "queryStreamNext"; the stream's id.
uint32_t decode_query_stream_next(const json::Value& args);

// "1.0/storageGetUrl" under "storage.getUrl" (in queries, mutations and actions alike),
// "1.0/storageDelete" under "storage.delete", "1.0/storageGetMetadata" under
// "storage.getMetadata".
model::file_storage::types::FileStorageId decode_storage_get_url(const json::Value& args);
model::file_storage::types::FileStorageId decode_storage_delete(const json::Value& args);
model::file_storage::types::FileStorageId decode_storage_get_metadata(const json::Value& args);

// "1.0/cancel_job" under "db.cancel_job"; the job's id.
value::DeveloperDocumentId decode_cancel_job(const json::Value& args);

}  // namespace quorva::isolate
