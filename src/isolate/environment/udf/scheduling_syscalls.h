#pragma once
// The scheduling syscalls of mutations, each alone in its batch:
// - "1.0/schedule" {name | reference | functionHandle, ts (seconds since the epoch), args}
//   writes a job into the running component's `_scheduled_jobs` (its arguments into
//   `_scheduled_job_args`) and answers the job's `_scheduled_functions` id as a JSON string;
// - "1.0/cancel_job" {id} cancels an open job by that id and answers null.
// Both work inside the run's transaction: a job exists for the executor once the mutation
// commits, and the transaction's limits count the functions one mutation schedules.
#include <string>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "isolate/environment/udf/syscall_provider.h"

namespace quorva::isolate::async_syscall {

// Refusals, in order: the arguments ("scheduler"; "ts" for a negative or too large time), a
// value resource ("InvalidResource"), the run's clock ("NoDateDuringImport"), the phase, a time
// more than five years away ("InvalidScheduledFunctionDelay"), the target's arguments (the
// developer's error) and module ("InvalidScheduledFunction"), a system module without the system
// identity ("SystemIdentityRequired"), the transaction's limits ("TooManyFunctionsScheduled",
// "ScheduledFunctionsArgumentsTooLarge"). Marks the run as time-dependent once the clock is read.
runtime::Future<std::string> schedule(DatabaseUdfSyscallProvider& provider, json::Value args);

// The id must be of `_scheduled_functions` in the running component (BadRequest
// "InvalidArgument" "Invalid scheduled function ID. ..."). A finished or missing job is left
// alone. A scheduled mutation canceling its own job is refused ("ScheduledFunctionCancelingItself")
// when built with server library 1.50.0 or later, and otherwise only warned about in its log.
runtime::Future<std::string> cancel_job(DatabaseUdfSyscallProvider& provider, json::Value args);

}  // namespace quorva::isolate::async_syscall
