#include "application/application_function_runner/application_function_runner.h"

#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/backend_state/backend_state.h"

namespace quorva::application::application_function_runner {

namespace knobs = common::knobs;

ApplicationFunctionRunner::Limiters ApplicationFunctionRunner::Limiters::from_knobs(
    runtime::RuntimePtr rt, const FunctionExecutionLog& function_log) {
  const runtime::Duration timeout = *knobs::APPLICATION_FUNCTION_RUNNER_SEMAPHORE_TIMEOUT;
  const runtime::Duration action_timeout =
      *knobs::APPLICATION_FUNCTION_RUNNER_ACTION_SEMAPHORE_TIMEOUT;
  Limiters l;
  // Each limiter publishes its 0 running and 0 queued as it is built.
  l.query = std::make_shared<Limiter>(rt, function_log, ModuleEnvironment::Isolate, UdfType::Query,
                                      *knobs::APPLICATION_MAX_CONCURRENT_QUERIES, timeout);
  l.mutation =
      std::make_shared<Limiter>(rt, function_log, ModuleEnvironment::Isolate, UdfType::Mutation,
                                *knobs::APPLICATION_MAX_CONCURRENT_MUTATIONS, timeout);
  l.action =
      std::make_shared<Limiter>(rt, function_log, ModuleEnvironment::Isolate, UdfType::Action,
                                *knobs::APPLICATION_MAX_CONCURRENT_V8_ACTIONS, action_timeout);
  l.node_action =
      std::make_unique<Limiter>(rt, function_log, ModuleEnvironment::Node, UdfType::Action,
                                *knobs::APPLICATION_MAX_CONCURRENT_NODE_ACTIONS, action_timeout);
  return l;
}

std::shared_ptr<ApplicationFunctionRunner> ApplicationFunctionRunner::create(
    runtime::RuntimePtr runtime, database::Database database, keybroker::KeyBroker key_broker,
    std::shared_ptr<function_runner::FunctionRunner> function_runner,
    std::shared_ptr<node_executor::NodeActions> node_actions,
    std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
    std::shared_ptr<storage::Storage> modules_storage,
    std::shared_ptr<function_log::SourceMapCache> source_map_cache,
    FunctionExecutionLog function_log, std::shared_ptr<AuditLogClient> audit_log_client,
    EnvironmentVariables system_env_vars, std::shared_ptr<cache::QueryCache> query_cache) {
  Limiters limiters = Limiters::from_knobs(runtime, function_log);
  return std::make_shared<ApplicationFunctionRunner>(
      std::move(runtime), std::move(database), std::move(key_broker), std::move(limiters),
      std::move(function_runner), std::move(node_actions), std::move(file_storage),
      std::move(modules_storage), std::move(source_map_cache), std::move(function_log),
      std::move(audit_log_client), std::move(system_env_vars), std::move(query_cache));
}

ApplicationFunctionRunner::ApplicationFunctionRunner(
    runtime::RuntimePtr runtime, database::Database database, keybroker::KeyBroker key_broker,
    Limiters limiters, std::shared_ptr<function_runner::FunctionRunner> function_runner,
    std::shared_ptr<node_executor::NodeActions> node_actions,
    std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
    std::shared_ptr<storage::Storage> modules_storage,
    std::shared_ptr<function_log::SourceMapCache> source_map_cache,
    FunctionExecutionLog function_log, std::shared_ptr<AuditLogClient> audit_log_client,
    EnvironmentVariables system_env_vars, std::shared_ptr<cache::QueryCache> query_cache)
    : runtime_(runtime),
      database_(database),
      key_broker_(std::move(key_broker)),
      isolate_functions_(function_runner, limiters.query, limiters.mutation, limiters.action,
                         runtime, database, system_env_vars),
      node_actions_(std::move(node_actions)),
      source_map_cache_(std::move(source_map_cache)),
      modules_storage_(std::move(modules_storage)),
      file_storage_(std::move(file_storage)),
      function_log_(function_log),
      audit_log_client_(audit_log_client),
      // The cache runs its misses through a router of its own over the same function runner and
      // the same three limiters, so they count against the same permits.
      cache_manager_(runtime, database,
                     FunctionRouter(function_runner, limiters.query, limiters.mutation,
                                    limiters.action, runtime, database, system_env_vars),
                     function_log, audit_log_client, std::move(query_cache),
                     cache::QueryCacheTenantId::allocate()),
      system_env_vars_(std::move(system_env_vars)),
      node_action_limiter_(std::move(limiters.node_action)) {}

runtime::Future<void> ApplicationFunctionRunner::bail_if_backend_not_running(
    database::Transaction& tx) const {
  co_await model::backend_state::BackendStateModel(tx).bail_if_not_running();
}

}  // namespace quorva::application::application_function_runner
