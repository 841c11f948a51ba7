#pragma once
// The facade of one running deployment.
//
// One `Application` owns, through shared handles, the database, the function dispatcher with its
// query cache, the function execution log, the file and blob storages, the key broker, the usage
// accounting, the log manager and audit log clients and the handle of every background worker.
// The server opens the storages with `initialize_storage`, builds the application with `create`,
// serves requests through it and ends with `shutdown`, exactly once.
//
// Copies are cheap and share everything: the HTTP and sync layers hold copies, and shutting one
// copy down shuts the deployment down.
//
// The members are defined beside the concern they belong to: application.cc (construction,
// storages, shutdown), audit_logging.cc (transactions and audited commits), cancel_jobs.cc,
// run_query.cc (queries at a timestamp, invalidation waits), run_functions.cc and
// action_tasks.cc (mutations, actions, HTTP actions), path_resolution.cc (function paths and the
// running-state gate) and files.cc (file storage).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application/api/api.h"
#include "application/deploy_config/push_types.h"
#include "application/deploy_config/schema_types.h"
#include "application/application_function_runner/application_function_runner.h"
#include "application/audit_log_client.h"
#include "application/cache/cache_manager.h"
#include "application/function_log/function_execution_log.h"
#include "application/function_log/redaction.h"
#include "application/function_log/source_map_cache.h"
#include "application/function_runs.h"
#include "application/table_summary_worker.h"
#include "authentication/application_auth.h"
#include "common/auth/auth_info.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_id.h"
#include "common/env_vars/environment_variables.h"
#include "common/execution_context/request_context.h"
#include "common/execution_context/request_id.h"
#include "common/functions/function_caller.h"
#include "common/identity/identity.h"
#include "common/persistence/persistence.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "common/schemas/database_schema.h"
#include "common/types/indexed_fields.h"
#include "common/types/deployment.h"
#include "common/types/repeatable_timestamp.h"
#include "database/database.h"
#include "database/retention/retention.h"
#include "database/snapshot.h"
#include "database/token.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "database/write_source.h"
#include "events/usage.h"
#include "file_storage/file_stream.h"
#include "function_runner/function_runner.h"
#include "http_client/cached_http_client.h"
#include "keybroker/broker.h"
#include "common/http/fetch_client.h"
#include "log_streaming/log_manager.h"
#include "migrations_model/types.h"
#include "search/searcher.h"
#include "search_index_workers/search_index_workers.h"
#include "model/components/config/schema_change.h"
#include "model/components/type_checking/checked_component.h"
#include "model/components/types/evaluated_definition.h"
#include "model/config/config_metadata.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/deployment_audit_log/events.h"
#include "model/external_packages/external_packages.h"
#include "model/file_storage/types.h"
#include "model/log_sinks/types.h"
#include "model/session_requests/types.h"
#include "model/source_packages/types.h"
#include "node_executor/node_actions.h"
#include "model/snapshot_imports/types.h"
#include "storage/storage.h"
#include "sync_types/serialized_args.h"
#include "sync_types/timestamp.h"
#include "sync_types/udf_path.h"
#include "udf/http_action.h"
#include "usage_limits/meter.h"
#include "usage_limits/notifier.h"
#include "usage_limits/recorder.h"
#include "usage_tracking/usage_counter.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/sha256.h"

namespace quorva::file_storage {
class TransactionalFileStorage;
}  // namespace quorva::file_storage

namespace quorva::model::deployment_audit_log {
// A push's free-text message, at most 1024 bytes (push_diffs.h).
class PushMessage;
}  // namespace quorva::model::deployment_audit_log

namespace quorva::application::deploy_config {
struct ProjectConfig;
// The start step's answer and the finish step's result (types.h).
struct StartPushResponse;
struct FinishPushDiff;
}  // namespace quorva::application::deploy_config

