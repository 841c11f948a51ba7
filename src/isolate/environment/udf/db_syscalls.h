#pragma once
// The asynchronous document syscalls of queries and mutations that run alone in their batch:
// reading one page of a query ("1.0/queryPage"), counting a table ("1.0/count") and the four
// writes ("1.0/insert", "1.0/shallowMerge", "1.0/replace", "1.0/remove").
//
// Each takes the run's provider and the parsed arguments and answers the JSON text of its result,
// or throws: `BadRequest` for what the developer's code caused (argument errors come as
// "InvalidArgument" naming the call as the script wrote it: "queryPage", "db.count",
// "db.insert", "db.patch", "db.replace", "db.delete"), a plain error for internal failures. A
// failed call undoes nothing the model already did in the transaction; the run as a whole decides
// what is committed.
//
// Order of checks: insert reads its arguments and refuses system tables before asking for the
// transaction, so at import time a bad table name is reported rather than the import-time
// refusal; patch, replace and delete ask for the transaction first; queryPage and count check
// their arguments first.
#include <string>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "isolate/environment/udf/syscall_provider.h"

namespace quorva::isolate::async_syscall {

// The most documents a page may hold before it is marked "SplitRecommended".
inline constexpr size_t kSplitRecommendedDocuments = 6144;

runtime::Future<std::string> query_page(DatabaseUdfSyscallProvider& provider, json::Value args);
runtime::Future<std::string> count(DatabaseUdfSyscallProvider& provider, json::Value args);
runtime::Future<std::string> insert(DatabaseUdfSyscallProvider& provider, json::Value args);
runtime::Future<std::string> shallow_merge(DatabaseUdfSyscallProvider& provider, json::Value args);
runtime::Future<std::string> replace(DatabaseUdfSyscallProvider& provider, json::Value args);
runtime::Future<std::string> remove(DatabaseUdfSyscallProvider& provider, json::Value args);

}  // namespace quorva::isolate::async_syscall
