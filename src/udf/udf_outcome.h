#pragma once
// The record of one finished run of a query or mutation, and the form in which a mutation's
// outcome leaves the mutation runner once its returned value has been checked against the
// function's return validator.
//
// `result` is the returned value as packed JSON text (shared, never re-encoded) or the JavaScript
// error the run ended with. An outcome built from an error (a run that failed before or instead of
// running code) has empty log lines, audit log lines, journal and trace, no memory, no user time
// and none of the observed flags.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/identity/inert_identity.h"
#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "events/audit_log_lines.h"
#include "events/log_lines.h"
#include "model/modules/function_validators.h"
#include "sync_types/duration.h"
#include "sync_types/serialized_args.h"
#include "udf/syscall_trace.h"
#include "value/json_packed_value.h"
#include "value/pending_value.h"
#include "value/table_mapping.h"

namespace quorva::udf {

using PackedResult = value::JsonPackedValue<value::PendingValue>;
using UdfResultBody = std::variant<PackedResult, errors::JsError>;
using RngSeed = std::array<uint8_t, 32>;

struct UdfOutcome {
  common::components::CanonicalizedComponentFunctionPath path;
  sync_types::SerializedArgs arguments;
  common::identity::InertIdentity identity;
  RngSeed rng_seed{};
  bool observed_rng = false;
  runtime::UnixTimestamp unix_timestamp;
  bool observed_time = false;
  bool observed_identity = false;
  // Console output, then the system warnings of the run.
  events::log_lines::LogLines log_lines;
  events::audit_log_lines::AuditLogLines audit_log_lines;
  common::query::QueryJournal journal;
  UdfResultBody result;
  SyscallTrace syscall_trace;
  std::optional<semver::Version> udf_server_version;
  uint64_t memory_in_mb = 0;
  sync_types::Duration user_execution_time;

  // A fresh random seed (32 draws of one byte) and the runtime's current time; everything else
  // empty.
  static UdfOutcome from_error(errors::JsError error,
                               common::components::CanonicalizedComponentFunctionPath path,
                               sync_types::SerializedArgs arguments,
                               common::identity::InertIdentity identity, runtime::Runtime& rt,
                               std::optional<semver::Version> udf_server_version);

  // For the query cache's bound: the function path's module and name (not its component), the
  // argument text, the identity, the log lines, the journal cursor's buffers, the result text or
  // the error, and the trace. Overflow is an internal failure.
  uint64_t heap_size() const;

  // The result's text, or the error; for callers that only read.
  bool is_error() const { return std::holds_alternative<errors::JsError>(result); }
};

struct ValidatedUdfOutcome {
  // How many mutations waited in the submitting client's session queue; absent over HTTP and
  // for outcomes built from an error.
  std::optional<uint64_t> mutation_queue_length;
  common::components::CanonicalizedComponentFunctionPath path;
  sync_types::SerializedArgs arguments;
  common::identity::InertIdentity identity;
  RngSeed rng_seed{};
  bool observed_rng = false;
  runtime::UnixTimestamp unix_timestamp;
  bool observed_time = false;
  bool observed_identity = false;
  events::log_lines::LogLines log_lines;
  common::query::QueryJournal journal;
  UdfResultBody result;
  SyscallTrace syscall_trace;
  std::optional<semver::Version> udf_server_version;
  uint64_t memory_in_mb = 0;
  sync_types::Duration user_execution_time;

  // Moves the outcome in (dropping its audit log lines) and checks a returned value against
  // `returns`: a rejected value becomes the error "ReturnsValidationError: ...". Never fails:
  // a value that does not read back or a failure inside the check is reported and the outcome
  // kept as it was. Result text that is not JSON breaks the outcome's invariant and stops the
  // process.
  static ValidatedUdfOutcome make(
      UdfOutcome outcome, const model::modules::ReturnsValidator& returns,
      const value::NamespacedTableMapping& table_mapping,
      const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
      std::optional<uint64_t> mutation_queue_length);

  static ValidatedUdfOutcome from_error(errors::JsError error,
                                        common::components::CanonicalizedComponentFunctionPath path,
                                        sync_types::SerializedArgs arguments,
                                        common::identity::InertIdentity identity,
                                        runtime::Runtime& rt,
                                        std::optional<semver::Version> udf_server_version);

  bool is_error() const { return std::holds_alternative<errors::JsError>(result); }
};

}  // namespace quorva::udf
