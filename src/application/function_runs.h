#pragma once
// The application's roads for running functions on behalf of a caller: queries at a timestamp,
// mutations, actions and HTTP actions.
//
// Each road decides once per call, in a short transaction that is never committed, whether the
// caller sees the function's console lines and error details (`LogVisibility`), hands the run to
// the dispatcher (`ApplicationFunctionRunner`) and answers in the client-facing, redacted form.
// Errors whose code is a deterministic user error (`BadRequest`, `Conflict`, `Unauthenticated`,
// `AuthUpdateFailed`, `Forbidden`, `PaginationLimit`) come back inside the result of a query or
// a mutation; every other error, and every error of an action, is thrown.
//
// Actions of client-facing or test callers and every HTTP action run on a background task of
// their own ("run_action", "run_http_action"), so that they finish even when the caller stops
// waiting; the task bodies are in action_tasks.h.
//
// `FunctionRuns` is a small value over shared handles (and the application's key broker, which
// must outlive every call): copies are cheap and any number of tasks use one at once. It keeps no
// state between calls and takes no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "application/application_function_runner/application_function_runner.h"
#include "application/function_log/redaction.h"
#include "common/component_refs/function_paths.h"
#include "common/execution_context/request_context.h"
#include "common/functions/function_caller.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "database/database.h"
#include "database/token.h"
#include "keybroker/broker.h"
#include "model/session_requests/types.h"
#include "sync_types/serialized_args.h"
#include "sync_types/timestamp.h"
#include "udf/http_action.h"
#include "value/json_packed_value.h"

namespace quorva::application {

using function_log::RedactedJsError;
using function_log::RedactedLogLines;

// A query's answer: its value or its (redacted) error, its lines, the read set to subscribe with
// and the sealed journal for the next page (none when the journal has no end cursor).
struct RedactedQueryReturn {
  std::variant<value::JsonPackedValue<value::QuorvaValue>, RedactedJsError> result;
  RedactedLogLines log_lines;
  database::Token token;
  std::optional<std::string> journal;
};

struct RedactedMutationReturn {
  value::JsonPackedValue<value::QuorvaValue> value;
  RedactedLogLines log_lines;
  // The commit timestamp of the mutation.
  sync_types::Timestamp ts;
};
struct RedactedMutationError {
  RedactedJsError error;
  RedactedLogLines log_lines;
};
using RedactedMutationResult = std::variant<RedactedMutationReturn, RedactedMutationError>;

struct RedactedActionReturn {
  value::JsonPackedValue<value::QuorvaValue> value;
  RedactedLogLines log_lines;
};
struct RedactedActionError {
  RedactedJsError error;
  RedactedLogLines log_lines;
};
using RedactedActionResult = std::variant<RedactedActionReturn, RedactedActionError>;

// Who started a run decides whether the facade waits on the caller's own task or on a task of its
// own: client-facing and test callers get a "run_action" task; cron, scheduler and action callers
// run inline.
bool runs_action_on_own_task(const common::functions::FunctionCaller& caller);

class FunctionRuns {
 public:
  FunctionRuns(runtime::RuntimePtr runtime, database::Database database,
               const keybroker::KeyBroker& key_broker,
               function_log::LogVisibilityPtr log_visibility,
               std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner)
      : runtime_(std::move(runtime)),
        database_(std::move(database)),
        key_broker_(&key_broker),
        log_visibility_(std::move(log_visibility)),
        runner_(std::move(runner)) {}

  // Runs the query at `ts`. `journal`: none; empty (no cursor yet); or the sealed journal text a
  // previous page answered. `query_run_reason` reaches the function log unchanged (0 first run,
  // 1 after a data change, 2 after an identity change).
  runtime::Future<RedactedQueryReturn> read_only_udf_at_ts(
      common::execution_context::RequestContext request,
      common::components::PublicFunctionPath path, sync_types::SerializedArgs args,
      common::identity::Identity identity, common::types::RepeatableTimestamp ts,
      std::optional<std::string> journal, common::functions::FunctionCaller caller,
      uint8_t query_run_reason) const;

  // Subscribes the token's read set and completes once a later commit overlaps it, with that
  // commit's timestamp when known. Fails at once when the subscription cannot be made.
  runtime::Future<std::optional<sync_types::Timestamp>> subscribe_and_wait_for_invalidation(
      database::Token token) const;

  // Runs a mutation to its commit through the dispatcher's retry loop. The mutation identifier
  // and queue length reach the dispatcher unchanged.
  runtime::Future<RedactedMutationResult> mutation_udf(
      common::execution_context::RequestContext request,
      common::components::PublicFunctionPath path, sync_types::SerializedArgs args,
      common::identity::Identity identity,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      common::functions::FunctionCaller caller,
      std::optional<uint64_t> mutation_queue_length) const;

  // Runs an action; any error of the run is thrown.
  runtime::Future<RedactedActionResult> action_udf(
      common::execution_context::RequestContext request,
      common::components::PublicFunctionPath path, sync_types::SerializedArgs args,
      common::identity::Identity identity, common::functions::FunctionCaller caller) const;

  // Runs an HTTP action on a "run_http_action" task, its response written to `response_streamer`
  // while it runs. A JavaScript error of the action becomes the redacted error response, sent
  // through this call's copy of the streamer; a part that cannot be sent fails the call.
  runtime::Future<void> http_action_udf(udf::HttpActionRequest request,
                                        udf::HttpActionResponseStreamer response_streamer,
                                        common::identity::Identity identity,
                                        common::execution_context::RequestContext request_context,
                                        common::functions::FunctionCaller caller) const;

  // True: this call's lines and errors are redacted for the caller. Asked in a transaction of its
  // own that is dropped without commit.
  runtime::Future<bool> should_redact(const common::identity::Identity& identity,
                                      const common::functions::FunctionCaller& caller) const;

 private:
  runtime::RuntimePtr runtime_;
  database::Database database_;
  const keybroker::KeyBroker* key_broker_;
  function_log::LogVisibilityPtr log_visibility_;
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner_;
};

}  // namespace quorva::application
