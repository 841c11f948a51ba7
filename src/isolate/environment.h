#pragma once
// What the isolate worker hands to the environments that run requests in its isolate.
//
// The environments themselves (queries and mutations, actions and HTTP actions, module
// analysis, and the deploy-time evaluations of schema, auth config, app and component
// definitions) are built above this layer and reached through these interfaces, which the
// worker's configuration holds. Each run is given the isolate, its context cache, the request's
// concurrency permit (which the run's time budget takes over) and the flag `isolate_clean`, which
// the run sets once the user code has finished and the microtask queue and the platform's
// pending tasks were drained; an isolate whose run did not set it is replaced.
#include <memory>
#include <string>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/context_cache.h"
#include "isolate/isolate.h"
#include "isolate/request.h"

namespace quorva::isolate {

struct RunContext {
  runtime::RuntimePtr rt;
  Isolate& isolate;
  ContextCache& context_cache;
  bool& isolate_clean;
  SharedClientId client_id;
};

// A nested query or mutation run in the caller's own isolate: the context pushed for it on the
// execution handle, and the caller's time budget, regained for the length of the call.
struct NestedRunContext {
  runtime::RuntimePtr rt;
  Isolate& isolate;
  ContextCache& context_cache;
  uint64_t context_id;
  Timeout& caller_timeout;
  SharedClientId client_id;
};

class UdfEnvironments {
 public:
  virtual ~UdfEnvironments() = default;
  // Runs a query or mutation. `requester_gone` is set once the caller stops waiting.
  // `nested_client`, when set, is where the run's nested calls go.
  virtual runtime::Future<UdfRunOutcome> run(RunContext ctx, UdfRequest request,
                                             Payload environment_data,
                                             std::shared_ptr<IsolateClient> nested_client,
                                             ConcurrencyPermit permit,
                                             std::shared_ptr<runtime::AsyncEvent> requester_gone) = 0;
  // Runs a nested query or mutation in a new context of the running isolate; pops that context
  // when it ends, a context-level termination becoming the nested run's result.
  virtual runtime::Future<UdfRunOutcome> run_nested(NestedRunContext ctx, UdfRequest request,
                                                    Payload environment_data) = 0;
};

class ActionEnvironments {
 public:
  virtual ~ActionEnvironments() = default;
  virtual runtime::Future<FunctionRunOutcome> run_action(
      RunContext ctx, ActionRequest request, Payload environment_data, ConcurrencyPermit permit,
      std::shared_ptr<runtime::AsyncEvent> requester_gone) = 0;
  virtual runtime::Future<FunctionRunOutcome> run_http_action(RunContext ctx,
                                                              HttpActionRequest request,
                                                              Payload environment_data,
                                                              ConcurrencyPermit permit) = 0;
};

class AnalyzeEnvironments {
 public:
  virtual ~AnalyzeEnvironments() = default;
  virtual runtime::Future<AnalyzeOutcome> analyze(RunContext ctx, AnalyzeInputs inputs,
                                                  ConcurrencyPermit permit) = 0;
};

// The deploy-time evaluations. They never set `isolate_clean`: an isolate that served one is
// replaced.
class DeployEvaluations {
 public:
  virtual ~DeployEvaluations() = default;
  virtual runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      RunContext ctx, EvaluateSchemaInputs inputs, ConcurrencyPermit permit) = 0;
  virtual runtime::Future<common::auth::AuthConfig> evaluate_auth_config(
      RunContext ctx, EvaluateAuthConfigInputs inputs, ConcurrencyPermit permit) = 0;
  virtual runtime::Future<EvaluatedDefinitions> evaluate_app_definitions(
      RunContext ctx, EvaluateAppDefinitionsInputs inputs, ConcurrencyPermit permit) = 0;
  virtual runtime::Future<ComponentArguments> evaluate_component_initializer(
      RunContext ctx, EvaluateComponentInitializerInputs inputs, ConcurrencyPermit permit) = 0;
};

// The environments of one pool. A kind whose environment is missing fails its requests with
// "no {kind} environment in the {pool} isolate pool".
struct Environments {
  std::shared_ptr<UdfEnvironments> udf;
  std::shared_ptr<ActionEnvironments> action;
  std::shared_ptr<AnalyzeEnvironments> analyze;
  std::shared_ptr<DeployEvaluations> evaluations;
};

}  // namespace quorva::isolate
