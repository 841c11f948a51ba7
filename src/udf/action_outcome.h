#pragma once
// The record of one finished action run, and the form in which the action runner logs and
// returns it once its returned value has been checked against the function's return validator.
//
// Actions run outside transactions: they have no random seed, no observed flags, no journal and no
// log lines in their outcome (their log lines are streamed while they run). `result` is the
// returned value as packed JSON text or the JavaScript error the action ended with.
#include <optional>
#include <variant>

#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/identity/inert_identity.h"
#include "common/runtime/runtime.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "model/modules/function_validators.h"
#include "sync_types/duration.h"
#include "sync_types/serialized_args.h"
#include "udf/syscall_trace.h"
#include "value/json_packed_value.h"
#include "value/table_mapping.h"

namespace quorva::udf {

using ActionResult = std::variant<value::JsonPackedValue<value::QuorvaValue>, errors::JsError>;

struct ActionOutcome {
  common::components::CanonicalizedComponentFunctionPath path;
  sync_types::SerializedArgs arguments;
  common::identity::InertIdentity identity;
  // When the action started (or, for an outcome built from an error, when it was built).
  runtime::UnixTimestamp unix_timestamp;
  // Time spent running user code, when known.
  std::optional<sync_types::Duration> user_execution_time;
  ActionResult result;
  SyscallTrace syscall_trace;
  std::optional<semver::Version> udf_server_version;

  bool is_error() const { return std::holds_alternative<errors::JsError>(result); }
};

struct ValidatedActionOutcome {
  common::components::CanonicalizedComponentFunctionPath path;
  sync_types::SerializedArgs arguments;
  common::identity::InertIdentity identity;
  runtime::UnixTimestamp unix_timestamp;
  std::optional<sync_types::Duration> user_execution_time;
  ActionResult result;
  SyscallTrace syscall_trace;
  std::optional<semver::Version> udf_server_version;

  // Moves the outcome in and checks a returned value against `returns`: a rejected value becomes
  // the error "ReturnsValidationError: ...". Never fails (see returns_check.h).
  static ValidatedActionOutcome make(
      ActionOutcome outcome, const model::modules::ReturnsValidator& returns,
      const value::NamespacedTableMapping& table_mapping,
      const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping);

  // An outcome whose result is `error`, timestamped with the runtime's wall clock, with an empty
  // trace and no user execution time. A clock before the epoch stops the process ("Failed to
  // compute unix timestamp").
  static ValidatedActionOutcome from_error(
      errors::JsError error, common::components::CanonicalizedComponentFunctionPath path,
      sync_types::SerializedArgs arguments, common::identity::InertIdentity identity,
      runtime::Runtime& rt, std::optional<semver::Version> udf_server_version);

  // The outcome of an action that failed for a system reason: the error as the user sees it
  // (`JsError::from_error_ref`: its user-facing message when it has one), the given timestamp, an
  // empty trace, no execution time and no library version.
  static ValidatedActionOutcome from_system_error(
      common::components::CanonicalizedComponentFunctionPath path,
      sync_types::SerializedArgs arguments, common::identity::InertIdentity identity,
      runtime::UnixTimestamp unix_timestamp, const errors::Error& error);

  bool is_error() const { return std::holds_alternative<errors::JsError>(result); }
};

}  // namespace quorva::udf
