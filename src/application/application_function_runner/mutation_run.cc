// One run of a mutation inside its caller's transaction: the write-throughput check, access and
// argument validation, the run under a mutation permit, the delivery of its audit log lines and
// the check of its returned value. Nothing is committed or logged to the function log here: the
// retry loop and the scheduled-job and cron executors do that with the returned transaction.
// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/metrics.h"
#include "application/application_function_runner/retry_loop.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"
#include "events/audit_log_lines.h"
#include "model/modules/module_model.h"

namespace quorva::application::application_function_runner {

namespace {

using events::audit_log_lines::QuorvaActorVar;

// The audit actor of an admin key's member, or of an admin acting as a user; none for the system,
// users, unknown identities and team keys (no member acted).
std::optional<QuorvaActorVar> quorva_actor_var(const Identity& identity) {
  const common::identity::AdminIdentity* admin = nullptr;
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&identity.variant())) admin = &a->admin;
  if (const auto* a = std::get_if<Identity::ActingUser>(&identity.variant())) admin = &a->admin;
  if (admin == nullptr) return std::nullopt;
  const auto* member =
      std::get_if<common::identity::AdminIdentityPrincipal::Member>(&admin->principal.who);
  if (member == nullptr) return std::nullopt;
  // Built in place: g++ 12 takes a moved actor's other alternative for uninitialised memory.
  return std::optional<QuorvaActorVar>(std::in_place, QuorvaActorVar::Member{member->id.value});
}

}  // namespace

runtime::Future<std::pair<database::Transaction, udf::ValidatedUdfOutcome>>
ApplicationFunctionRunner::run_mutation_no_udf_log(
    database::Transaction tx, PublicFunctionPath path, sync_types::SerializedArgs args,
    AllowedVisibility allowed_visibility, common::execution_context::ExecutionContext context) {
  // A refusal here is not a run: nothing is counted.
  database_.check_write_throughput_limit();
  std::optional<std::pair<database::Transaction, udf::ValidatedUdfOutcome>> ran;
  try {
    ran.emplace(co_await run_mutation_inner(std::move(tx), std::move(path), std::move(args),
                                            allowed_visibility, std::move(context)));
  } catch (const errors::Error& e) {
    metrics::log_udf_executor_result(
        UdfType::Mutation,
        metrics::UdfExecutorSystemError{std::string(errors::metric_status_label_value(e))});
    throw;
  }
  if (ran->second.is_error()) {
    metrics::log_udf_executor_result(UdfType::Mutation, metrics::UdfExecutorUserError{});
  } else {
    metrics::log_udf_executor_result(UdfType::Mutation, metrics::UdfExecutorSuccess{});
  }
  co_return std::move(*ran);
}

runtime::Future<std::pair<database::Transaction, udf::ValidatedUdfOutcome>>
ApplicationFunctionRunner::run_mutation_inner(database::Transaction tx, PublicFunctionPath path,
                                              sync_types::SerializedArgs args,
                                              AllowedVisibility allowed_visibility,
                                              common::execution_context::ExecutionContext context) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::run_mutation_"
      "inner::{{closure}}");
  if (path.udf_path().module().is_system() && !database::bootstrap_model::is_system_or_admin(tx)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("mutation"));
  }
  const common::identity::InertIdentity inert =
      common::identity::InertIdentity::from_identity(tx.identity());

  auto validated = co_await udf::ValidatedPathAndArgs::new_with_returns_validator(
      tx, path, args, UdfType::Mutation, allowed_visibility, false);
  if (auto* refused = std::get_if<errors::JsError>(&validated)) {
    auto outcome =
        udf::ValidatedUdfOutcome::from_error(std::move(*refused), path_for_logging(path),
                                             std::move(args), inert, *runtime_, std::nullopt);
    co_return std::pair{std::move(tx), std::move(outcome)};
  }
  auto [path_and_args, returns] = std::move(
      std::get<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>>(validated));
  const common::components::ComponentId component = path_and_args.path.component;

  auto [run_tx, function_outcome] = co_await isolate_functions_.execute_query_or_mutation(
      std::move(tx), std::move(path_and_args), UdfType::Mutation, common::query::QueryJournal{},
      context);
  auto* mutation = std::get_if<function_runner::FunctionOutcome::Mutation>(&function_outcome.v);
  if (mutation == nullptr) throw errors::Error("Received non-mutation outcome for mutation");
  udf::UdfOutcome& outcome = mutation->outcome;

  const auto vars = events::audit_log_lines::AuditLogVars::from_context(
      *runtime_, context, quorva_actor_var(run_tx.identity()));
  auto resolved = outcome.audit_log_lines.resolve_bodies(vars);
  auto usage = std::dynamic_pointer_cast<database::UsageStatsTracker>(run_tx.usage_tracker());
  co_await audit_log_client_->send_logs(std::move(resolved), std::move(usage));

  // Reading the mapping records a read of the tables table: a table created or deleted before
  // the commit makes it conflict.
  run_tx.take_table_mapping_dep();
  const value::NamespacedTableMapping mapping =
      run_tx.table_mapping_no_deps().namespace_view(model::modules::component_namespace(component));
  udf::ValidatedUdfOutcome validated_outcome = udf::ValidatedUdfOutcome::make(
      std::move(outcome), returns, mapping, run_tx.virtual_system_mapping(), std::nullopt);
  co_return std::pair{std::move(run_tx), std::move(validated_outcome)};
}

}  // namespace quorva::application::application_function_runner
