#pragma once
// The function runner of a single-process server: everything runs on this process's isolate pool.
//
// Over the core it adds what a run needs from the server: the database snapshot and the persistence
// snapshot at the begin timestamp, the action callbacks, and the retention check after every query
// and mutation, which covers the whole time the run was reading (a run whose begin timestamp fell
// out of retention meanwhile fails, whatever it returned).
//
// The action callbacks are held weakly: their owner (dispatch, which itself holds the runner)
// keeps them alive. Until `set_action_callbacks` is called every run fails with "Action callbacks
// not set"; once the callbacks are gone, with the shutdown error. The slot is the runner's only
// lock; everything else is read-only after creation.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/http/fetch_client.h"
#include "common/persistence/persistence.h"
#include "database/database.h"
#include "function_runner/function_runner.h"
#include "function_runner/server.h"
#include "keybroker/broker.h"

namespace quorva::function_runner {

class InProcessFunctionRunner final : public FunctionRunner {
 public:
  // Reads OSTREL_ISOLATE_ACTIVE_THREADS (0: no limit on concurrently running isolates) and starts
  // the "concurrency_logger" task, which lives as long as the runner. `environments` replaces the
  // production environments of the pool (tests).
  static std::shared_ptr<InProcessFunctionRunner> create(
      DeploymentMetadata deployment, keybroker::FunctionRunnerKeyBroker key_broker,
      std::string origin_url, runtime::RuntimePtr rt,
      common::persistence::PersistenceReaderPtr persistence_reader, DeploymentStorage storage,
      database::Database database, common::http::FetchClientPtr fetch_client,
      std::optional<isolate::Environments> environments = std::nullopt);
  ~InProcessFunctionRunner() override;

  runtime::Future<FunctionRunResult> run_function(RunFunctionArgs args) override;
  runtime::Future<AnalyzeResult> analyze(model::config::UdfConfig udf_config, ModuleConfigs modules,
                                         EnvironmentVariables environment_variables) override;
  runtime::Future<EvaluatedDefinitions> evaluate_app_definitions(
      model::config::ModuleConfig app_definition,
      std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
          component_definitions,
      DependencyGraph dependency_graph, EnvironmentVariables user_environment_variables,
      EnvironmentVariables system_environment_variables) override;
  runtime::Future<ComponentArguments> evaluate_component_initializer(
      std::shared_ptr<const EvaluatedDefinitions> evaluated_definitions,
      common::components::ComponentDefinitionPath path, model::config::ModuleConfig definition,
      ComponentArguments args, common::components::ComponentName name) override;
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      std::string schema_bundle, std::optional<std::string> source_map,
      std::array<uint8_t, 32> rng_seed, runtime::UnixTimestamp unix_timestamp) override;
  runtime::Future<common::auth::AuthConfig> evaluate_auth_config(
      std::string auth_config_bundle, std::optional<std::string> source_map,
      EnvironmentVariables environment_variables, std::string explanation) override;
  void set_action_callbacks(std::shared_ptr<udf::ActionCallbacks> callbacks) override;

  const std::shared_ptr<FunctionRunnerCore>& core() const { return core_; }

 private:
  InProcessFunctionRunner() = default;

  std::shared_ptr<udf::ActionCallbacks> action_callbacks();
  // Runs an HTTP action writing into a channel of its own and relays its parts to the caller's
  // streamer, in order; a client that goes away ends the call ("Client disconnected") and the run.
  runtime::Future<FunctionRunResult> run_http_action(RunRequestArgs request,
                                                     HttpActionMetadata metadata);

  std::shared_ptr<FunctionRunnerCore> core_;
  std::optional<database::Database> database_;
  DeploymentMetadata deployment_;
  std::shared_ptr<const keybroker::FunctionRunnerKeyBroker> key_broker_;
  std::string origin_url_;
  common::persistence::PersistenceReaderPtr persistence_reader_;
  common::http::FetchClientPtr fetch_client_;
  std::unique_ptr<runtime::SpawnHandle> concurrency_logger_;

  std::shared_mutex callbacks_mu_;
  // Empty until the callbacks are set; then a weak reference to them.
  std::optional<std::weak_ptr<udf::ActionCallbacks>> callbacks_;
};

}  // namespace quorva::function_runner
