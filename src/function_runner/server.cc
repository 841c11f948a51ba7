#include "function_runner/server.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/knobs/knobs.h"
#include "common/tracing/span_helpers.h"
#include "file_storage/transactional_file_storage.h"
#include "isolate/call_stages.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/environment/worker_environments.h"
#include "isolate/isolate_worker.h"
#include "model/components/auth/propagate_auth.h"
#include "model/config/module_loader.h"

namespace quorva::function_runner {

namespace knobs = common::knobs;
using common::functions::UdfType;
using common::tracing::Span;
using runtime::Future;

// ---- FunctionOutcome and FunctionFinalTransaction.

UdfType FunctionOutcome::kind() const {
  static constexpr UdfType kKinds[] = {UdfType::Query, UdfType::Mutation, UdfType::Action,
                                       UdfType::HttpAction};
  return kKinds[v.index()];
}

const udf::UdfOutcome* FunctionOutcome::udf_outcome() const {
  if (auto* q = std::get_if<Query>(&v)) return &q->outcome;
  if (auto* m = std::get_if<Mutation>(&v)) return &m->outcome;
  return nullptr;
}

udf::UdfOutcome* FunctionOutcome::udf_outcome() {
  return const_cast<udf::UdfOutcome*>(std::as_const(*this).udf_outcome());
}

FunctionFinalTransaction FunctionFinalTransaction::from_transaction(database::Transaction tx) {
  if (tx.is_nested()) throw errors::Error("Nested transaction in progress");
  const common::types::RepeatableTimestamp begin_timestamp = tx.begin_timestamp();
  std::map<value::TabletId, uint64_t> rows_read;
  for (const auto& [tablet, stats] : tx.stats()) rows_read[tablet] = stats.rows_read;
  database::TransactionReadsAndWrites parts = std::move(tx).into_reads_and_writes();
  database::Writes writes = std::move(parts.writes).into_flat();
  return FunctionFinalTransaction{std::move(writes).into_coalesced_writes(), begin_timestamp,
                                  std::move(parts.reads), std::move(rows_read)};
}

void FunctionFinalTransaction::apply_to(database::Transaction& tx) && {
  tx.apply_function_runner_tx(begin_timestamp, std::move(reads), std::move(writes),
                              rows_read_by_tablet);
}

// ---- DeploymentStorage.

Future<storage::StoragePtr> DeploymentStorage::storage_for_deployment(
    storage::StorageUseCase use_case) const {
  if (use_case == storage::StorageUseCase::Files) co_return files_;
  if (use_case == storage::StorageUseCase::Modules) co_return modules_;
  throw errors::Error(
      fmt::format("function runner storage does not support {}", storage::to_string(use_case)));
}

// ---- FunctionRunnerCore.

std::shared_ptr<FunctionRunnerCore> FunctionRunnerCore::create(runtime::RuntimePtr rt,
                                                               DeploymentStorage storage,
                                                               size_t per_client_share,
                                                               IsolateConfig config) {
  isolate::Environments envs;
  if (config.environments) {
    envs = std::move(*config.environments);
  } else {
    envs.udf = isolate::make_udf_environments();
    envs.action = isolate::action::make_action_environments();
    envs.analyze = isolate::make_analyze_environments();
    envs.evaluations = isolate::make_deploy_evaluations();
  }
  isolate::ConcurrencyLimiter limiter = config.limiter;
  isolate::IsolateConfig isolate_config{config.name, std::nullopt, std::move(config.limiter),
                                        std::move(envs)};
  isolate::IsolateClient client = isolate::IsolateClient::create(
      rt, per_client_share, knobs::MAX_ISOLATE_WORKERS.get(),
      isolate::FunctionRunnerIsolateWorker(rt, std::move(isolate_config)));
  ModuleSourceCachePtr module_cache = make_module_source_cache(rt);
  return std::shared_ptr<FunctionRunnerCore>(new FunctionRunnerCore(
      std::move(rt), std::move(storage), std::move(client), std::move(limiter),
      std::move(module_cache), std::make_shared<CodeCache>()));
}

FunctionRunnerCore::~FunctionRunnerCore() = default;

Future<database::Transaction> FunctionRunnerCore::begin_tx(
    RunRequestArgs& request, common::identity::Identity identity,
    std::shared_ptr<database::UsageStatsTracker> usage) {
  if (request.index_reader == nullptr) throw errors::Error("Run request without an index reader");
  isolate::call_stages::Probe probe(isolate::call_stages::Stage::BeginTx);
  co_return co_await index_cache_.begin_tx(
      std::move(identity), request.index_reader, request.table_count_snapshot,
      request.text_snapshot, std::move(usage), request.deployment.name,
      std::move(request.prior_writes), std::move(request.index_timestamps), request.bootstrap);
}

Future<FunctionRunResult> FunctionRunnerCore::run_function_no_retention_check(
    RunRequestArgs request, std::optional<FunctionMetadata> function_metadata,
    std::optional<HttpActionMetadata> http_metadata) {
  Span span = Span::enter_with_local_parent(
      "function_runner::FunctionRunnerCore::run_function_no_retention_check");
  std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
  // The in-memory indexes as this run's snapshot sees them, for the import cache.
  std::shared_ptr<const isolate::IndexVersions> versions;
  if (request.kind == UdfType::Query || request.kind == UdfType::Mutation) {
    versions =
        std::make_shared<const isolate::IndexVersions>(isolate::IndexVersions{request.index_timestamps});
  }
  // Every kind gets a transaction: actions read their snapshot's registries through it.
  database::Transaction tx = co_await begin_tx(request, request.identity, usage);
  storage::StoragePtr files =
      co_await storage_.storage_for_deployment(storage::StorageUseCase::Files);
  storage::StoragePtr modules =
      co_await storage_.storage_for_deployment(storage::StorageUseCase::Modules);
  // User files of the run's actions: their uploads, downloads and URLs.
  auto file_storage = std::make_shared<file_storage::TransactionalFileStorage>(
      rt_, std::move(files), file_storage::QuorvaOrigin{request.origin_url});
  auto loader = std::make_shared<FunctionRunnerModuleLoader>(module_cache_, request.deployment.name,
                                                             code_cache_, std::move(modules));
  // Queries and mutations build their upload and file URLs on the same origin as actions.
  std::optional<std::string> origin;
  if (!request.origin_url.empty()) origin = request.origin_url;
  isolate::UdfEnvironmentData data{loader, loader, request.deployment, request.key_broker,
                                   std::move(origin), {}};
  if (versions) {
    data.import_cache = isolate::ImportCacheAccess{import_cache_, std::move(versions),
                                                   request.deployment.name};
  }

  // One coroutine per kind: g++ 12 mishandles locals declared inside the cases of a switch in a
  // coroutine.
  if (request.kind == UdfType::Query || request.kind == UdfType::Mutation) {
    if (!function_metadata) throw errors::Error("Missing function metadata for query or mutation");
    co_return co_await run_udf(std::move(request), std::move(*function_metadata), std::move(tx),
                               std::move(data), std::move(usage));
  }
  if (request.kind == UdfType::Action) {
    if (!function_metadata) throw errors::Error("Missing function metadata for action");
    if (!request.log_sender) throw errors::Error("Missing log line sender for action");
    co_return co_await run_action(std::move(request), std::move(*function_metadata), std::move(tx),
                                  std::move(data), std::move(usage), std::move(file_storage));
  }
  if (!http_metadata) throw errors::Error("Missing http action metadata");
  if (!request.log_sender) throw errors::Error("Missing log line sender for http action");
  co_return co_await run_http_action(std::move(request), std::move(*http_metadata), std::move(tx),
                                     std::move(data), std::move(usage), std::move(file_storage));
}

Future<FunctionRunResult> FunctionRunnerCore::run_action(
    RunRequestArgs request, FunctionMetadata metadata, database::Transaction tx,
    isolate::UdfEnvironmentData data, std::shared_ptr<database::UsageStatsTracker> usage,
    std::shared_ptr<file_storage::TransactionalFileStorage> file_storage) {
  common::components::CanonicalizedComponentFunctionPath path =
      metadata.path_and_args.path.for_logging();
  ActionRunInputs inputs{std::move(metadata.path_and_args),
                         std::move(tx),
                         request.fetch_client,
                         request.action_callbacks,
                         std::move(*request.log_sender),
                         std::move(request.context),
                         std::move(request.system_env_vars),
                         std::move(file_storage),
                         usage,
                         std::nullopt};
  // Named before the wait: g++ 12 frees aggregate temporaries of a co_await expression wrongly.
  isolate::ActionRequest action{std::move(path), isolate::Payload::of(std::move(inputs))};
  isolate::Payload environment = isolate::Payload::of(std::move(data));
  isolate::FunctionRunOutcome out = co_await client_.execute_action(
      std::move(action), std::move(environment), request.deployment.name);
  co_return FunctionRunResult{
      std::nullopt,
      FunctionOutcome{FunctionOutcome::Action{out.outcome.take<udf::ActionOutcome>()}},
      usage->gather_user_stats()};
}

Future<FunctionRunResult> FunctionRunnerCore::run_http_action(
    RunRequestArgs request, HttpActionMetadata metadata, database::Transaction tx,
    isolate::UdfEnvironmentData data, std::shared_ptr<database::UsageStatsTracker> usage,
    std::shared_ptr<file_storage::TransactionalFileStorage> file_storage) {
  // Only the root component sees the caller; an instance admin is seen everywhere.
  const common::components::ComponentId component = metadata.route.path.component;
  std::optional<common::identity::Identity> identity =
      model::components::propagate_component_auth(request.identity, component, component.is_root());
  common::components::CanonicalizedComponentFunctionPath path = metadata.route.path.for_logging();
  HttpActionRunInputs inputs{std::move(metadata.route),
                             std::move(metadata.request_head),
                             std::move(identity),
                             request.fetch_client,
                             request.action_callbacks,
                             std::move(*request.log_sender),
                             std::move(metadata.response_streamer),
                             std::move(tx),
                             std::move(request.context),
                             std::move(metadata.routed_path),
                             std::move(metadata.body),
                             std::move(request.system_env_vars),
                             std::move(file_storage),
                             usage};
  isolate::HttpActionRequest action{std::move(path), isolate::Payload::of(std::move(inputs))};
  isolate::Payload environment = isolate::Payload::of(std::move(data));
  isolate::FunctionRunOutcome out = co_await client_.execute_http_action(
      std::move(action), std::move(environment), request.deployment.name);
  co_return FunctionRunResult{
      std::nullopt,
      FunctionOutcome{FunctionOutcome::HttpAction{out.outcome.take<udf::HttpActionOutcome>()}},
      usage->gather_user_stats()};
}

Future<FunctionRunResult> FunctionRunnerCore::run_udf(
    RunRequestArgs request, FunctionMetadata metadata, database::Transaction tx,
    isolate::UdfEnvironmentData data, std::shared_ptr<database::UsageStatsTracker> usage) {
  std::array<uint8_t, 32> seed{};
  {
    std::unique_ptr<runtime::Rng> rng = rt_->rng();
    for (uint8_t& byte : seed) byte = static_cast<uint8_t>(rng->next_u32());
  }
  // Taken after the transaction has begun.
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt_->system_time());
  if (!now) throw errors::Error("Failed to compute unix timestamp");