namespace quorva::application {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::PublicFunctionPath;
using common::execution_context::RequestContext;
using common::functions::FunctionCaller;
using common::identity::Identity;
using model::deployment_audit_log::DeploymentAuditLogEvent;
using model::deployment_audit_log::RequestMetadata;
using storage::StorageUseCase;

// ---- Push packages -------------------------------------------------------------------------

// What `Application::upload_packages` gives.
struct UploadedPackages {
  // Present exactly when the push lists Node dependencies.
  std::optional<model::source_packages::ExternalDepsPackageId> external_deps_id;
  // One per component definition, the app's under the root (empty) path.
  std::map<common::components::ComponentDefinitionPath, model::source_packages::SourcePackage>
      component_definition_packages;
  // The app's function modules as packaged: the changed ones, then the restored unchanged ones.
  std::vector<model::config::ModuleConfig> app_modules;
};

// ---- Storages ------------------------------------------------------------------------------

// The deployment's five blob storages, one per use case.
struct ApplicationStorage {
  storage::StoragePtr files;
  storage::StoragePtr modules;
  storage::StoragePtr search;
  storage::StoragePtr exports;
  storage::StoragePtr snapshot_imports;
};

// Opens the storage of one use case: a local directory's subdirectory named after the use case
// (created with its parents, logged as "{} storage path: {}"), or the use case's S3 bucket
// (`S3_STORAGE_{USE_CASE}_BUCKET`, checked first) under the deployment's key prefix, on the
// process's one S3 client.
runtime::Future<storage::StoragePtr> create_storage(runtime::RuntimePtr runtime,
                                                    migrations_model::StorageType storage_type,
                                                    StorageUseCase use_case);

// Registers a local-file log sink at start-up (replacing a live local sink), committed as
// "add_local_log_sink_startup", and logs "Local log sink configured at {}.".
runtime::Future<void> add_local_log_sink_on_startup(runtime::RuntimePtr runtime,
                                                    database::Database database, std::string path);

// ---- Worker handles --------------------------------------------------------------------------

// A background task's handle behind its own lock. Stopping asks the task to stop and does not
// wait; the lock is never held across a wait.
class TaskHandle {
 public:
  TaskHandle() : state_(std::make_shared<State>()) {}
  explicit TaskHandle(std::unique_ptr<runtime::SpawnHandle> handle) : TaskHandle() {
    state_->handle = std::move(handle);
  }
  // Asks the task to stop (nothing when the handle is empty).
  void shutdown() const;
  bool is_empty() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::unique_ptr<runtime::SpawnHandle> handle;
  };
  std::shared_ptr<State> state_;
};

// A task handle that shutdown empties: the task is taken out, asked to stop and waited for. A task
// that was cancelled counts as stopped; one that ended with an error fails the wait with it.
class OptionalTaskHandle {
 public:
  OptionalTaskHandle() : state_(std::make_shared<State>()) {}
  explicit OptionalTaskHandle(std::unique_ptr<runtime::SpawnHandle> handle) : OptionalTaskHandle() {
    state_->handle = std::move(handle);
  }
  runtime::Future<void> shutdown_and_join() const;
  // Installs a started task (a worker that starts after the record was assembled).
  void set(std::unique_ptr<runtime::SpawnHandle> handle) const;
  bool is_empty() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::unique_ptr<runtime::SpawnHandle> handle;
  };
  std::shared_ptr<State> state_;
};

// The scheduled-function executor and its garbage collector.
struct ScheduledJobRunner {
  TaskHandle executor;
  TaskHandle garbage_collector;
  // Asks both to stop; does not wait.
  void shutdown() const {
    executor.shutdown();
    garbage_collector.shutdown();
  }
};

// The handles of every background worker, in shutdown's terms. Workers whose subsystem this
// server does not have yet keep empty handles.
struct WorkerHandles {
  OptionalTaskHandle usage_gauges_tracking_worker;
  ScheduledJobRunner scheduled_job_runner;
  TaskHandle cron_job_executor;
  // Empty when index backfill is switched off (INDEX_BACKFILL_ENABLE).
  OptionalTaskHandle index_worker;
  TaskHandle fast_forward_worker;
  // The text and vector flushers, behind a mutex (shutdown stops them while holding it); empty
  // when the application was given no searcher.
  struct SearchWorkers {
    std::mutex mu;
    std::optional<search_index_workers::SearchIndexWorkers> workers;
  };
  std::shared_ptr<SearchWorkers> search_workers = std::make_shared<SearchWorkers>();
  // The database keeps the bootstrap's own handle and stops it with its shutdown.
  TaskHandle search_and_vector_bootstrap_worker;
  TableSummaryClient table_summary_worker;
  TaskHandle schema_worker;
  OptionalTaskHandle snapshot_import_worker;
  OptionalTaskHandle export_worker;
  TaskHandle system_table_cleanup_worker;
  OptionalTaskHandle migration_worker;
  OptionalTaskHandle usage_limit_worker;
  std::shared_ptr<usage_limits::UsageLimitNotifier> usage_limit_notifier;
};

// ---- Deployment ------------------------------------------------------------------------------

struct DeploymentMetadata {
  std::string instance_name;
  std::optional<std::string> region_name;
  common::types::DeploymentType deployment_type = common::types::DeploymentType::Dev;
};

// What an audited administrative change runs on its transaction: its own result and the audit
// events that describe it.
template <typename T>
using AuditedAction =
    std::function<runtime::Future<std::pair<T, std::vector<DeploymentAuditLogEvent>>>(
        database::Transaction&)>;

// ---- Construction inputs ---------------------------------------------------------------------

