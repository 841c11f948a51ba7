#pragma once
// The one object per deployment through which every run of a deployed function passes.
//
// It admits each run under the concurrency limit of its kind, runs queries at a chosen snapshot
// through the query result cache, runs client mutations in a retry loop that answers repeated
// requests from their stored record, runs actions in the isolate pool or the Node executor,
// routes HTTP actions, evaluates pushed code at deploy time, and answers the calls that running
// actions make back into the server (it is the function runner's `ActionCallbacks`).
//
// It starts no thread and keeps no state beyond its limiters: its fields are read-only after
// construction and every component synchronises itself, so any number of tasks use it at once.
// The facade builds it with `create`, keeps the shared handle for the life of the deployment and
// registers it with the function runner (`set_action_callbacks`).
//
// The operations are defined beside the Parts of the dispatch layer they belong to:
// function_router.cc and application_function_runner.cc (construction, queries at a timestamp,
// the backend state guard), mutation_run.cc and retry_loop.cc, action_run.cc and
// action_callbacks.cc, http_routing.cc and deploy_eval.cc, and the callbacks' bodies.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application/application_function_runner/function_execution_log.h"
#include "application/application_function_runner/function_router.h"
#include "application/application_function_runner/limiter.h"
#include "application/application_function_runner/mutation_types.h"
#include "application/application_function_runner/query_types.h"
#include "application/audit_log_client.h"
#include "application/cache/cache_manager.h"
#include "base/json/json.h"
#include "common/auth/auth_config.h"
#include "common/bootstrap_model/components/handles/function_handle.h"
#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/execution_context/request_context.h"
#include "common/functions/function_caller.h"
#include "common/functions/http_action_route.h"
#include "common/functions/udf_type.h"
#include "common/identity/identity.h"
#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "common/schemas/database_schema.h"
#include "common/types/repeatable_timestamp.h"
#include "database/database.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "events/log_lines.h"
#include "function_runner/function_runner.h"
#include "keybroker/broker.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/file_storage/types.h"
#include "model/session_requests/types.h"
#include "model/source_packages/types.h"
#include "node_executor/node_actions.h"
#include "storage/storage.h"
#include "sync_types/serialized_args.h"
#include "udf/action_callbacks.h"
#include "udf/action_outcome.h"
#include "udf/http_action.h"
#include "udf/udf_outcome.h"
#include "value/id_v6.h"
#include "value/json_packed_value.h"

// Built beside the dispatch layer: the user file storage of storage calls made from actions, the
// source maps of Node actions' error frames and the record of a finished action run.
namespace quorva::file_storage {
class TransactionalFileStorage;
}
namespace quorva::application::function_log {
class SourceMapCache;
struct ActionCompletion;
}  // namespace quorva::application::function_log

namespace quorva::application::application_function_runner {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::PublicFunctionPath;
using common::execution_context::RequestContext;
using common::functions::AllowedVisibility;
using common::functions::FunctionCaller;
using common::identity::Identity;
using function_log::ActionCompletion;
using model::session_requests::types::SessionRequestIdentifier;

// A dependency build's upload URL stays valid this long.
inline constexpr runtime::Duration kBuildDepsTimeout = std::chrono::seconds(600);

// What a nested call from a running action receives: the callee's value or its error.
using ActionCallResult = udf::FunctionResult;

// The retry loop's developer-error result.
struct MutationRunError {
  errors::JsError error;
  events::log_lines::LogLines log_lines;
};
using MutationResult = std::variant<MutationRunReturn, MutationRunError>;

// A client action's answer.
struct ActionReturn {
  value::JsonPackedValue<value::QuorvaValue> value;
  events::log_lines::LogLines log_lines;
};
struct ActionError {
  errors::JsError error;
  events::log_lines::LogLines log_lines;
};
using ActionRunResult = std::variant<ActionReturn, ActionError>;

// Where an HTTP action request goes: the component and the routed path in its router module.
struct HttpActionRouting {
  common::components::ComponentPath component_path;
  std::string routed_path;
};

class ApplicationFunctionRunner final : public udf::ActionCallbacks {
 public:
  // Builds the four limiters from their knobs (each publishing 0 running and 0 queued once), the
  // two routers over `function_runner` and the cache manager with a fresh tenant id. Never
  // fails, never waits.
  static std::shared_ptr<ApplicationFunctionRunner> create(
      runtime::RuntimePtr runtime, database::Database database, keybroker::KeyBroker key_broker,
      std::shared_ptr<function_runner::FunctionRunner> function_runner,
      std::shared_ptr<node_executor::NodeActions> node_actions,
      std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
      std::shared_ptr<storage::Storage> modules_storage,
      std::shared_ptr<function_log::SourceMapCache> source_map_cache,
      FunctionExecutionLog function_log, std::shared_ptr<AuditLogClient> audit_log_client,
      EnvironmentVariables system_env_vars, std::shared_ptr<cache::QueryCache> query_cache);

