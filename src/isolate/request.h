#pragma once
// A unit of work of the isolate pool: one of eight kinds with its inputs and its one-shot reply
// channel, the client it belongs to and the trace of the code that submitted it.
//
// The inputs and outcomes of function runs are defined by the environments that run them (the
// query and mutation, action and analysis environments, above this layer): the pool carries them
// as `Payload`s, and looks only at the facts named here (function path and kind, whether the run
// may reuse a saved context, whether the outcome holds a JavaScript error).
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/auth/auth_config.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/component_refs/function_paths.h"
#include "common/component_refs/resource.h"
#include "common/components/component_definition_path.h"
#include "common/env_vars/environment_variables.h"
#include "common/errors/js_error.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/schemas/database_schema.h"
#include "common/tracing/span_helpers.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/context_cache.h"
#include "isolate/metrics.h"
#include "isolate/payload.h"
#include "metrics/timer.h"
#include "sync_types/identifier.h"
#include "sync_types/module_path.h"

namespace quorva::isolate {

class IsolateClient;

// A reply: the value, or the error the request failed with.
template <typename T>
using Result = std::variant<T, errors::Error>;
template <typename T>
using ReplySender = runtime::OneShotSender<Result<T>>;
template <typename T>
using ReplyReceiver = runtime::OneShotReceiver<Result<T>>;

using EnvironmentVariables =
    std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;

// ---- Inputs and outcomes of function runs.

struct UdfRequest {
  common::components::CanonicalizedComponentFunctionPath path;
  // Query or Mutation.
  common::functions::UdfType udf_type = common::functions::UdfType::Query;
  // Set when the run may reuse a context saved by an earlier run of the same module and
  // component: the key of such a context.
  std::optional<SavedContextKey> context_reuse;
  // The validated arguments, the transaction and the other run inputs.
  Payload inputs;
};

// A query's or mutation's reply: the transaction back, and the function outcome.
struct UdfRunOutcome {
  Payload transaction;
  Payload outcome;
  // The outcome records a JavaScript error thrown by the function.
  bool developer_error = false;
  // When the worker sent it, while call stages are recorded (call_stages.h).
  std::chrono::steady_clock::time_point replied_at{};
};

struct ActionRequest {
  common::components::CanonicalizedComponentFunctionPath path;
  // The validated path and arguments, the snapshot's transaction, the identity, the fetch
  // clients and the log-line sender.
  Payload inputs;
};

struct HttpActionRequest {
  common::components::CanonicalizedComponentFunctionPath path;
  // The route, the request head and body, the identity, the transaction, the fetch clients, the
  // log-line sender and the response streamer.
  Payload inputs;
};

// An action's or HTTP action's reply.
struct FunctionRunOutcome {
  Payload outcome;
  bool developer_error = false;
};

// One pushed module as the analysis sees it.
struct AnalyzeModule {
  std::string source;
  std::optional<std::string> source_map;
  common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;
};
using AnalyzeModules = std::map<sync_types::CanonicalizedModulePath, AnalyzeModule>;

struct AnalyzeInputs {
  // The function runtime settings of the deployment (import-time seed, version, timestamp).
  std::shared_ptr<const Payload> udf_config;
  sync_types::CanonicalizedModulePath path;
  std::shared_ptr<const AnalyzeModules> modules;
  EnvironmentVariables environment_variables;
};
// The analysed module, or the JavaScript error analysing it raised.
using AnalyzeOutcome = std::variant<Payload, errors::JsError>;

struct EvaluateSchemaInputs {
  std::string bundle;
  std::optional<std::string> source_map;
  std::array<uint8_t, 32> rng_seed{};
  runtime::UnixTimestamp unix_timestamp;
};

struct EvaluateAuthConfigInputs {
  std::string bundle;
  std::optional<std::string> source_map;
  EnvironmentVariables environment_variables;
};

struct DefinitionModule {
  std::string source;
  std::optional<std::string> source_map;
};

struct EvaluateAppDefinitionsInputs {
  DefinitionModule app_definition;
  std::map<common::components::ComponentDefinitionPath, DefinitionModule> component_definitions;
  std::set<std::pair<common::components::ComponentDefinitionPath,
                     common::components::ComponentDefinitionPath>>
      dependency_graph;
  EnvironmentVariables user_environment_variables;
  EnvironmentVariables system_environment_variables;
};
using EvaluatedDefinitions =
    std::map<common::components::ComponentDefinitionPath, common::components::ComponentDefinitionMetadata>;

using ComponentArguments = std::map<sync_types::Identifier, common::components::Resource>;
struct EvaluateComponentInitializerInputs {
  std::shared_ptr<const EvaluatedDefinitions> evaluated_definitions;
  common::components::ComponentDefinitionPath path;
  DefinitionModule definition;
  // The component's name: the key of its initializer among the definition's callbacks.
  std::string name;
  ComponentArguments args;
};

// ---- The eight kinds.

struct UdfKind {
  UdfRequest request;
  // The deployment services of the run, built by the caller.
  Payload environment_data;
  // Started when the request was made; the worker stops it as it starts the request.
  std::unique_ptr<metrics::Timer> queue_timer;
  // Set when nested calls of the run go through the pool.
  std::shared_ptr<IsolateClient> nested_client;
  ReplySender<UdfRunOutcome> reply;
};

struct ActionKind {
  ActionRequest request;
  Payload environment_data;
  // Started when the request was made; the worker stops it as it starts the request.
  std::unique_ptr<metrics::Timer> queue_timer;
  ReplySender<FunctionRunOutcome> reply;
};

struct HttpActionKind {
  HttpActionRequest request;
  Payload environment_data;
  // Started when the request was made; the worker stops it as it starts the request.
  std::unique_ptr<metrics::Timer> queue_timer;
  ReplySender<FunctionRunOutcome> reply;
};

struct AnalyzeKind {
  AnalyzeInputs inputs;
  ReplySender<AnalyzeOutcome> reply;
};

struct EvaluateSchemaKind {
  EvaluateSchemaInputs inputs;
  ReplySender<common::schemas::DatabaseSchema> reply;
};

struct EvaluateAuthConfigKind {
  EvaluateAuthConfigInputs inputs;
  ReplySender<common::auth::AuthConfig> reply;
};

struct EvaluateAppDefinitionsKind {
  EvaluateAppDefinitionsInputs inputs;
  ReplySender<EvaluatedDefinitions> reply;
};

struct EvaluateComponentInitializerKind {
  EvaluateComponentInitializerInputs inputs;
  ReplySender<ComponentArguments> reply;
};

using RequestKind =
    std::variant<UdfKind, ActionKind, HttpActionKind, AnalyzeKind, EvaluateSchemaKind,
                 EvaluateAuthConfigKind, EvaluateAppDefinitionsKind, EvaluateComponentInitializerKind>;

struct Request {
  RequestKind kind;
  SharedClientId client_id;
  common::tracing::EncodedSpan parent_trace;
};

// Consumes the request and sends `error` as its reply; dropped silently when nobody waits.
void send_error(Request request, errors::Error error);
// Whether the caller has stopped waiting.
bool is_response_closed(const Request& request);
// `send_error` with the queue's `ExpiredInQueue` wrapped in the "expired_in_queue" rejection.
void expire(Request request);
// `send_error` with the rejection of `reason`.
void reject(Request request, RejectionReason reason);
// The key a query or mutation request that may reuse a saved context looks for; none otherwise.
std::optional<SavedContextKey> context_reuse_key(const Request& request);
// The error of a rejection: a root made of the reason's metadata (which counts the rejection).
errors::Error rejection_error(RejectionReason reason);

}  // namespace quorva::isolate