// Everything `Application::create` takes, moved in.
struct ApplicationInputs {
  runtime::RuntimePtr runtime;
  database::Database database;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage;
  ApplicationStorage application_storage;
  std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger;
  std::shared_ptr<usage_limits::UsageLimitNotifier> usage_limit_notifier;
  keybroker::KeyBroker key_broker;
  DeploymentMetadata deployment_metadata;
  std::shared_ptr<function_runner::FunctionRunner> function_runner;
  std::string cloud_origin_url;
  std::string site_url;
  // Registered as a log sink at start-up when given.
  std::optional<std::string> local_log_sink_path;
  common::persistence::PersistencePtr persistence;
  // The term-ordinal fetcher of the search index workers (the process's searcher); without one
  // the text and vector flushers are not started.
  std::shared_ptr<search::SegmentTermMetadataFetcher> searcher;
  std::shared_ptr<node_executor::NodeActions> node_actions;
  std::shared_ptr<function_log::SourceMapCache> source_map_cache;
  function_log::LogVisibilityPtr log_visibility;
  std::shared_ptr<authentication::ApplicationAuth> app_auth;
  std::shared_ptr<cache::QueryCache> query_cache;
  // The receiving end of the channel whose sender went to the database's load.
  database::retention::DeletedTabletReceiver table_cleanup_receiver;
  std::shared_ptr<http_client::CachedHttpClient> cached_http_client;
  // The table summary worker signals a fatal error through it.
  runtime::ShutdownSignal shutdown_signal = runtime::ShutdownSignal::empty();
  // The outbound client of the log sinks; none in tests that start no HTTP sink.
  common::http::FetchClientPtr fetch_client = nullptr;
  // Whether the log manager follows `_log_sinks` (starts, restarts and removes sinks). Tests of
  // the facade's own log sink calls turn it off to look at rows the worker would change.
  bool follow_log_sinks = true;
};

// ---- The facade ------------------------------------------------------------------------------

class Application {
 public:
  // ---- Construction and shutdown (application.cc)

  // Records which storage the deployment uses (committed as "init_storage"), opens the five
  // storages (files first), hands the search storage to the database and logs "{} storage is
  // configured.".
  static runtime::Future<ApplicationStorage> initialize_storage(
      runtime::RuntimePtr runtime, database::Database database, std::string instance_name,
      migrations_model::StorageTagInitializer storage_tag_initializer);

  // Builds the record and starts every background worker; awaited once at server start.
  static runtime::Future<Application> create(ApplicationInputs inputs);

  // Stops everything the application started, in a fixed order, and logs "Application shut
  // down". The first failure is thrown and the later steps are skipped.
  runtime::Future<void> shutdown() const;

  // ---- Transactions and audited commits (audit_logging.cc)

  runtime::Future<database::Transaction> begin(Identity identity) const;
  runtime::Future<sync_types::Timestamp> commit(database::Transaction tx,
                                                database::WriteSource write_source) const;
  // Inserts the events into the audit log table of `tx`, commits, and hands the events, stamped
  // with the commit time, to the log manager client.
  runtime::Future<sync_types::Timestamp> commit_with_audit_log_events(
      database::Transaction tx, std::vector<DeploymentAuditLogEvent> events,
      RequestMetadata request_metadata, database::WriteSource write_source) const;
  // Runs `action` on `tx` and inserts the events it yields into the same transaction; the
  // caller commits. Defined in audit_logging.h.
  template <typename T>
  runtime::Future<std::pair<T, std::vector<DeploymentAuditLogEvent>>>
  insert_deployment_audit_log_events(database::Transaction& tx, RequestMetadata request_metadata,
                                     AuditedAction<T> action) const;

  // ---- Cancelling scheduled jobs (cancel_jobs.cc)

  // Cancels the component's scheduled jobs (of `function_path` only, when given; due at or after
  // `window_start` and before `window_end`) in audited batches of MAX_JOBS_CANCEL_BATCH.
  runtime::Future<void> cancel_all_jobs(
      Identity identity, RequestMetadata request_metadata,
      common::components::ComponentId component,
      std::optional<sync_types::CanonicalizedUdfPath> function_path,
      std::optional<sync_types::Timestamp> window_start,
      std::optional<sync_types::Timestamp> window_end) const;
  // One batch: the number of jobs cancelled and the batch's audit events (none or one).
  runtime::Future<std::pair<uint64_t, std::vector<DeploymentAuditLogEvent>>> _cancel_all_jobs(
      database::Transaction& tx, common::components::ComponentId component,
      std::optional<sync_types::CanonicalizedUdfPath> function_path,
      std::optional<sync_types::Timestamp> window_start,
      std::optional<sync_types::Timestamp> window_end, uint64_t max_jobs) const;

  // ---- Standalone module runs and source packages (standalone_module.cc, package.cc)