  struct Limiters;
  ApplicationFunctionRunner(runtime::RuntimePtr runtime, database::Database database,
                            keybroker::KeyBroker key_broker, Limiters limiters,
                            std::shared_ptr<function_runner::FunctionRunner> function_runner,
                            std::shared_ptr<node_executor::NodeActions> node_actions,
                            std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
                            std::shared_ptr<storage::Storage> modules_storage,
                            std::shared_ptr<function_log::SourceMapCache> source_map_cache,
                            FunctionExecutionLog function_log,
                            std::shared_ptr<AuditLogClient> audit_log_client,
                            EnvironmentVariables system_env_vars,
                            std::shared_ptr<cache::QueryCache> query_cache);
  ApplicationFunctionRunner(const ApplicationFunctionRunner&) = delete;
  ApplicationFunctionRunner& operator=(const ApplicationFunctionRunner&) = delete;

  // ---- Queries at a timestamp ------------------------------------------------------------------

  // Runs the query at `ts` through the query cache and counts the result. A system query is
  // refused (Forbidden "SystemIdentityRequired") to identities that are neither admin nor
  // system; a run that fails is logged as a failed query. `query_run_reason` goes unchanged to
  // the function execution log.
  runtime::Future<QueryRunReturn> run_query_at_ts(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity, common::types::RepeatableTimestamp ts,
      std::optional<common::query::QueryJournal> journal, FunctionCaller caller,
      uint8_t query_run_reason = function_log::kQueryRunReasonNone);
  // Runs the query once in `tx` (admin or system identity only), without the cache, and logs it.
  runtime::Future<udf::UdfOutcome> run_query_without_caching(
      RequestContext request, database::Transaction tx, CanonicalizedComponentFunctionPath path,
      sync_types::SerializedArgs args, FunctionCaller caller);

  // ---- Mutations -------------------------------------------------------------------------------

  // Runs a client mutation to its commit, re-running it on conflicts and write-throughput
  // refusals up to the retry limit; a request already committed is answered from its record.
  runtime::Future<MutationResult> retry_mutation(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity, std::optional<SessionRequestIdentifier> mutation_identifier,
      FunctionCaller caller, std::optional<uint64_t> mutation_queue_length);
  // Runs a mutation once in `tx` and hands it back uncommitted with the checked outcome; the
  // caller commits and logs (the scheduled-job and cron executors, the retry loop).
  runtime::Future<std::pair<database::Transaction, udf::ValidatedUdfOutcome>>
  run_mutation_no_udf_log(database::Transaction tx, PublicFunctionPath path,
                          sync_types::SerializedArgs args, AllowedVisibility allowed_visibility,
                          common::execution_context::ExecutionContext context);

  // ---- Actions ---------------------------------------------------------------------------------

  // Runs a client's action, logs it once and answers with its value or error and its lines.
  runtime::Future<ActionRunResult> run_action(RequestContext request, PublicFunctionPath name,
                                              sync_types::SerializedArgs args, Identity identity,
                                              FunctionCaller caller);
  // Runs an action in its runtime and gives the completion for the caller to log.
  // `wait_for_permit` (scheduled-job and cron runs) waits for the permit without time-out.
  runtime::Future<ActionCompletion> run_action_no_udf_log(
      PublicFunctionPath name, sync_types::SerializedArgs args, Identity identity,
      FunctionCaller caller, std::shared_ptr<database::UsageStatsTracker> usage_tracker,
      common::execution_context::ExecutionContext context, bool wait_for_permit);

  // ---- HTTP actions ----------------------------------------------------------------------------

  // Routes the request through the component tree, runs the router module's handler under the
  // action limiter and streams the response into `response_streamer`.
  runtime::Future<udf::HttpActionResult> run_http_action(
      RequestContext request, udf::HttpActionRequest http_request,
      udf::HttpActionResponseStreamer response_streamer, Identity identity, FunctionCaller caller);

  // ---- Deploy time -----------------------------------------------------------------------------

