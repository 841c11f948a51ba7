#pragma once
// The argument records of the system calls of queries and mutations, read from the parsed JSON
// that the system library sends with each call.
//
// Every record is read by the same rules:
// - a JSON object is read by member name (names matched exactly; members the record does not
//   have are skipped); a JSON array is read by position, element n as field n; any other JSON
//   value fails with "invalid type: {}, expected struct {Name}";
// - a required member that is absent fails with "missing field `{}`", the first one in field
//   order; a member of the wrong JSON type with "invalid type: {}, expected {}", in the order the
//   members appear;
// - an optional member may be absent or null, both meaning none; a defaulted boolean takes false
//   when absent but refuses null;
// - an array with too few elements fails with "invalid length {n}, expected struct {Name} with
//   {k} elements" (only the trailing fields marked so may be left off); one with too many with
//   "invalid length {n}, expected fewer elements in array";
// - unsigned integers must be written as whole numbers without fraction or exponent.
//
// The failures are the JSON reader's data errors without a position; the callers wrap them as
// argument errors of the call (syscall_errors.h). A key given twice never reaches these readers:
// the JSON reader refuses it when the argument text is parsed.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace quorva::isolate::syscall_args {

// "1.0/queryPage".
struct QueryPageArgs {
  json::Value query;
  std::optional<std::string> cursor;
  std::optional<std::string> end_cursor;
  uint64_t page_size = 0;
  std::optional<uint64_t> maximum_rows_read;
  std::optional<uint64_t> maximum_bytes_read;
  std::optional<std::string> version;
};

// "1.0/get".
struct GetArgs {
  std::optional<std::string> table;
  std::string id;
  bool is_system = false;
  std::optional<std::string> version;
};

// "1.0/queryStreamNext" and "1.0/queryCleanup".
struct QueryIdArgs {
  uint32_t query_id = 0;
};
using QueryStreamNextArgs = QueryIdArgs;
using QueryCleanupArgs = QueryIdArgs;

// "1.0/shallowMerge" (`value` is the patch) and "1.0/replace" (`value` is the new body).
struct UpdateArgs {
  std::optional<std::string> table;
  std::string id;
  json::Value value;
};
using ReplaceArgs = UpdateArgs;

// "1.0/insert".
struct InsertArgs {
  std::string table;
  json::Value value;
};

// "1.0/remove".
struct RemoveArgs {
  std::optional<std::string> table;
  std::string id;
};

// "1.0/cancel_job".
struct CancelJobArgs {
  std::string id;
};

// "1.0/storageDelete", "1.0/storageGetMetadata" and "1.0/storageGetUrl".
struct StorageIdArgs {
  std::string storage_id;
};

// "1.0/createFunctionHandle".
struct CreateFunctionHandleArgs {
  std::optional<std::string> name;
  std::optional<std::string> function_handle;
  std::optional<std::string> reference;
};

// "1.0/schedule". `ts` is in seconds since the Unix epoch.
struct ScheduleArgs {
  std::optional<std::string> name;
  std::optional<std::string> reference;
  std::optional<std::string> function_handle;
  double ts = 0;
  json::Value args;
};

// "1.0/runUdf".
struct RunUdfArgs {
  std::string udf_type;
  std::optional<std::string> name;
  std::optional<std::string> reference;
  std::optional<std::string> function_handle;
  json::Value args;
  // An object or array read later as the nested call's limits; none for null or absent.
  std::optional<json::Value> transaction_limits;
};

// The nested calls of actions: "1.0/actions/query" (`RunQueryArgs`), "1.0/actions/mutation"
// (`RunMutationArgs`) and "1.0/actions/action" (`RunActionArgs`), one layout for all three.
struct RunFunctionArgs {
  std::optional<std::string> name;
  std::optional<std::string> reference;
  std::optional<std::string> function_handle;
  json::Value args;
};

// "1.0/writeDeploymentAuditLog".
struct DeploymentAuditLogArgs {
  std::string action;
  json::Object metadata;
};

// "1.0/auditLog".
struct FunctionAuditLogArgs {
  json::Value body;
};

// "1.0/count".
struct CountArgs {
  std::string table;
};

// "1.0/db/normalizeId".
struct NormalizeIdArgs {
  std::string table;
  std::string id_string;
};

// "1.0/queryStream".
struct QueryStreamArgs {
  json::Value query;
  std::optional<std::string> version;
};

// "1.0/requireOperation".
struct RequireOperationArgs {
  std::string operation;
};

// "1.0/componentArgument".
struct ComponentArgumentArgs {
  std::string name;
};

// One reader per record. Each throws the reader's data error (see above).
QueryPageArgs read_query_page_args(const json::Value& v);
GetArgs read_get_args(const json::Value& v);
QueryStreamNextArgs read_query_stream_next_args(const json::Value& v);
QueryCleanupArgs read_query_cleanup_args(const json::Value& v);
UpdateArgs read_update_args(const json::Value& v);
ReplaceArgs read_replace_args(const json::Value& v);
InsertArgs read_insert_args(const json::Value& v);
RemoveArgs read_remove_args(const json::Value& v);
CancelJobArgs read_cancel_job_args(const json::Value& v);
StorageIdArgs read_storage_delete_args(const json::Value& v);
StorageIdArgs read_storage_get_metadata_args(const json::Value& v);
StorageIdArgs read_get_url_args(const json::Value& v);
CreateFunctionHandleArgs read_create_function_handle_args(const json::Value& v);
ScheduleArgs read_schedule_args(const json::Value& v);
RunUdfArgs read_run_udf_args(const json::Value& v);
RunFunctionArgs read_run_query_args(const json::Value& v);
RunFunctionArgs read_run_mutation_args(const json::Value& v);
RunFunctionArgs read_run_action_args(const json::Value& v);
// The actions' "1.0/createFunctionHandle": the same record, its array form in the order name,
// reference, functionHandle.
CreateFunctionHandleArgs read_action_create_function_handle_args(const json::Value& v);
DeploymentAuditLogArgs read_deployment_audit_log_args(const json::Value& v);
FunctionAuditLogArgs read_function_audit_log_args(const json::Value& v);
CountArgs read_count_args(const json::Value& v);
NormalizeIdArgs read_normalize_id_args(const json::Value& v);
QueryStreamArgs read_query_stream_args(const json::Value& v);
RequireOperationArgs read_require_operation_args(const json::Value& v);
ComponentArgumentArgs read_component_argument_args(const json::Value& v);

}  // namespace quorva::isolate::syscall_args