  // Runs the default export of `module`, a query module that is not deployed, in `component`
  // against the deployment's current data, for an instance admin or the system. The module, its
  // package record and default function settings are written only into a transaction that is
  // dropped afterwards; the query reads through it. The package object uploaded into module
  // storage stays, with no record naming it. A failure of the user's code (arguments or path
  // refused, an exception) is a `FunctionError`; a module that does not analyse, whose exports are
  // not one default function, or whose default export is not a query is refused with BadRequest
  // ("InvalidModules", "InvalidTestQuery", "UnsupportedTestQuery").
  runtime::Future<api::FunctionOutcome> execute_standalone_module(
      common::execution_context::RequestId request_id, model::config::ModuleConfig module,
      sync_types::SerializedArgs args, Identity identity, FunctionCaller caller,
      common::components::ComponentId component) const;

  // Packs `modules` into one source package archive streamed into module storage and gives its
  // record (the external package's id and storage key and the Node version go into it when
  // given). Two modules of one canonical path fail with BadRequest "CanonicalizationConflict"
  // before anything is uploaded. Size limits are not checked here.
  runtime::Future<model::source_packages::SourcePackage> upload_package(
      const std::vector<model::config::ModuleConfig>& modules,
      std::optional<std::pair<model::source_packages::ExternalDepsPackageId,
                              model::external_packages::ExternalDepsPackage>>
          external_deps_package,
      std::optional<model::source_packages::NodeVersion> node_version) const;

  // Analyses `modules` in the function runner, with the built-in variables overlaid by
  // `system_env_vars` (the canonical URLs' overrides), then `environment_variables` (the
  // deployment's): the analysis per canonical path, or the
  // JavaScript error of a module that cannot be evaluated. Cron jobs found are checked.
  runtime::Future<function_runner::AnalyzeResult> analyze(
      model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
      model::source_packages::SourcePackage source_package,
      function_runner::EnvironmentVariables environment_variables,
      function_runner::EnvironmentVariables system_env_vars) const;

  // ---- Push: dependency packages, source packages, module analysis, auth config
  //      (package.cc, deploy_config/packages.cc, deploy_config/analysis.cc)

  // The packages of one push: the app's (after the external dependency package is built or
  // reused and the unchanged modules are restored from the app's newest package) and one per
  // component definition, at most APPLICATION_MAX_CONCURRENT_UPLOADS at once (0 runs as 1). Fails
  // with BadRequest "ModulesTooLarge" when all packages together (the dependency package
  // included) pass the size limits, with Conflict "MissingExistingModule",
  // "MissingExistingModuleMetadata", "ExistingModuleHashConflict" or "ExistingModuleEnvConflict"
  // for an unchanged module that cannot be restored, and with the first failure of any upload.
  // Writes nothing but the dependency package's row; uploaded objects stay when it fails.
  runtime::Future<UploadedPackages> upload_packages(
      const deploy_config::ProjectConfig& config) const;
  // The code of the modules a push sends by hash only, from the newest package of the app's
  // deployed modules, in the order of `unchanged`, as that package holds them.
  runtime::Future<std::vector<model::config::ModuleConfig>> restore_unchanged_modules(
      const std::vector<model::config::ModuleHashConfig>& unchanged) const;

  // The external dependency package of `deps`: the newest of the ten newest packages built from
  // the same dependencies (name to version, order free, the last of a repeated name counting),
  // else one the Node executor builds into module storage, recorded as
  // "upload_exteral_deps_package". A build that fails in npm or in the packages fails with
  // BadRequest "InvalidExternalModules" over the executor's error.
  runtime::Future<std::pair<model::source_packages::ExternalDepsPackageId,
                            model::external_packages::ExternalDepsPackage>>
  build_external_node_deps(std::vector<common::functions::NodeDependency> deps) const;
  // Records `package` as a new `_external_deps_packages` row in its own commit.
  runtime::Future<model::source_packages::ExternalDepsPackageId> _upload_external_deps_package(
      model::external_packages::ExternalDepsPackage package) const;

