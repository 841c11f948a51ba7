#pragma once
// Nested function calls: a query or mutation that calls another query or mutation runs it either
// through the pool (a new request on another worker, reached through the high-priority channel:
// its time counts towards the caller's system time) or in the caller's own isolate (`RunUdf`: a
// new context on top of the caller's, with the caller's budget and permit regained for the call:
// its time counts as the caller's user time).
#include <memory>
#include <string>
#include <variant>

#include "base/error/error.h"
#include "common/component_refs/function_paths.h"
#include "common/runtime/runtime.h"
#include "isolate/client.h"
#include "isolate/environment.h"
#include "isolate/timeout.h"

namespace quorva::isolate {

// What a same-isolate nested call needs of the running request. The caller is paused in its
// system call (`caller_pause`, with the permit suspended) while the nested function runs.
class RunUdf {
 public:
  RunUdf(runtime::RuntimePtr rt, Isolate& isolate, ContextCache& cache, Timeout& caller_timeout,
         PauseGuard& caller_pause, std::shared_ptr<UdfEnvironments> environments)
      : rt_(std::move(rt)),
        isolate_(isolate),
        cache_(cache),
        caller_timeout_(caller_timeout),
        caller_pause_(caller_pause),
        environments_(std::move(environments)) {}

  // Pushes a nested context, regains the caller's budget ("lost the suspended permit" when its
  // pause holds no permit), runs the nested function in the caller's isolate and pauses the
  // caller again, whatever the result.
  runtime::Future<UdfRunOutcome> execute_nested_udf(std::string client_id, UdfRequest request,
                                                    Payload environment_data);

 private:
  runtime::RuntimePtr rt_;
  Isolate& isolate_;
  ContextCache& cache_;
  Timeout& caller_timeout_;
  PauseGuard& caller_pause_;
  std::shared_ptr<UdfEnvironments> environments_;
};

// Where a nested call goes: the pool, or the caller's isolate.
using UdfCallback = std::variant<IsolateClient, RunUdf>;

runtime::Future<UdfRunOutcome> execute_nested_udf(UdfCallback& callback, std::string client_id,
                                                  UdfRequest request, Payload environment_data);

// A nested function's return value that does not unpack: the error's message becomes "Subquery
// {} return value invalid: {}" (the function's path as shown in messages, the former message);
// its code and tag stay.
errors::Error nested_return_value_invalid(
    const common::components::CanonicalizedComponentFunctionPath& path, errors::Error error);

}  // namespace quorva::isolate
