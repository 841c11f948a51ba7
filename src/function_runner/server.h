#pragma once
// The function runner core: one run request becomes one request to the isolate pool, and the
// pool's answer becomes the run's result.
//
// For every run the core begins the run's transaction at the request's begin timestamp with the
// caller's prior writes applied, builds the module loader and the deployment services the isolate
// worker needs, sends the request of the function's kind and packages the answer; a query's or
// mutation's finished transaction leaves the core as a `FunctionFinalTransaction`. The core makes
// no retention check: its caller checks, after the run, that the begin timestamp is still
// retained (`InProcessFunctionRunner`).
//
// The core's fields are shared read-only handles; runs are independent tasks of their callers.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/http/fetch_client.h"
#include "common/persistence/repeatable.h"
#include "common/runtime/runtime.h"
#include "database/table_count_snapshot.h"
#include "database/transaction_text_search.h"
#include "function_runner/function_runner.h"
#include "function_runner/in_memory_indexes.h"
#include "function_runner/module_cache.h"
#include "isolate/client.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/environment.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/udf/udf_environment.h"
#include "keybroker/broker.h"
#include "storage/storage.h"

namespace quorva::function_runner {

// The storages a deployment's runs read: user files and pushed modules.
class DeploymentStorage {
 public:
  DeploymentStorage(storage::StoragePtr files, storage::StoragePtr modules)
      : files_(std::move(files)), modules_(std::move(modules)) {}

  // Files and modules only: any other use case fails with "function runner storage does not
  // support {}".
  runtime::Future<storage::StoragePtr> storage_for_deployment(
      storage::StorageUseCase use_case) const;

 private:
  storage::StoragePtr files_;
  storage::StoragePtr modules_;
};

// The deployment as its functions see it (region and class of "1.0/getDeploymentMetadata"); the
// name is also the client id of every isolate request and the deployment name of every cache key.
using isolate::DeploymentMetadata;

// One run request, assembled by the runner from the run's arguments and its own fields.
struct RunRequestArgs {
  RunRequestArgs(common::functions::UdfType kind, common::identity::Identity identity,
                 common::execution_context::ExecutionContext context)
      : identity(std::move(identity)), context(std::move(context)), kind(kind) {}

  std::shared_ptr<const keybroker::FunctionRunnerKeyBroker> key_broker;
  std::string origin_url;
  // Every read of the run goes through this snapshot of persistence at the begin timestamp; the
  // run's transaction reads at its timestamp.
  std::shared_ptr<common::persistence::IndexReader> index_reader;
  // The database's text-search state and table counts at the begin timestamp.
  database::TransactionTextSnapshotPtr text_snapshot;
  database::TableCountSnapshotPtr table_count_snapshot;
  // Where `_tables` and `_index` live, for loading the registries.
  BootstrapTableIds bootstrap;
  common::http::FetchClientPtr fetch_client;
  std::shared_ptr<udf::ActionCallbacks> action_callbacks;
  std::optional<LogLineSender> log_sender;
  common::identity::Identity identity;
  std::vector<common::document::PendingDocumentUpdate> prior_writes;
  EnvironmentVariables system_env_vars;
  std::map<common::types::IndexId, common::types::Timestamp> index_timestamps;
  common::execution_context::ExecutionContext context;
  DeploymentMetadata deployment;
  common::functions::UdfType kind;
  // Nested queries and mutations run in the caller's isolate rather than through the pool.
  bool subfunctions_in_same_isolate = false;
};

// The inputs of an action and an HTTP action request (`ActionRequest::inputs`,
// `HttpActionRequest::inputs`): defined by the action environment that runs them.
using isolate::action::ActionRunInputs;
using isolate::action::HttpActionRunInputs;

// The pool of the runner: its name and the limiter shared by all of its workers, and the
// environments its workers run (the production ones unless a test gives others).
struct IsolateConfig {
  std::string name = "ostrel";
  isolate::ConcurrencyLimiter limiter;
  std::optional<isolate::Environments> environments;
};

class FunctionRunnerCore {
 public:
  // Reads MAX_ISOLATE_WORKERS; the pool lets this client use `per_client_share` percent of them.
  static std::shared_ptr<FunctionRunnerCore> create(runtime::RuntimePtr rt,
                                                    DeploymentStorage storage,
                                                    size_t per_client_share, IsolateConfig config);
  ~FunctionRunnerCore();

  runtime::Future<FunctionRunResult> run_function_no_retention_check(
      RunRequestArgs request, std::optional<FunctionMetadata> function_metadata,
      std::optional<HttpActionMetadata> http_metadata);

  // The pool's client, for the deploy-time evaluations.
  isolate::IsolateClient& isolate_client() { return client_; }
  // The pool-wide limit on isolates running script at once (OSTREL_ISOLATE_ACTIVE_THREADS).
  const isolate::ConcurrencyLimiter& limiter() const { return limiter_; }
  // The cache every run's transaction begins from.
  const InMemoryIndexCache& index_cache() const { return index_cache_; }
  const runtime::RuntimePtr& rt() const { return rt_; }

 private:
  FunctionRunnerCore(runtime::RuntimePtr rt, DeploymentStorage storage,
                     isolate::IsolateClient client, isolate::ConcurrencyLimiter limiter,
                     ModuleSourceCachePtr module_cache, std::shared_ptr<CodeCache> code_cache)
      : rt_(std::move(rt)),
        storage_(std::move(storage)),
        client_(std::move(client)),
        limiter_(std::move(limiter)),
        index_cache_(rt_),
        module_cache_(std::move(module_cache)),
        code_cache_(std::move(code_cache)) {}

  // Takes the request's prior writes and index timestamps: nothing later needs them.
  runtime::Future<database::Transaction> begin_tx(
      RunRequestArgs& request, common::identity::Identity identity,
      std::shared_ptr<database::UsageStatsTracker> usage);
  runtime::Future<FunctionRunResult> run_udf(RunRequestArgs request, FunctionMetadata metadata,
                                             database::Transaction tx,
                                             isolate::UdfEnvironmentData data,
                                             std::shared_ptr<database::UsageStatsTracker> usage);
  runtime::Future<FunctionRunResult> run_action(
      RunRequestArgs request, FunctionMetadata metadata, database::Transaction tx,
      isolate::UdfEnvironmentData data, std::shared_ptr<database::UsageStatsTracker> usage,
      std::shared_ptr<file_storage::TransactionalFileStorage> file_storage);
  runtime::Future<FunctionRunResult> run_http_action(
      RunRequestArgs request, HttpActionMetadata metadata, database::Transaction tx,
      isolate::UdfEnvironmentData data, std::shared_ptr<database::UsageStatsTracker> usage,
      std::shared_ptr<file_storage::TransactionalFileStorage> file_storage);

  runtime::RuntimePtr rt_;
  DeploymentStorage storage_;
  isolate::IsolateClient client_;
  isolate::ConcurrencyLimiter limiter_;
  // Registries and in-memory index contents by last-modified timestamp, shared by every run.
  InMemoryIndexCache index_cache_;
  // Module sources by content digest and compiled code, shared by every run.
  ModuleSourceCachePtr module_cache_;
  std::shared_ptr<CodeCache> code_cache_;
  // The import-phase reads of the deployment's queries and mutations, kept across runs.
  std::shared_ptr<isolate::ImportReadCache> import_cache_ = std::make_shared<isolate::ImportReadCache>();
};

}  // namespace quorva::function_runner