  // The function runtime settings of a push: the stored seed and import time when the stored
  // server version equals `server_version` (build metadata included), else a fresh seed and
  // the current time. Reads as `identity`; stores nothing.
  runtime::Future<model::config::UdfConfig> generate_udf_config(
      Identity identity, semver::Version server_version) const;
  // `analyze` within the module limits: more than MAX_USER_MODULES function files fail with
  // BadRequest "InvalidModules", more than twice as many modules in all (dependency chunks
  // included) with an internal error; a module that throws while it is loaded fails with
  // BadRequest "InvalidModules" over its JavaScript error.
  runtime::Future<function_runner::AnalyzedModules> analyze_modules(
      model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
      model::source_packages::SourcePackage source_package,
      function_runner::EnvironmentVariables environment_variables,
      function_runner::EnvironmentVariables system_env_var_overrides) const;
  // `analyze_modules` of every module but "auth.config.js", which is not run; it is given back
  // (the first of that path) and has an empty analysis in the result.
  runtime::Future<std::pair<function_runner::AnalyzedModules,
                            std::optional<model::config::ModuleConfig>>>
  analyze_modules_with_auth_config(
      model::config::UdfConfig udf_config, std::vector<model::config::ModuleConfig> modules,
      model::source_packages::SourcePackage source_package,
      function_runner::EnvironmentVariables environment_variables,
      function_runner::EnvironmentVariables system_env_var_overrides) const;
  // The auth providers of a push: those the auth config module evaluates to (in the runner's
  // built-in variables overlaid by the overrides, then the deployment's variables), else those
  // of `config_file`. Both at once fail with BadRequest "InvalidAuthConfig".
  static runtime::Future<std::vector<common::auth::AuthInfo>> get_evaluated_auth_config(
      std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
      function_runner::EnvironmentVariables environment_variables,
      function_runner::EnvironmentVariables system_env_var_overrides,
      std::optional<model::config::ModuleConfig> auth_config_module,
      const model::config::ConfigFile& config_file);
  // Evaluates the deployed "auth.config.js" again with the variables and canonical URLs as `tx`
  // sees them and stores its providers in `tx`; nothing when none is deployed. A module that no
  // longer evaluates fails (so the caller's change of variables or URLs is not committed).
  // Neither begins nor commits.
  runtime::Future<void> reevaluate_existing_auth_config(database::Transaction& tx) const;

  // ---- Push: schema evaluation, change prediction, waiting for validation
  //      (deploy_config/schema.cc, deploy_config/wait_for_schema.cc)