  // Analyses the pushed modules (isolate and Node at once) with the system environment
  // variables overlaid by `user_env_vars`, then `extra_env_vars`; checks the cron jobs.
  // Modules are split by runtime in the order given; of two with one canonical path the later
  // is analysed. A bad cron job fails the call with an error that carries its `JsError`.
  runtime::Future<function_runner::AnalyzeResult> analyze(
      model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
      model::source_packages::SourcePackage source_package, EnvironmentVariables user_env_vars,
      EnvironmentVariables extra_env_vars);
  // Every cron job names an existing function that may be scheduled; else the error to show.
  std::optional<errors::JsError> validate_cron_jobs(
      const function_runner::AnalyzedModules& modules) const;
  runtime::Future<function_runner::ComponentArguments> evaluate_component_initializer(
      std::shared_ptr<const function_runner::EvaluatedDefinitions> evaluated_definitions,
      common::components::ComponentDefinitionPath path, model::config::ModuleConfig definition,
      function_runner::ComponentArguments args, common::components::ComponentName name);
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      std::string schema_bundle, std::optional<std::string> source_map,
      std::array<uint8_t, 32> rng_seed, runtime::UnixTimestamp unix_timestamp);
  runtime::Future<function_runner::EvaluatedDefinitions> evaluate_app_definitions(
      model::config::ModuleConfig app_definition,
      std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
          component_definitions,
      function_runner::DependencyGraph dependency_graph,
      EnvironmentVariables user_environment_variables,
      EnvironmentVariables system_environment_variables);
  runtime::Future<common::auth::AuthConfig> evaluate_auth_config(
      std::string auth_config_bundle, std::optional<std::string> source_map,
      EnvironmentVariables environment_variables, std::string explanation);
  // Builds the push's external dependency package in the Node executor, uploading it to
  // `modules_storage` through a URL valid for `kBuildDepsTimeout`.
  runtime::Future<node_executor::BuildDepsResult> build_deps(
      std::vector<common::functions::NodeDependency> dependencies);

  // ---- Backend state ---------------------------------------------------------------------------

  // Succeeds while the deployment is running (as `tx` reads `_backend_state`); BadRequest
  // "BackendIsNotRunning" otherwise. Only reads; never commits `tx`.
  runtime::Future<void> bail_if_backend_not_running(database::Transaction& tx) const;

  // ---- Action callbacks (entry points) ---------------------------------------------------------
  //
  // Calling one starts no work: the body runs when the pending call is awaited, and dropping it
  // abandons the work. The three calls of functions open a span named after the member first.

  runtime::Future<udf::FunctionResult> execute_query(
      Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context) override;
  runtime::Future<udf::FunctionResult> execute_mutation(
      Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context) override;
  runtime::Future<udf::FunctionResult> execute_action(
      Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context) override;
  runtime::Future<std::optional<std::string>> storage_get_url(
      Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) override;
  runtime::Future<void> storage_delete(
      Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) override;
  runtime::Future<std::optional<udf::ComponentFileEntry>> storage_get_file_entry(
      Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) override;
  runtime::Future<value::DeveloperDocumentId> storage_store_file_entry(
      Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageEntry entry) override;
  runtime::Future<value::DeveloperDocumentId> schedule_job(
      Identity identity, common::components::ComponentId scheduling_component,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      runtime::UnixTimestamp scheduled_ts,
      common::execution_context::ExecutionContext context) override;
  runtime::Future<void> cancel_job(Identity identity, value::DeveloperDocumentId job_id) override;
  runtime::Future<udf::VectorSearchResponse> vector_search(Identity identity,
                                                           json::Value request) override;
  runtime::Future<CanonicalizedComponentFunctionPath> lookup_function_handle(
      Identity identity, common::components::FunctionHandle handle) override;
  runtime::Future<common::components::FunctionHandle> create_function_handle(
      Identity identity, CanonicalizedComponentFunctionPath path) override;

  // ---- Action callbacks (bodies) ---------------------------------------------------------------
  //
  // What the entry points above run. A function called from an action runs as an execution of
  // its own, with an `Action` caller, a fresh execution id and the calling action's request.

