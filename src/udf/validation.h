#pragma once
// Function call validation: every call of a deployed query, mutation or action passes here
// before any of its code runs. The checks run in a fixed order: the deployment may run code, the
// path resolves to a function that exists and was pushed with a supported client library, the
// caller may call it, it is of the kind asked for, and its arguments convert, fit the size limit
// and pass the function's argument validator. A passed call is a `ValidatedPathAndArgs`, the only
// form the function runner takes, with the function's return validator for the caller to apply.
//
// Results follow the three-way convention of access.h: system errors are thrown, developer
// errors (`JsError`) returned for the caller to record as the call's outcome. Validation never
// writes; its reads (components, deployment state, configuration, modules, table mapping) stay in
// the caller's transaction either way.
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "model/modules/analyzed_function.h"
#include "model/modules/function_validators.h"
#include "sync_types/serialized_args.h"
#include "udf/access.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::udf {

template <typename T>
using Validated = std::variant<T, errors::JsError>;

struct ValidatedPathAndArgs {
  common::components::ResolvedComponentFunctionPath path;
  // The arguments exactly as received; the values parsed to check them are dropped.
  sync_types::SerializedArgs args;
  // The client library the component was pushed with; absent for system functions.
  std::optional<semver::Version> npm_version;
  // The module's analysis lets the runner keep and reuse the script context.
  bool reuse_context = false;
  VisibilityInfo visibility;

  // System functions ("_system/...") are checked for access only: no deployment state, module,
  // kind or argument checks, no version, no reuse, the empty return validator. Every other call:
  // the deployment's state (before the function's existence is looked at), the path's
  // resolution, the client library version, the module and function, blocked paths for old
  // clients, the return validator, then `new_inner`.
  static runtime::Future<
      Validated<std::pair<ValidatedPathAndArgs, model::modules::ReturnsValidator>>>
  new_with_returns_validator(database::Transaction& tx, common::components::PublicFunctionPath path,
                             sync_types::SerializedArgs args, common::functions::UdfType udf_type,
                             common::functions::AllowedVisibility allowed, bool allow_pending_args);
  // The same without the return validator.
  static runtime::Future<Validated<ValidatedPathAndArgs>> make(
      database::Transaction& tx, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args, common::functions::UdfType udf_type,
      common::functions::AllowedVisibility allowed, bool allow_pending_args);

  // The checks of a function already found: access, kind ("Trying to execute {}{} as {}, but it
  // is defined as {}.", NotFound "FunctionPathWrongType" with UDF_404_ON_BAD_PATH), arguments
  // (conversion, size, the argument validator: "ArgumentValidationError: {}").
  static Validated<ValidatedPathAndArgs> new_inner(
      common::functions::AllowedVisibility allowed, database::Transaction& tx,
      common::components::ResolvedComponentFunctionPath path, sync_types::SerializedArgs args,
      common::functions::UdfType udf_type, bool allow_pending_args,
      const model::modules::AnalyzedFunction& function, std::optional<semver::Version> npm_version,
      bool reuse_context);
};

// The checked path of an HTTP action router module.
struct ValidatedHttpPath {
  common::components::ResolvedComponentFunctionPath path;
  std::optional<semver::Version> npm_version;

  // The deployment's state, the component ("Component path not found", internal), the client
  // library version. Passes with the module's reuse flag beside (false when the module or its
  // analysis is missing).
  static runtime::Future<Validated<std::pair<ValidatedHttpPath, bool>>> make(
      database::Transaction& tx, common::components::ComponentPath component,
      sync_types::CanonicalizedUdfPath udf_path);
};

// The check of a function that another function schedules for `scheduled_ts` at `now`: at most
// 5 x 366 days ahead or behind (BadRequest "InvalidScheduledFunctionDelay"), arguments that
// convert (their developer error thrown as the error of the call), a module that exists and,
// when analysed, exports the function (BadRequest "InvalidScheduledFunction"). Kind, visibility
// and argument validator are not checked.
runtime::Future<
    std::pair<common::components::CanonicalizedComponentFunctionPath, value::QuorvaArray>>
validate_schedule_args(common::components::CanonicalizedComponentFunctionPath path,
                       std::vector<json::Value> args, runtime::UnixTimestamp scheduled_ts,
                       runtime::UnixTimestamp now, database::Transaction& tx);

}  // namespace quorva::udf