  const udf::ValidatedPathAndArgs& call = metadata.path_and_args;
  isolate::UdfRunInputs inputs{std::move(tx)};
  inputs.component = call.path.component;
  inputs.arguments = call.args.get();
  inputs.rng_seed = seed;
  inputs.unix_timestamp = *now;
  inputs.system_env_vars = std::move(request.system_env_vars);
  inputs.journal = std::move(metadata.journal);
  inputs.udf_server_version = call.npm_version;
  inputs.context = std::move(request.context);
  std::optional<isolate::SavedContextKey> reuse;
  if (call.reuse_context)
    reuse = isolate::SavedContextKey{call.path.udf_path.module(), call.path.component};
  isolate::UdfRequest udf_request =
      isolate::make_udf_request(call.path.for_logging(), request.kind, std::move(inputs), reuse);

  isolate::Payload environment = isolate::Payload::of(std::move(data));
  isolate::UdfRunOutcome out =
      co_await client_.execute_udf(std::move(udf_request), std::move(environment),
                                   request.deployment.name, !request.subfunctions_in_same_isolate);
  udf::UdfOutcome outcome = out.outcome.take<udf::UdfOutcome>();
  FunctionFinalTransaction final_tx =
      FunctionFinalTransaction::from_transaction(out.transaction.take<database::Transaction>());
  FunctionOutcome function_outcome =
      request.kind == UdfType::Query
          ? FunctionOutcome{FunctionOutcome::Query{std::move(outcome)}}
          : FunctionOutcome{FunctionOutcome::Mutation{std::move(outcome)}};
  co_return FunctionRunResult{std::move(final_tx), std::move(function_outcome),
                              usage->gather_user_stats()};
}

}  // namespace quorva::function_runner
