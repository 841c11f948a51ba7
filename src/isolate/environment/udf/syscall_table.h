#pragma once
// The syscall handlers of a query or mutation by name: the synchronous ones, answered at once,
// and the asynchronous ones that run alone in a batch (every name but "1.0/get",
// "1.0/queryStreamNext" and "1.0/storageGetUrl", which the batch runs together, and
// "1.0/auditLog", which the batch answers itself).
//
// Arguments arrive parsed; answers are compact JSON text ("null" when there is nothing to
// answer). A handler's failure is thrown: with `ErrorMetadata` when it is meant for the
// developer, plain when it is internal.
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "isolate/environment/udf/syscall_provider.h"

namespace quorva::isolate {

using AsyncSyscallFn = runtime::Future<std::string> (*)(DatabaseUdfSyscallProvider& provider,
                                                        json::Value args);

// The handler of an unbatched asynchronous syscall; null for a name this table does not serve
// (the batch then answers "UnknownAsyncOperation").
AsyncSyscallFn find_async_syscall(std::string_view name);

// One synchronous syscall ("1.0/queryStream", "1.0/queryCleanup", "1.0/db/normalizeId",
// "1.0/requireOperation", "1.0/componentArgument"); any other name fails with `BadRequest`
// "UnknownOperation" ("Unknown operation {}").
json::Value syscall_impl(DatabaseUdfSyscallProvider& provider, std::string_view name,
                         const json::Value& args);

}  // namespace quorva::isolate
