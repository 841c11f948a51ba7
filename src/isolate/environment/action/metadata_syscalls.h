#pragma once
// The metadata and identity calls of actions: they answer from what the running action holds,
// never wait and ignore their argument, whatever it holds. Dispatched, timed and counted by
// `TaskExecutor::run_async_syscall` (action_syscalls.h).
#include "common/identity/identity.h"
#include "isolate/environment/action/action_syscalls.h"
#include "isolate/environment/action/task_executor.h"

namespace quorva::isolate::action {

// "1.0/getRequestMetadata": {"ip","userAgent","requestId","scheduledFunctionId","authToken"};
// "authToken" is the token a user identity was made from, null for every other identity.
JsonString async_syscall_getRequestMetadata(const ActionServices& services);
// "1.0/getFunctionMetadata": {"name","componentPath"}.
JsonString async_syscall_getFunctionMetadata(const ActionServices& services);
// "1.0/getDeploymentMetadata": {"name","region","class"}.
JsonString async_syscall_getDeploymentMetadata(const ActionServices& services);

// "1.0/getUserIdentity": the user's claims (also of the user an admin acts as), else null. An
// unknown identity that carries the error of a failed credential fails with that error, counted
// in "http_action_with_unknown_identity_total" and logged at info level.
JsonString user_identity(const common::identity::Identity& identity);

}  // namespace quorva::isolate::action
