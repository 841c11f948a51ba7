// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The HTTP action run: the router's route lookup, the request handed to `runRequest`, the
// response streamed to the caller, the outcome.
#include "base/error/error.h"
#include "isolate/environment/action/action_environment.h"

namespace quorva::isolate::action {

runtime::Future<FunctionRunOutcome> run_http_action(RunContext, HttpActionRequest, Payload,
                                                    ConcurrencyPermit) {
  throw errors::Error("run_http_action is not built yet");
  co_return FunctionRunOutcome{};
}

}  // namespace quorva::isolate::action