  // Runs the schema module in the function runner with a fresh 32-byte seed and the current time
  // (not the push's UdfConfig values), then checks every regular and staged database index's
  // fields (`_validate_user_defined_index_fields`) and the index references. Every error is
  // re-worded "Hit an error while evaluating your schema:\n{}": one with error metadata keeps its
  // code and tag, any other gets the text as context.
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      model::config::ModuleConfig schema) const;
  // `evaluate_schema`, with a module that threw (a `JsError` anywhere in the chain) turned into
  // BadRequest "InvalidSchema" carrying the JavaScript error's text.
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema_or_user_error(
      model::config::ModuleConfig schema) const;
  // The schema change a push of `app` would register, index preparation included, computed in a
  // system transaction that is dropped uncommitted.
  runtime::Future<model::components::SchemaChange> handle_schema_change_read_only(
      const model::components::CheckedComponent& app,
      const model::components::EvaluatedComponentDefinitions& evaluated_components) const;
  // For every existing component whose definition `config` pushes: the tables the new schema
  // must validate (with their sizes now) and the index changes. Writes nothing. Fails with
  // FeatureTemporarilyUnavailable "TableSummariesUnavailable" while table summaries bootstrap.
  runtime::Future<EvaluateSchemaPredictionResponse> evaluate_schema_prediction(
      deploy_config::ProjectConfig config) const;
  // The same over the schema module of each definition, the app's (the empty path) first;
  // `evaluate_schema_prediction` lists them from the configuration.
  runtime::Future<EvaluateSchemaPredictionResponse> evaluate_schema_prediction_of(
      std::vector<std::pair<common::components::ComponentDefinitionPath,
                            std::optional<model::config::ModuleConfig>>>
          schema_modules) const;
  // One component's prediction in `tx`, against the table counts of `snapshot` and `shapes`
  // (none: no table can be spared by its shape).
  runtime::Future<ComponentSchemaPrediction> predict_component_schema(
      database::Transaction& tx, common::components::ComponentId component_id,
      common::components::ComponentDefinitionPath definition_path,
      std::optional<common::schemas::DatabaseSchema> new_schema,
      database::table_summary::TableShapesPtr table_shapes,
      const database::Snapshot& snapshot) const;
  // The fields of a developer's database index with `_creationTime` appended. BadRequest
  // "IndexFieldsContainCreationTime" when a field is `_creationTime` (checked over the whole list
  // first), "IndexFieldNameReserved" when any path component starts with "_", then the errors of
  // `IndexedFields::try_from`.
  static common::types::IndexedFields _validate_user_defined_index_fields(
      std::vector<value::FieldPath> fields);
  // Reports the validation and backfill progress of the schemas `schema_change` registered:
  // failed, race detected and complete at once; in progress after waiting up to `timeout` for a
  // commit that touches what the status was read from. Every read is a fresh uncommitted
  // transaction of a copy of `identity`.
  runtime::Future<SchemaStatus> wait_for_schema(Identity identity,
                                                model::components::SchemaChange schema_change,
                                                runtime::Duration timeout) const;
  // One evaluation of the status, with the token of the reads it was made from.
  runtime::Future<std::pair<SchemaStatus, database::Token>> load_component_schema_status(
      Identity identity, const model::components::SchemaChange& schema_change) const;

  // ---- Push: evaluation, start, finish and the single-step apply
  //      (deploy_config/evaluate.cc, deploy_config/start_push.cc, deploy_config/finish_push.cc,
  //      deploy_config/apply_config.cc)

  // Everything a push carries, evaluated: the source packages uploaded (the app's after its
  // external dependency package was built or found), the app's modules analysed with the
  // deployment's environment variables and URL overrides, its auth providers, every schema and
  // component definition evaluated and the component tree type-checked (each child must bind the
  // variables it requires, unless the push is for code generation). Reads the deployment as the
  // system; commits nothing but a newly built dependency package's record. The first failing step
  // ends it with its error (BadRequest "InvalidSchema" for a component's throwing schema module,
  // "InvalidQuorvaConfig" for throwing definition modules, "TypecheckError" ...).
  runtime::Future<EvaluatedPushContents> evaluate_push_contents(deploy_config::ProjectConfig config) const;
  // The schema change the push would make, computed after `evaluate_push_contents` in a
  // transaction that is dropped: no system table changes.
  runtime::Future<model::components::SchemaChange> evaluate_push(deploy_config::ProjectConfig config) const;

  // The first step of a staged push: evaluates the push, records its schema change (committed as
  // "start_push", also for a dry or code-generation push, which stages no index and reports the
  // read-only prediction's index diffs instead), loads the `_schemas` indexes into memory and
  // fills in each component definition's exports from its modules. Returns the answer the client
  // carries to the finish step, and the app's complete module list beside it.
  runtime::Future<std::pair<deploy_config::StartPushResponse, std::vector<model::config::ModuleConfig>>>
  start_push(deploy_config::ProjectConfig config) const;
  // Allocates new components' namespaces, submits every schema and (unless `dry`) stages the new
  // and changed indexes, in one system transaction retried on conflicts (at most three attempts).
  runtime::Future<model::components::SchemaChange> handle_schema_change_in_start_push(
      const model::components::CheckedComponent& app,
      const model::components::EvaluatedComponentDefinitions& analysis, bool dry) const;

  // The last step of a staged push: downloads the definitions' source packages once, then in one
  // transaction as `identity` (write source "finish_push", retried on conflicts up to
  // FINISH_PUSH_MAX_OCC_FAILURES failures) checks that the environment variables are those the
  // push was evaluated with (BadRequest "RaceDetected") and that the root's required ones are set
  // ("MissingEnvironmentVariables") and valid, stores the auth providers, the component
  // definitions and the component tree, and inserts one "push_config_with_components" audit row
  // with `request_metadata` and `message`. After the commit the event goes to the log streams.
  // Conflicts that outlast the retries against another finish are BadRequest "ConcurrentPush".
  runtime::Future<deploy_config::FinishPushDiff> finish_push(
      Identity identity, deploy_config::StartPushResponse start_push, RequestMetadata request_metadata,
      std::optional<model::deployment_audit_log::PushMessage> message) const;

  // The write side of the single-step push: `_apply_config` in a transaction as `identity`
  // (write source "apply_config", at most three attempts on conflicts) with its "push_config"
  // audit row; after the commit the event goes to the log streams.
  runtime::Future<ConfigMetadataAndSchema> apply_config_with_retries(
      Identity identity, RequestMetadata request_metadata, ApplyConfigArgs args) const;
  // One attempt on `tx`: the root component's source package, crons, schema (`schema_id`, which
  // must name a validated or active `_schemas` document: BadRequest "InvalidSchemaId" for text
  // that names none), indexes, modules, auth providers (evaluated with `runner`) and UDF config,
  // then every child component unmounted and every child definition deleted. Only an admin or
  // the system may apply (Forbidden "SystemIdentityRequired"). Nothing is committed here.
  runtime::Future<std::pair<ConfigMetadataAndSchema, std::vector<DeploymentAuditLogEvent>>>
  _apply_config(std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
                database::Transaction& tx, ApplyConfigArgs args) const;

  // ---- Queries at a timestamp (run_query.cc)

  runtime::Future<RedactedQueryReturn> read_only_udf_at_ts(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity, common::types::RepeatableTimestamp ts, std::optional<std::string> journal,
      FunctionCaller caller, uint8_t query_run_reason) const;
  // The invalidating write's timestamp when the subscription worker knows it.
  runtime::Future<std::optional<sync_types::Timestamp>> subscribe_and_wait_for_invalidation(
      database::Token token) const;

  // ---- Mutations, actions and HTTP actions (run_functions.cc, action_tasks.cc)

  runtime::Future<RedactedMutationResult> mutation_udf(
      RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
      Identity identity,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      FunctionCaller caller, std::optional<uint64_t> mutation_queue_length) const;
  runtime::Future<RedactedActionResult> action_udf(RequestContext request, PublicFunctionPath path,
                                                   sync_types::SerializedArgs args,
                                                   Identity identity, FunctionCaller caller) const;
  runtime::Future<void> http_action_udf(udf::HttpActionRequest http_request,
                                        udf::HttpActionResponseStreamer response_streamer,
                                        Identity identity, RequestContext request,
                                        FunctionCaller caller) const;

  // ---- Function paths and the running-state gate (path_resolution.cc)

  runtime::Future<CanonicalizedComponentFunctionPath> canonicalized_function_path(
      Identity identity, common::components::ComponentId component, std::optional<std::string> path,
      std::optional<std::string> reference, std::optional<std::string> function_handle) const;
  runtime::Future<CanonicalizedComponentFunctionPath> lookup_function_handle(
      Identity identity, common::components::FunctionHandle handle) const;
  // Fails while the deployment is paused.
  runtime::Future<void> bail_if_not_running() const;

  // ---- File storage (files.cc)

  runtime::Future<common::components::ComponentId> check_store_file_authorization(
      common::execution_context::RequestId request_id, std::string token,
      runtime::Duration validity) const;
  runtime::Future<value::DeveloperDocumentId> store_file(
      common::execution_context::RequestId request_id, std::string origin,
      common::components::ComponentId component, std::optional<uint64_t> content_length,
      std::optional<std::string> content_type, std::optional<value::Sha256Digest> expected_sha256,
      storage::ByteStreamPtr body) const;
  runtime::Future<file_storage::FileStream> get_file_range(
      common::execution_context::RequestId request_id, std::string origin,
      common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id, file_storage::FileRange range) const;
  runtime::Future<file_storage::FileStream> get_file(
      common::execution_context::RequestId request_id, std::string origin,
      common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) const;

  // ---- Administration: pausing, table shapes, log sinks (admin.cc, log_sinks.cc)

  // Pauses (Paused) or resumes (None) the deployment as `identity`, committed as
  // "set_user_stop_state" with one `pause_deployment` or `unpause_deployment` audit event (which
  // needs an instance admin or the system). Asked for the state already set, it writes nothing.
  runtime::Future<void> set_user_stop_state(Identity identity,
                                            common::types::UserStopState user_stop_state) const;
  // The table shapes at `ts`: none before the database published any; the published ones when
  // they are at `ts`; else shapes rebuilt for `ts` from persistence (timed by
  // table_summary_bootstrap_seconds, not published).
  runtime::Future<database::table_summary::TableShapesPtr> table_shapes_at(
      common::types::RepeatableTimestamp ts) const;

  // Log sinks. Add, patch and remove commit with one audit event each (retried on conflicts);
  // the log manager reacts to the committed rows.
  // A new pending sink; the live sink of the same kind, if any, is tombstoned in the same commit.
  // BadRequest "LogSinkQuotaExceeded" while five sinks are live.
  runtime::Future<value::DeveloperDocumentId> add_log_sink(
      Identity identity, RequestMetadata request_metadata,
      model::log_sinks::SinkConfig config) const;
  // Replaces only the sink's configuration (a tombstoned sink's too). BadRequest
  // "InvalidLogStreamId" for an id text that is no document id, NotFound
  // "LogStreamDoesntExist" when there is no such row. A webhook sink of the row that is running
  // signs with the new configuration's secret once this returns.
  runtime::Future<void> patch_log_sink_config(Identity identity, RequestMetadata request_metadata,
                                              std::string id,
                                              model::log_sinks::SinkConfig config) const;
  // Tombstones the sink; "LogStreamDoesntExist" when it is missing or already tombstoned.
  runtime::Future<void> remove_log_sink_by_id(Identity identity, RequestMetadata request_metadata,
                                              value::DeveloperDocumentId id) const;
  // Sets the sink back to pending as the system, with no audit event.
  runtime::Future<void> reset_log_sink_to_pending(value::DeveloperDocumentId id) const;
  // The sink's row; "InvalidLogStreamId", or "LogStreamDoesntExist" when it is missing or
  // tombstoned.
  runtime::Future<model::log_sinks::LogSinksRow> must_get_log_sink_by_id(std::string id) const;

  // ---- Snapshot import uploads (snapshot_import_upload.cc)

  // Streams `body` into a new object of the snapshot-import storage through the parallel
  // buffered upload; on a failure the upload is aborted (nothing is completed) and the failure
  // thrown. The object's fully qualified key.
  runtime::Future<common::types::FullyQualifiedObjectKey> upload_snapshot_import(
      storage::ByteStreamPtr body) const;
  // `ImportBackups` of the caller, then one part of a client-driven snapshot-import upload; the
  // store's part token.
  runtime::Future<storage::ClientDrivenUploadPartToken> upload_part_for_snapshot_import(
      Identity identity, storage::ClientDrivenUploadToken token, uint16_t part_number,
      storage::Bytes part) const;
  // `ImportBackups`, then the upload's parts joined in the order of `part_tokens` and a new
  // import of that object recorded (requestor SnapshotImport); its id.
  runtime::Future<value::DeveloperDocumentId> import_finish_upload(
      Identity identity, model::snapshot_imports::ImportFormat format,
      model::snapshot_imports::ImportMode mode, common::components::ComponentPath component_path,
      storage::ClientDrivenUploadToken token,
      std::vector<storage::ClientDrivenUploadPartToken> part_tokens) const;

  // ---- Clearing tables (snapshot_import_tables.cc)

  // `ImportBackups`, then every listed table emptied at one commit, keeping its name, number
  // and indexes (a missing table is created empty, a missing component unmounted); the
  // finalize transaction is charged to `usage` and records a `clear_tables` audit event with
  // `request_metadata`. The number of documents removed; errors as the clearing returns them
  // ("ImportSchemaChanged" when a schema changed meanwhile).
  runtime::Future<uint64_t> clear_tables(
      Identity identity,
      std::vector<std::pair<common::components::ComponentPath, value::TableName>> tables,
      RequestMetadata request_metadata,
      std::shared_ptr<database::FunctionUsageTracker> usage) const;

  // ---- Fields, read-only

  const runtime::RuntimePtr& runtime() const { return runtime_; }
  const database::Database& database() const { return database_; }
  const std::shared_ptr<application_function_runner::ApplicationFunctionRunner>& runner() const {
    return runner_;
  }
  const function_log::FunctionExecutionLog& function_log() const { return function_log_; }
  const std::shared_ptr<file_storage::TransactionalFileStorage>& file_storage() const {
    return file_storage_;
  }
  const ApplicationStorage& application_storage() const { return application_storage_; }
  const std::shared_ptr<usage_tracking::UsageCounter>& usage_tracking() const {
    return usage_tracking_;
  }
  const std::shared_ptr<events::usage::UsageEventLogger>& usage_event_logger() const {
    return usage_event_logger_;
  }
  const std::shared_ptr<usage_limits::UsageMeter>& usage_meter() const { return usage_meter_; }
  const keybroker::KeyBroker& key_broker() const { return key_broker_; }
  const DeploymentMetadata& deployment_metadata() const { return deployment_metadata_; }
  const WorkerHandles& worker_handles() const { return worker_handles_; }
  const function_log::LogVisibilityPtr& log_visibility() const { return log_visibility_; }
  const std::set<common::env_vars::EnvVarName>& system_env_var_names() const {
    return system_env_var_names_;
  }
  const std::shared_ptr<authentication::ApplicationAuth>& app_auth() const { return app_auth_; }
  const std::shared_ptr<log_streaming::LogManagerClient>& log_manager_client() const {
    return log_manager_client_;
  }
  const std::shared_ptr<AuditLogClient>& audit_log_client() const { return audit_log_client_; }
  const std::shared_ptr<http_client::CachedHttpClient>& cached_http_client() const {
    return cached_http_client_;
  }

 private:
  Application(runtime::RuntimePtr runtime, database::Database database,
              std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner,
              function_log::FunctionExecutionLog function_log,
              std::shared_ptr<file_storage::TransactionalFileStorage> file_storage,
              ApplicationStorage application_storage,
              std::shared_ptr<usage_tracking::UsageCounter> usage_tracking,
              std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger,
              std::shared_ptr<usage_limits::UsageMeter> usage_meter,
              keybroker::KeyBroker key_broker, DeploymentMetadata deployment_metadata,
              WorkerHandles worker_handles, function_log::LogVisibilityPtr log_visibility,
              std::set<common::env_vars::EnvVarName> system_env_var_names,
              std::shared_ptr<authentication::ApplicationAuth> app_auth,
              std::shared_ptr<log_streaming::LogManagerClient> log_manager_client,
              std::shared_ptr<AuditLogClient> audit_log_client,
              std::shared_ptr<http_client::CachedHttpClient> cached_http_client);

  runtime::RuntimePtr runtime_;
  database::Database database_;
  std::shared_ptr<application_function_runner::ApplicationFunctionRunner> runner_;
  function_log::FunctionExecutionLog function_log_;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage_;
  ApplicationStorage application_storage_;
  std::shared_ptr<usage_tracking::UsageCounter> usage_tracking_;
  // A `UsageLimitRecorder` over the logger given to `create`.
  std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger_;
  std::shared_ptr<usage_limits::UsageMeter> usage_meter_;
  keybroker::KeyBroker key_broker_;
  DeploymentMetadata deployment_metadata_;
  WorkerHandles worker_handles_;
  function_log::LogVisibilityPtr log_visibility_;
  std::set<common::env_vars::EnvVarName> system_env_var_names_;
  std::shared_ptr<authentication::ApplicationAuth> app_auth_;
  std::shared_ptr<log_streaming::LogManagerClient> log_manager_client_;
  std::shared_ptr<AuditLogClient> audit_log_client_;
  std::shared_ptr<http_client::CachedHttpClient> cached_http_client_;
};

}  // namespace quorva::application
