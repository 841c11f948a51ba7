#pragma once
// What an action run and an HTTP action run share around their script: the deployment's part of
// the environment's services, the wall clock of the outcome, and one turn in a fresh context of
// the isolate with the environment in its request state, from opening the scope to taking the
// environment back.

// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "isolate/context_slots.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/request_scope.h"

namespace quorva::isolate::action {

// The request state of a run's context, and the environment in it.
inline RequestState<ActionEnvironment>& state_of(v8::Local<v8::Context> context) {
  auto* state = get_context_slot<RequestState<ActionEnvironment>>(context);
  if (state == nullptr) throw errors::Error("ContextState disappeared?");
  return *state;
}

inline ActionEnvironment& environment_of(v8::Local<v8::Context> context) {
  return state_of(context).environment;
}

// The services a run takes from the deployment's environment data.
inline void add_deployment_services(ActionServices& services, const UdfEnvironmentData& data) {
  services.key_broker = data.key_broker;
  services.deployment_name = data.deployment.name;
  services.deployment_region = data.deployment.region;
  services.deployment_class = data.deployment.deployment_class;
}

inline runtime::UnixTimestamp run_wall_clock(runtime::Runtime& rt) {
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt.system_time());
  if (!now) throw errors::Error("Failed to compute unix timestamp");
  return *now;
}

// A run's end in its context: what the body gave (or the failure that ended it) and the
// environment taken back.
template <typename R>
struct ContextRun {
  std::variant<R, errors::Error> result;
  std::optional<ActionEnvironment> environment;
};

// Runs `body` in a fresh context of the started request's isolate, with `environment` in the
// context's request state. `body(isolate, context, execution scope, environment)` gives a
// `runtime::Future<R>`; a throw becomes the failure. Then, still in the scope, the recorded
// termination (named by `label`) is taken and handed to `on_end(environment, result,
// termination)`, which decides what it makes of the result; the context is checkpointed, the
// isolate marked clean, and the environment taken back.
template <typename R, typename Body, typename OnEnd>
runtime::Future<ContextRun<R>> run_in_fresh_context(RunContext& ctx,
                                                    Isolate::StartedRequest& started,
                                                    ActionEnvironment environment,
                                                    std::string label, Body& body, OnEnd& on_end) {
  v8::Isolate* isolate = ctx.isolate.v8_isolate();
  ContextRun<R> out{errors::Error("the run did not start"), std::nullopt};
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> context = ctx.context_cache.get_or_create_fresh_context(isolate);
  v8::Context::Scope entered(context);
  std::optional<RequestScope<ActionEnvironment>> scope;
  scope.emplace(RequestScope<ActionEnvironment>::open(
      context, started.handle, RequestState<ActionEnvironment>(ctx.rt, std::move(environment)),
      true));
  ActionEnvironment& env = scope->state().environment;
  try {
    ExecutionScope execution(isolate, context, &env);
    R result = co_await body(isolate, context, execution, env);
    out.result = std::move(result);
  } catch (...) {
    out.result = errors::current_exception_as_error();
  }
  std::optional<errors::JsError> terminated;
  try {
    terminated = started.handle.take_termination_error(label);
  } catch (...) {
    out.result = errors::current_exception_as_error();
  }
  scope->checkpoint();
  ctx.isolate_clean = true;
  on_end(env, out.result, std::move(terminated));
  try {
    out.environment.emplace(std::move(*scope).take_environment());
  } catch (...) {
    scope.reset();
    throw;
  }
  scope.reset();
  co_return out;
}

}  // namespace quorva::isolate::action