  runtime::Future<ActionCallResult> execute_query_body(
      Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context);
  runtime::Future<ActionCallResult> execute_mutation_body(
      Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context);
  runtime::Future<ActionCallResult> execute_action_body(
      Identity identity, PublicFunctionPath path, sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context);
  runtime::Future<std::optional<std::string>> storage_get_url_body(
      Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id);
  runtime::Future<void> storage_delete_body(Identity identity,
                                            common::components::ComponentId component,
                                            model::file_storage::types::FileStorageId storage_id);
  runtime::Future<std::optional<udf::ComponentFileEntry>> storage_get_file_entry_body(
      Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id);
  // The component's path with the id of the new `_file_storage` row.
  runtime::Future<std::pair<common::components::ComponentPath, value::DeveloperDocumentId>>
  storage_store_file_entry_body(Identity identity, common::components::ComponentId component,
                                model::file_storage::types::FileStorageEntry entry);
  runtime::Future<value::DeveloperDocumentId> schedule_job_body(
      Identity identity, common::components::ComponentId scheduling_component,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      runtime::UnixTimestamp scheduled_ts, common::execution_context::ExecutionContext context);
  runtime::Future<void> cancel_job_body(Identity identity, value::DeveloperDocumentId job_id);
  runtime::Future<udf::VectorSearchResponse> vector_search_body(Identity identity,
                                                                json::Value request);
  runtime::Future<CanonicalizedComponentFunctionPath> lookup_function_handle_body(
      Identity identity, common::components::FunctionHandle handle);
  runtime::Future<common::components::FunctionHandle> create_function_handle_body(
      Identity identity, CanonicalizedComponentFunctionPath path);

  // ---- Fields, read-only ----------------------------------------------------------------------

  const runtime::RuntimePtr& runtime() const { return runtime_; }
  const database::Database& database() const { return database_; }
  const keybroker::KeyBroker& key_broker() const { return key_broker_; }
  const FunctionRouter& isolate_functions() const { return isolate_functions_; }
  const std::shared_ptr<node_executor::NodeActions>& node_actions() const { return node_actions_; }
  const std::shared_ptr<function_log::SourceMapCache>& source_map_cache() const {
    return source_map_cache_;
  }
  const std::shared_ptr<storage::Storage>& modules_storage() const { return modules_storage_; }
  const std::shared_ptr<file_storage::TransactionalFileStorage>& file_storage() const {
    return file_storage_;
  }
  const FunctionExecutionLog& function_log() const { return function_log_; }
  const std::shared_ptr<AuditLogClient>& audit_log_client() const { return audit_log_client_; }
  const cache::CacheManager& cache_manager() const { return cache_manager_; }
  const EnvironmentVariables& system_env_vars() const { return system_env_vars_; }
  Limiter& node_action_limiter() const { return *node_action_limiter_; }

  // The three limiters shared by both routers and the Node action limiter, as `create` builds
  // them from their knobs.
  struct Limiters {
    std::shared_ptr<Limiter> query;
    std::shared_ptr<Limiter> mutation;
    std::shared_ptr<Limiter> action;
    std::unique_ptr<Limiter> node_action;
    static Limiters from_knobs(runtime::RuntimePtr rt, const FunctionExecutionLog& function_log);
  };

 private:
  runtime::Future<QueryRunReturn> run_query_at_ts_inner(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity, common::types::RepeatableTimestamp ts,
      std::optional<common::query::QueryJournal> journal, FunctionCaller caller,
      uint8_t query_run_reason);
  runtime::Future<MutationResult> _retry_mutation(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity, std::optional<SessionRequestIdentifier> mutation_identifier,
      FunctionCaller caller, std::optional<uint64_t> mutation_queue_length);
  runtime::Future<std::pair<database::Transaction, udf::ValidatedUdfOutcome>> run_mutation_inner(
      database::Transaction tx, PublicFunctionPath path, sync_types::SerializedArgs args,
      AllowedVisibility allowed_visibility, common::execution_context::ExecutionContext context);
  runtime::Future<ActionCompletion> run_action_inner(
      PublicFunctionPath name, sync_types::SerializedArgs args, Identity identity,
      FunctionCaller caller, std::shared_ptr<database::UsageStatsTracker> usage_tracker,
      common::execution_context::ExecutionContext context, bool wait_for_permit);
  runtime::Future<std::optional<HttpActionRouting>> route_http_action(
      database::Transaction& tx, const udf::HttpActionRequestHead& head);
  // The Node half of `analyze`: no call at all without Node modules.
  runtime::Future<node_executor::NodeAnalyzeResult> analyze_node_modules(
      function_runner::ModuleConfigs modules, model::source_packages::SourcePackage source_package,
      EnvironmentVariables environment_variables);

  runtime::RuntimePtr runtime_;
  database::Database database_;
  keybroker::KeyBroker key_broker_;
  FunctionRouter isolate_functions_;
  std::shared_ptr<node_executor::NodeActions> node_actions_;
  std::shared_ptr<function_log::SourceMapCache> source_map_cache_;
  std::shared_ptr<storage::Storage> modules_storage_;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage_;
  FunctionExecutionLog function_log_;
  std::shared_ptr<AuditLogClient> audit_log_client_;
  cache::CacheManager cache_manager_;
  EnvironmentVariables system_env_vars_;
  std::unique_ptr<Limiter> node_action_limiter_;
};

}  // namespace quorva::application::application_function_runner
