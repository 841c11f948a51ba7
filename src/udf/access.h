#pragma once
// The checks in front of every function call that are not about the call itself: may this
// caller see the function, what does it see when not (or when the function does not exist), is
// the path one that old client libraries must not reach, with which client library was the
// function pushed, and is the deployment running.
//
// Results are three-way. A system error is thrown (it carries an `ErrorMetadata` or is an
// internal error) and propagates to the caller's caller. A developer error (`JsError`, a message
// only) is returned: the calling layer records it as the failed outcome of the call, exactly as
// if the function had thrown it. Anything else is a pass.
//
// A public caller (a user, or no or a failed credential) that may not see a function gets the
// same answer as for a missing function, so internal functions, system functions and functions
// of child components cannot be told from missing ones.
#include <optional>
#include <variant>

#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/errors/js_error.h"
#include "common/functions/udf_type.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "model/modules/analyzed_function.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::udf {

// A developer error to record as the call's outcome, or none for a pass.
using CheckFailure = std::optional<errors::JsError>;

// The access facts of one function, kept with a validated call so that a cached query result
// can be re-checked for a later caller.
struct VisibilityInfo {
  common::components::ComponentId component;
  // A function of a system module ("_system/..."): no analysed visibility.
  bool is_system = false;
  std::optional<model::modules::Visibility> visibility;

  // In order: an admin acting as a user must hold ActAsUser and counts as privileged after it;
  // system functions are hidden from public callers (AllowedVisibility is not asked); `All`
  // passes; a missing visibility is the internal error "No visibility found for analyzed
  // function"; internal functions are hidden from public callers and need RunInternalQueries,
  // RunInternalMutations or RunInternalActions (actions and HTTP actions) of privileged ones;
  // public functions of the root pass, those of a child component are hidden from public
  // callers and need ViewData (queries) or WriteData (the rest). `path` names the function in
  // the missing-function answer.
  CheckFailure check_access(common::functions::AllowedVisibility allowed,
                            const common::identity::Identity& identity,
                            common::functions::UdfType udf_type,
                            const common::components::PublicFunctionPath& path) const;

  friend bool operator==(const VisibilityInfo&, const VisibilityInfo&) = default;
};

// "Could not find public function for '{path}'{ in 'component'}." with the path in its user form
// (no ".js", no "default" function): the developer error, or with UDF_404_ON_BAD_PATH thrown as
// NotFound "FunctionPathNotFound".
errors::JsError missing_or_internal_error(const common::components::PublicFunctionPath& path);

// Root-component functions under "betterAuth/" (with the slash; case-sensitive).
bool should_block_path(const common::components::ResolvedComponentFunctionPath& path);

// Below this client library version, blocked paths are treated as missing.
const semver::Version& MIN_NPM_VERSION_FOR_BETTER_AUTH();

// The client library version the function's component was pushed with (its `_udf_config`).
// Versions at or below the npm "unsupported" threshold get "Quorva functions at or below version
// {} are no longer supported. ..."; without a config row, a module that lists the function (or
// was never analysed) gets the same message and anything else the missing-function answer.
runtime::Future<std::variant<semver::Version, errors::JsError>> udf_version(
    const common::components::ResolvedComponentFunctionPath& path, database::Transaction& tx);

// The developer error "Cannot run functions while this deployment is paused. ..." while the
// deployment is paused, then "This deployment has been disabled because it exceeded a configured
// usage limit. ..." while a usage limit disables it; "Backend must have a state." (internal)
// without a state row.
runtime::Future<CheckFailure> fail_while_not_running(database::Transaction& tx);

}  // namespace quorva::udf
