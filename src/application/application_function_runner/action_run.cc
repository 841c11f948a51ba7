// Actions: a client's action run (access check, one function-log entry, the answer with its log
// lines) and the execution beneath it, which opens a read transaction, validates the call, finds
// the function's module and runs it in the isolate pool through the function router or in the
// local Node.js process, gathering its console lines as progress while it runs.

// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/log_line_collection.h"
#include "application/application_function_runner/metrics.h"
#include "application/application_function_runner/retry_loop.h"
#include "application/application_function_runner/run_checks.h"
#include "application/function_log/source_map_cache.h"
#include "authentication/authorization_header.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "common/tracing/span_helpers.h"
#include "errors/error_chain.h"
#include "keybroker/identity.h"
#include "keybroker/tokens.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/environment_variables/environment_variables.h"
#include "model/external_packages/external_packages.h"
#include "model/modules/module_model.h"
#include "model/source_packages/source_packages.h"
#include "udf/environment.h"

namespace quorva::application::application_function_runner {

namespace {

using common::execution_context::ExecutionContext;
using common::tracing::Span;
using runtime::Future;

constexpr const char* kRunActionSpan =
    "application::application_function_runner::ApplicationFunctionRunner<_>::run_action::{{"
    "closure}}";
constexpr const char* kRunActionNoUdfLogSpan =
    "application::application_function_runner::ApplicationFunctionRunner<_>::run_action_no_udf_"
    "log::{{closure}}";
constexpr const char* kRunActionInnerSpan =
    "application::application_function_runner::ApplicationFunctionRunner<_>::run_action_inner::{{"
    "closure}}";

// How long the Node executor may take to fetch a package.
constexpr runtime::Duration kPackageUrlLifetime = std::chrono::seconds(60);

// What an isolate action reports as its memory: the user heap limit, whatever it used.
uint64_t isolate_memory_in_mb() {
  return common::knobs::ISOLATE_MAX_USER_HEAP_SIZE.get() / (uint64_t{1} << 20);
}

runtime::Duration since(runtime::Runtime& rt, runtime::Instant start) {
  return std::chrono::duration_cast<runtime::Duration>(rt.monotonic_now() - start);
}

// The execution's result, its error kept for classification once the log lines are in.
template <typename T>
struct Attempt {
  std::optional<T> value;
  std::optional<errors::Error> error;
};

template <typename T>
Future<Attempt<T>> attempt(Future<T> run) {
  Attempt<T> out;
  try {
    out.value.emplace(co_await std::move(run));
  } catch (...) {
    out.error.emplace(errors::current_exception_as_error());
  }
  co_return out;
}

// A run whose execution failed: a deterministic user error becomes the action's outcome, with no
// log lines (those were reported as progress); any other error fails the run.
ActionCompletion completion_for_error(
    errors::Error error, common::components::CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs args, common::identity::InertIdentity identity,
    std::optional<semver::Version> udf_server_version, runtime::Runtime& rt, runtime::Instant start,
    runtime::UnixTimestamp start_time, ModuleEnvironment env, uint64_t memory_in_mb,
    ExecutionContext context, FunctionCaller caller) {
  if (!errors::is_deterministic_user_error(error)) throw std::move(error);
  return ActionCompletion{
      udf::ValidatedActionOutcome::from_error(errors::JsError::from_error(std::move(error)),
                                              std::move(path), std::move(args), std::move(identity),
                                              rt, std::move(udf_server_version)),
      since(rt, start),
      start_time,
      env,
      memory_in_mb,
      std::move(context),
      std::move(caller),
      {}};
}

// Runs both at once; the first failure cancels the other and is rethrown.
Future<std::pair<std::string, std::string>> both_or_first_error(Future<std::string> a,
                                                                Future<std::string> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_error, a_value, b_error, b_value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::deferred),
          asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  // The one that failed first, not the other's cancellation.
  for (size_t which : order) {
    std::exception_ptr error = which == 0 ? a_error : b_error;
    if (error) std::rethrow_exception(error);
  }
  co_return std::pair<std::string, std::string>(std::move(a_value), std::move(b_value));
}

// The caller's credential as the Authorization header a Node action passes on with its calls.
std::optional<std::string> node_authorization_header(const Identity& identity) {
  return authentication::token_to_authorization_header(
      keybroker::authentication_token_from(identity));
}

// The action module's source map, for the frames of a JavaScript error: read through the
// deployment's source-map cache from the package the run uses, only when the run failed.
node_executor::SourceMapLookup node_source_map_lookup(
    std::shared_ptr<function_log::SourceMapCache> cache, std::string deployment_name,
    storage::StoragePtr modules_storage, model::modules::ModuleMetadataPtr module,
    model::source_packages::SourcePackagePtr source_package) {
  return [cache = std::move(cache), deployment_name = std::move(deployment_name),
          modules_storage = std::move(modules_storage), module = std::move(module),
          source_package =
              std::move(source_package)]() -> runtime::Future<std::optional<std::string>> {
    if (!cache) co_return std::nullopt;
    auto lookup = cache->get_source_map(deployment_name, modules_storage, (*module)->path,
                                        (*module)->sha256, **source_package);
    std::optional<std::string> map = co_await std::move(lookup);
    co_return map;
  };
}

}  // namespace

