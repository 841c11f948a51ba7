#pragma once
// Two checks that entry points of the application make before real work, each reading through a
// transaction it begins and drops without committing (nothing is written):
//
// - `canonicalized_function_path`: how a running action names another function (a function
//   path, a component reference or a function handle, as text) becomes the component path and
//   canonical function path the rest of the server works with. A handle decides alone; otherwise
//   exactly one of path and reference must be given (BadRequest
//   "MissingUdfPathOrFunctionReference" / "InvalidUdfPathOrFunctionReference"). Paths and
//   references resolve within the calling component; one that names a value or a system
//   function fails "Resource type not supported for internal query" (internal). Parse and
//   resolution errors pass through unchanged.
// - `bail_if_not_running`: BadRequest "BackendIsNotRunning" while the deployment is paused, as
//   the unauthenticated identity reads `_backend_state` ("Backend must have a state." without a
//   row, internal).
#include <optional>
#include <string>

#include "common/bootstrap_model/components/handles/function_handle.h"
#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/database.h"

namespace quorva::application {

runtime::Future<common::components::CanonicalizedComponentFunctionPath> canonicalized_function_path(
    const database::Database& db, common::identity::Identity identity,
    common::components::ComponentId component, std::optional<std::string> function_path,
    std::optional<std::string> reference, std::optional<std::string> function_handle);

// The function a live handle's record names, read as `identity`; the handle model's errors
// ("component {} missing", "Function handle not found") unchanged.
runtime::Future<common::components::CanonicalizedComponentFunctionPath> lookup_function_handle(
    const database::Database& db, common::identity::Identity identity,
    common::components::FunctionHandle handle);

runtime::Future<void> bail_if_not_running(const database::Database& db);

}  // namespace quorva::application
