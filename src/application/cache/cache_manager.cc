#include "application/cache/cache_manager.h"

#include <atomic>
#include <limits>

#include "errors/error_chain.h"
#include "model/modules/module_model.h"
#include "udf/returns_check.h"
#include "udf/validation.h"

namespace quorva::application::cache {

namespace {
std::atomic<uint64_t> next_tenant_id{0};
}

QueryCacheTenantId QueryCacheTenantId::allocate() {
  uint64_t current = next_tenant_id.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<uint64_t>::max()) {
      throw errors::Error("tenant id overflow");
    }
  } while (!next_tenant_id.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return QueryCacheTenantId(current);
}

CacheManager::CacheManager(runtime::RuntimePtr runtime, database::Database database,
                           FunctionRouter router, FunctionExecutionLog function_log,
                           std::shared_ptr<AuditLogClient> audit_log_client,
                           std::shared_ptr<QueryCache> query_cache, QueryCacheTenantId tenant_id)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      router_(std::move(router)),
      function_log_(std::move(function_log)),
      audit_log_client_(std::move(audit_log_client)),
      query_cache_(std::move(query_cache)),
      tenant_id_(tenant_id) {}

runtime::Future<QueryRunReturn> CacheManager::get(
    common::execution_context::RequestContext request, common::components::PublicFunctionPath path,
    sync_types::SerializedArgs args, common::identity::Identity identity,
    common::types::RepeatableTimestamp ts, std::optional<common::query::QueryJournal> journal,
    common::functions::FunctionCaller caller,
    std::shared_ptr<database::UsageStatsTracker> usage_tracker) const {
  const runtime::Instant start = runtime_->monotonic_now();
  common::execution_context::ExecutionContext context = request.new_execution(*runtime_, caller);
  database::Transaction tx =
      co_await database_.begin_with_repeatable_ts(identity, ts, usage_tracker);
  udf::Validated<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>> checked =
      co_await udf::ValidatedPathAndArgs::new_with_returns_validator(
          tx, path, args, common::functions::UdfType::Query, caller.allowed_visibility(),
          /*allow_pending_args=*/false);

  std::optional<udf::UdfOutcome> outcome;
  if (auto* refused = std::get_if<errors::JsError>(&checked)) {
    // No code runs: the refusal is the query's result.
    outcome = udf::UdfOutcome::from_error(std::move(*refused), path.for_logging(), std::move(args),
                                          tx.inert_identity(), *runtime_, std::nullopt);
  } else {
    auto& [path_and_args, returns] = std::get<0>(checked);
    const common::components::ComponentId component = path_and_args.path.component;
    common::query::QueryJournal run_journal = journal.value_or(common::query::QueryJournal{});
    auto [run_tx, function_outcome] = co_await router_.execute_query_or_mutation(
        std::move(tx), std::move(path_and_args), common::functions::UdfType::Query,
        std::move(run_journal), context);
    tx = std::move(run_tx);
    auto* query = std::get_if<function_runner::FunctionOutcome::Query>(&function_outcome.v);
    if (query == nullptr) throw errors::Error("Received non-query outcome when executing a query");
    outcome = std::move(query->outcome);
    const value::NamespacedTableMapping mapping =
        tx.table_mapping().namespace_view(model::modules::component_namespace(component));
    udf::check_returned_value(outcome->result, returns, mapping, tx.virtual_system_mapping(),
                              "Query", outcome->path);
  }

  function_log::TablesTouched tables_touched = tx.take_stats();
  database::Token token(std::make_shared<const database::ReadSet>(
                            std::move(tx).into_reads_and_writes().reads.into_read_set()),
                        ts.ts());
  co_await function_log_.log_query(*outcome, std::move(tables_touched), /*was_cached=*/false,
                                   runtime_->monotonic_now() - start, caller, usage_tracker,
                                   context, function_log::kQueryRunReasonNone);

  udf::FunctionResult result =
      std::holds_alternative<errors::JsError>(outcome->result)
          ? udf::FunctionResult(std::get<errors::JsError>(std::move(outcome->result)))
          : udf::FunctionResult(std::get<udf::PackedResult>(outcome->result).try_into_value_body());
  co_return QueryRunReturn{std::move(result), std::move(outcome->log_lines), std::move(token),
                           std::move(outcome->journal)};
}

}  // namespace quorva::application::cache