// ---- run_action --------------------------------------------------------------------------------

Future<ActionRunResult> ApplicationFunctionRunner::run_action(RequestContext request,
                                                              PublicFunctionPath name,
                                                              sync_types::SerializedArgs args,
                                                              Identity identity,
                                                              FunctionCaller caller) {
  Span span = Span::enter_with_local_parent(kRunActionSpan);
  // Refused before anything is begun or logged.
  check_system_function_identity(name, identity, "action");
  ExecutionContext context = request.new_execution(*runtime_, caller);
  std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
  const runtime::Instant start = runtime_->monotonic_now();

  std::optional<ActionCompletion> completion;
  std::optional<errors::Error> failure;
  try {
    completion.emplace(co_await run_action_no_udf_log(name, args, identity, caller, usage, context,
                                                      /*wait_for_permit=*/false));
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure) {
    co_await function_log_.log_action_system_error(*failure, path_for_logging(name),
                                                   std::move(args), std::move(identity), start,
                                                   std::move(caller), std::move(context));
    throw std::move(*failure);
  }

  events::log_lines::LogLines log_lines = completion->log_lines;
  udf::ActionResult result = completion->outcome.result;
  co_await function_log_.log_action(std::move(*completion), usage);
  if (auto* value = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&result)) {
    co_return ActionReturn{std::move(*value), std::move(log_lines)};
  }
  co_return ActionError{std::get<errors::JsError>(std::move(result)), std::move(log_lines)};
}

// ---- run_action_no_udf_log ---------------------------------------------------------------------

Future<ActionCompletion> ApplicationFunctionRunner::run_action_no_udf_log(
    PublicFunctionPath name, sync_types::SerializedArgs args, Identity identity,
    FunctionCaller caller, std::shared_ptr<database::UsageStatsTracker> usage_tracker,
    ExecutionContext context, bool wait_for_permit) {
  Span span = Span::enter_with_local_parent(kRunActionNoUdfLogSpan);
  std::optional<ActionCompletion> completion;
  std::optional<errors::Error> failure;
  try {
    completion.emplace(co_await run_action_inner(
        std::move(name), std::move(args), std::move(identity), std::move(caller),
        std::move(usage_tracker), std::move(context), wait_for_permit));
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure) {
    metrics::log_udf_executor_result(
        UdfType::Action,
        metrics::UdfExecutorSystemError{std::string(errors::metric_status_label_value(*failure))});
    throw std::move(*failure);
  }
  if (completion->outcome.is_error()) {
    metrics::log_udf_executor_result(UdfType::Action, metrics::UdfExecutorUserError{});
  } else {
    metrics::log_udf_executor_result(UdfType::Action, metrics::UdfExecutorSuccess{});
  }
  co_return std::move(*completion);
}

// ---- run_action_inner --------------------------------------------------------------------------

