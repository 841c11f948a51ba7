#pragma once
// Who may call what through `ApplicationApi`, and what `execute_any_function` finds at a path.
#include <variant>

#include "application/api/api.h"
#include "common/functions/udf_type.h"
#include "database/transaction.h"

namespace quorva::application::api {

// Public entries serve only `SyncWorker`, `HttpApi` and `HttpEndpoint`; any other caller fails
// with the internal error "This method should not be used by internal callers.".
void check_public_caller(const FunctionCaller& caller);

// A component other than the root is reached only by the instance admin and the system (an
// admin acting as a user counts as neither): internal error "Only admin or system users can call
// functions on non-root components directly".
void check_component_access(const common::components::ComponentPath& component,
                            const Identity& identity);

// The kind of the function at `path`, or the `FunctionError` the caller receives for a function
// it may not run (an HTTP action for anyone; an internal function, or one without recorded
// visibility, for all but the instance admin). Reads in `tx`, which the caller drops. Fails with
// "Component path not found", Forbidden "SystemIdentityRequired" (a system module for anyone but
// the instance admin and the system), BadRequest "ModuleNotFound", BadRequest "FunctionNotFound"
// (also for every module of the dependencies directory) and "Expected analyze result for {}".
runtime::Future<std::variant<common::functions::UdfType, FunctionError>> find_any_function(
    database::Transaction& tx, const Identity& identity,
    const CanonicalizedComponentFunctionPath& path, bool redact, RequestId request_id);

}  // namespace quorva::application::api
