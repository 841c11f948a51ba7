#pragma once
// The stored-file and identity syscalls of queries and mutations that run alone in their batch:
// "1.0/storageDelete" removes a file's entry (the bytes stay in the blob store until the entry's
// removal is committed and cleaned up) and "1.0/storageGetMetadata" reads one. Both work in the
// file-storage table of the running function's component only, inside the run's transaction.
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "errors/error_chain.h"
#include "isolate/environment/udf/syscall_provider.h"

namespace quorva::isolate::async_syscall {

// "null"; `BadRequest` "StorageIdNotFound" ("storage id {} not found") for no such file.
runtime::Future<std::string> storage_delete(DatabaseUdfSyscallProvider& provider, json::Value args);
// {"storageId","sha256","size","contentType"}, or "null" for no such file.
runtime::Future<std::string> storage_get_metadata(DatabaseUdfSyscallProvider& provider,
                                                  json::Value args);

// The entries of one "1.0/storageGetUrl" batch, in order: each the JSON string of the file's
// download URL ("{origin}/api/storage/{uuid}", with "?component={id}" for a file of a child
// component), "null" for no such file, or that entry's error. The origin is the canonical URL
// recorded for the API, else the file storage's default; when the canonical URLs cannot be read,
// every entry gets that error under "Fetching canonical urls failed".
runtime::Future<std::vector<std::variant<std::string, errors::Error>>> storage_get_url_batch(
    DatabaseUdfSyscallProvider& provider, std::vector<json::Value> args);

// "1.0/storageGenerateUploadUrl": "{origin}/api/storage/upload?token={token}" as a JSON string,
// the origin being the canonical URL recorded for the API (else the file storage's default),
// the token a store-file authorization for the run's time and component. Reads the run's clock
// first, so the run is marked as time-dependent.
runtime::Future<std::string> storage_generate_upload_url(DatabaseUdfSyscallProvider& provider,
                                                         json::Value args);

// The claims of the end user the run acts for ("null" for admins, the system and unknown callers).
// Marks the run as having observed the caller before the phase checks.
runtime::Future<std::string> get_user_identity(DatabaseUdfSyscallProvider& provider,
                                               json::Value args);

// Records one deployment audit event of a system function ("null"). Only system functions may:
// `BadRequest` "Unauthorized" otherwise, before the arguments are read; malformed arguments are
// an internal error (no argument wrapping); the component id and path of the caller replace what
// the metadata held; the event is then read and stored by the audit log model.
runtime::Future<std::string> write_deployment_audit_log(DatabaseUdfSyscallProvider& provider,
                                                        json::Value args);

// "1.0/createFunctionHandle": a given handle text comes back unchanged; otherwise the function
// that `name` or `reference` names is resolved from the caller and its handle answered as a JSON
// string ("InvalidResource" for a value, "ComponentNotFound", "FunctionHandleNotFound").
runtime::Future<std::string> create_function_handle(DatabaseUdfSyscallProvider& provider,
                                                    json::Value args);

}  // namespace quorva::isolate::async_syscall