Future<ActionCompletion> ApplicationFunctionRunner::run_action_inner(
    PublicFunctionPath name, sync_types::SerializedArgs args, Identity identity,
    FunctionCaller caller, std::shared_ptr<database::UsageStatsTracker> usage_tracker,
    ExecutionContext context, bool wait_for_permit) {
  Span span = Span::enter_with_local_parent(kRunActionInnerSpan);
  check_system_function_identity(name, identity, "action");
  const runtime::UnixTimestamp start_time = runtime_->unix_timestamp();
  const runtime::Instant start = runtime_->monotonic_now();

  database::Transaction tx = co_await database_.begin_with_repeatable_ts(
      identity, database_.now_ts_for_reads(), usage_tracker);

  auto validated = co_await udf::ValidatedPathAndArgs::new_with_returns_validator(
      tx, name, args, UdfType::Action, caller.allowed_visibility(),
      /*allow_pending_args=*/false);
  if (auto* refused = std::get_if<errors::JsError>(&validated)) {
    common::identity::InertIdentity inert = tx.inert_identity();
    ActionCompletion out{udf::ValidatedActionOutcome::from_error(
                             std::move(*refused), path_for_logging(name), std::move(args),
                             std::move(inert), *runtime_, std::nullopt),
                         runtime::Duration(0),
                         start_time,
                         ModuleEnvironment::Invalid,
                         0,
                         std::move(context),
                         std::move(caller),
                         {}};
    co_return out;
  }
  auto [path_and_args, returns] =
      std::get<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>>(
          std::move(validated));

  const value::TableNamespace ns =
      model::modules::component_namespace(path_and_args.path.component);
  // Recorded as a read: the returned value's ids are checked against this mapping.
  const value::NamespacedTableMapping table_mapping = tx.table_mapping().namespace_view(ns);
  const common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping =
      tx.virtual_system_mapping();
  const std::optional<semver::Version> udf_server_version = path_and_args.npm_version;
  const common::components::CanonicalizedComponentFunctionPath function_path =
      path_and_args.path.for_logging();

  std::optional<model::modules::ModuleMetadataPtr> module =
      co_await model::modules::ModuleModel(tx).get_metadata_for_function_by_id(path_and_args.path);
  if (!module) throw errors::Error("Missing a valid module");
  const ModuleEnvironment env = (**module)->environment;

  auto [log_sender, log_receiver] = runtime::unbounded_channel<events::log_lines::LogLine>();
  common::identity::InertIdentity inert = tx.inert_identity();
  quorva::metrics::StatusTimer total_timer = metrics::function_total_timer(env, UdfType::Action);
  ActionProgressReport progress{function_log_, function_path, start_time, context, env};

  if (env == ModuleEnvironment::Isolate) {
    // The execution is built before the wait: g++ 12 mishandles temporaries of a co_await
    // expression.
    Future<Attempt<udf::ActionOutcome>> execution = attempt(isolate_functions_.execute_action(
        std::move(tx), path_and_args, std::move(log_sender), context, wait_for_permit));
    auto [attempted, log_lines] = co_await run_function_and_collect_log_lines(
        std::move(execution), std::move(log_receiver), std::move(progress));
    std::optional<errors::Error> error = std::move(attempted.error);
    if (attempted.value) {
      total_timer.finish();
      ActionCompletion out{udf::ValidatedActionOutcome::make(std::move(*attempted.value), returns,
                                                             table_mapping, virtual_system_mapping),
                           since(*runtime_, start),
                           start_time,
                           env,
                           isolate_memory_in_mb(),
                           std::move(context),
                           std::move(caller),
                           std::move(log_lines)};
      co_return out;
    }
    total_timer.finish();
    co_return completion_for_error(std::move(*error), function_path, std::move(args),
                                   std::move(inert), udf_server_version, *runtime_, start,
                                   start_time, env, isolate_memory_in_mb(), std::move(context),
                                   std::move(caller));
  }

  if (env != ModuleEnvironment::Node) throw errors::Error("Attempting to run an invalid function");

  // ---- The Node path: everything the local Node.js process needs to run the action.
  std::optional<model::source_packages::SourcePackagePtr> package =
      co_await model::source_packages::SourcePackageModel(tx, ns).get_latest();
  if (!package) throw errors::Error("no source package?");
  const model::source_packages::SourcePackagePtr source_package = *package;

  // Held until the run is over, whatever its result. (Not a conditional expression: g++ 12
  // destroys the awaited guard of one a second time.)
  std::optional<RequestGuard> guard;
  if (wait_for_permit) {
    guard.emplace(co_await node_action_limiter_->acquire_permit());
  } else {
    guard.emplace(co_await node_action_limiter_->acquire_permit_with_timeout());
  }

  node_executor::EnvironmentVariables environment = system_env_vars_;
  {
    model::canonical_urls::CanonicalUrlMap canonical =
        co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
    std::map<common::http::RequestDestination, std::string> urls;
    for (auto& [destination, row] : canonical) urls.emplace(destination, row->url);
    for (auto& [var, val] : udf::parse_system_env_var_overrides(std::move(urls))) {
      environment.insert_or_assign(var, val);
    }
  }
  for (auto& [var, val] :
       co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all()) {
    environment.insert_or_assign(var, val);
  }

  node_executor::SourcePackage executor_package{
      node_executor::Package{"", (*source_package)->storage_key, (*source_package)->sha256},
      std::nullopt};
  node_executor::Package& source_download = executor_package.bundled_source;
  if (const auto& deps_id = (*source_package)->external_deps_package_id) {
    model::external_packages::ExternalDepsPackagePtr deps =
        co_await model::external_packages::ExternalPackagesModel(tx).get(*deps_id);
    node_executor::Package& deps_download = executor_package.external_deps.emplace(
        node_executor::Package{"", (*deps)->storage_key, (*deps)->sha256});
    // Both URLs are asked for at once; the first failure ends the run.
    auto [source_url, deps_url] = co_await both_or_first_error(
        modules_storage_->signed_url(source_download.key, kPackageUrlLifetime),
        modules_storage_->signed_url(deps_download.key, kPackageUrlLifetime));
    source_download.uri = std::move(source_url);
    deps_download.uri = std::move(deps_url);
  } else {
    source_download.uri =
        co_await modules_storage_->signed_url(source_download.key, kPackageUrlLifetime);
  }

  std::optional<sync_types::UserIdentityAttributes> user_identity;
  if (const auto* user = std::get_if<Identity::User>(&tx.identity().variant())) {
    user_identity = *user->user.attributes;
  } else if (const auto* acting = std::get_if<Identity::ActingUser>(&tx.identity().variant())) {
    user_identity = *acting->attributes;
  }
  std::optional<std::string> auth_header = node_authorization_header(tx.identity());

  node_executor::ExecuteRequest request{
      path_and_args.path,
      path_and_args.args,
      std::move(executor_package),
      keybroker::issue_action_token(key_broker_, *runtime_, path_and_args.path.component),
      std::move(auth_header),
      std::move(user_identity),
      std::move(environment),
      udf_server_version,
      context,
      common::tracing::EncodedSpan::from_parent().traceparent};
  node_executor::SourceMapLookup source_maps =
      node_source_map_lookup(source_map_cache_, key_broker_.instance_name(), modules_storage_,
                             *module, source_package);

  Future<Attempt<node_executor::NodeActionOutcome>> execution = attempt(
      node_actions_->execute(std::move(request), std::move(log_sender), std::move(source_maps)));
  auto [attempted, log_lines] = co_await run_function_and_collect_log_lines(
      std::move(execution), std::move(log_receiver), std::move(progress));
  total_timer.finish();
  if (!attempted.value) {
    co_return completion_for_error(std::move(*attempted.error), function_path, std::move(args),
                                   std::move(inert), udf_server_version, *runtime_, start,
                                   start_time, env, 0, std::move(context), std::move(caller));
  }

  node_executor::NodeActionOutcome node = std::move(*attempted.value);
  // The validated outcome checks a returned value against the returns validator: a mismatch
  // becomes the validator's error.
  udf::ActionOutcome outcome{function_path,
                             std::move(args),
                             std::move(inert),
                             start_time,
                             std::nullopt,
                             std::move(node.result),
                             std::move(node.syscall_trace),
                             udf_server_version};
  usage_tracker->track_fetch_egress("node_actions", node.egress_bytes);
  ActionCompletion out{udf::ValidatedActionOutcome::make(std::move(outcome), returns, table_mapping,
                                                         virtual_system_mapping),
                       since(*runtime_, start),
                       start_time,
                       env,
                       node.memory_allocated_mb,
                       std::move(context),
                       std::move(caller),
                       std::move(log_lines)};
  co_return out;
}

}  // namespace quorva::application::application_function_runner
