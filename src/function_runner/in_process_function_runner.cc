#include "function_runner/in_process_function_runner.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <mutex>

#include "common/knobs/knobs.h"
#include "common/persistence/repeatable.h"
#include "common/tracing/span_helpers.h"
#include "database/metrics.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::function_runner {

namespace knobs = common::knobs;
using common::functions::ModuleEnvironment;
using common::functions::UdfType;
using common::tracing::Span;
using runtime::Future;

namespace {

isolate::DefinitionModule definition_module(const model::config::ModuleConfig& m) {
  return isolate::DefinitionModule{std::string(m.source.as_str()), m.source_map};
}

// The text an auth-config failure is reported with: without the uncaught-error prefix (however
// often it repeats) when a missing environment variable caused it.
constexpr std::string_view kUncaught = "Uncaught Error: ";

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::shared_ptr<InProcessFunctionRunner> InProcessFunctionRunner::create(
    DeploymentMetadata deployment, keybroker::FunctionRunnerKeyBroker key_broker,
    std::string origin_url, runtime::RuntimePtr rt,
    common::persistence::PersistenceReaderPtr persistence_reader, DeploymentStorage storage,
    database::Database database, common::http::FetchClientPtr fetch_client,
    std::optional<isolate::Environments> environments) {
  const size_t active = knobs::OSTREL_ISOLATE_ACTIVE_THREADS.get();
  isolate::ConcurrencyLimiter limiter = active > 0 ? isolate::ConcurrencyLimiter::create(rt, active)
                                                   : isolate::ConcurrencyLimiter::unlimited(rt);
  std::unique_ptr<runtime::SpawnHandle> logger =
      rt->spawn("concurrency_logger",
                [limiter]() -> Future<void> { return limiter.go_log(std::chrono::seconds(10)); });
  std::shared_ptr<FunctionRunnerCore> core;
  try {
    core = FunctionRunnerCore::create(rt, std::move(storage), 100,
                                      IsolateConfig{"ostrel", limiter, std::move(environments)});
  } catch (...) {
    logger->shutdown();
    throw;
  }
  std::shared_ptr<InProcessFunctionRunner> runner(new InProcessFunctionRunner());
  runner->core_ = std::move(core);
  runner->database_.emplace(std::move(database));
  runner->deployment_ = std::move(deployment);
  runner->key_broker_ =
      std::make_shared<const keybroker::FunctionRunnerKeyBroker>(std::move(key_broker));
  runner->origin_url_ = std::move(origin_url);
  runner->persistence_reader_ = std::move(persistence_reader);
  runner->fetch_client_ = std::move(fetch_client);
  runner->concurrency_logger_ = std::move(logger);
  return runner;
}

InProcessFunctionRunner::~InProcessFunctionRunner() {
  if (concurrency_logger_) concurrency_logger_->shutdown();
}

void InProcessFunctionRunner::set_action_callbacks(
    std::shared_ptr<udf::ActionCallbacks> callbacks) {
  std::weak_ptr<udf::ActionCallbacks> weak = callbacks;
  {
    std::unique_lock lock(callbacks_mu_);
    callbacks_ = std::move(weak);
  }
  // The strong reference passed in ends here: only the owner keeps the callbacks alive.
  callbacks.reset();
}

std::shared_ptr<udf::ActionCallbacks> InProcessFunctionRunner::action_callbacks() {
  std::shared_lock lock(callbacks_mu_);
  if (!callbacks_) throw errors::Error("Action callbacks not set");
  std::shared_ptr<udf::ActionCallbacks> strong = callbacks_->lock();
  if (strong == nullptr) throw database::metrics::shutdown_error();
  return strong;
}

Future<FunctionRunResult> InProcessFunctionRunner::run_function(RunFunctionArgs args) {
  Span span = Span::enter_with_local_parent(
      "function_runner::in_process_function_runner::InProcessFunctionRunner::run_function");
  // Held until the run's result is there: its text-search state and counts serve the run.
  const database::DatabaseSnapshot snapshot = database_->snapshot(args.begin_timestamp);
  std::shared_ptr<udf::ActionCallbacks> callbacks = action_callbacks();
  common::persistence::RetentionValidatorPtr validator = snapshot.retention_validator();
  auto index_reader = std::make_shared<common::persistence::PersistenceSnapshot>(
      common::persistence::RepeatablePersistence(persistence_reader_, args.begin_timestamp,
                                                 validator)
          .read_snapshot(args.begin_timestamp.ts()));

  RunRequestArgs request(args.kind, std::move(args.identity), std::move(args.context));
  request.key_broker = key_broker_;
  request.origin_url = origin_url_;
  request.index_reader = std::move(index_reader);
  request.text_snapshot = snapshot.text_snapshot();
  request.table_count_snapshot = snapshot.table_count_snapshot();
  request.bootstrap = database_->bootstrap_globals();
  request.fetch_client = fetch_client_;
  request.action_callbacks = std::move(callbacks);
  request.log_sender = std::move(args.log_sender);
  request.prior_writes = std::move(args.prior_writes);
  request.system_env_vars = std::move(args.system_env_vars);
  request.index_timestamps = std::move(args.index_timestamps);
  request.deployment = deployment_;
  request.subfunctions_in_same_isolate = knobs::SUBFUNCTIONS_IN_SAME_ISOLATE.get();

  const UdfType kind = args.kind;
  std::optional<FunctionRunResult> result;
  if (kind == UdfType::HttpAction) {
    if (!args.http_metadata) throw errors::Error("Http action metadata not set");
    result.emplace(co_await run_http_action(std::move(request), std::move(*args.http_metadata)));
  } else {
    result.emplace(co_await core_->run_function_no_retention_check(
        std::move(request), std::move(args.function_metadata), std::nullopt));
  }

  if (kind == UdfType::Query || kind == UdfType::Mutation) {
    Span check = Span::enter_with_local_parent("validate_run_function_result");
    std::optional<errors::Error> expired;
    try {
      co_await validator->validate_snapshot(args.begin_timestamp.ts());
    } catch (...) {
      expired.emplace(errors::current_exception_as_error());
    }
    if (expired) {
      result.reset();
      throw std::move(expired->context("Function runner retention check changed"));
    }
  }
  co_return std::move(*result);
}

namespace {

errors::Error client_disconnected() {
  return errors::Error(
      errors::ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"));
}

// A run driven by the relay: its result or error, and the event set when it has ended.
struct RelayedRun {
  std::optional<FunctionRunResult> result;
  std::optional<errors::Error> error;
  std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
};

}  // namespace

Future<FunctionRunResult> InProcessFunctionRunner::run_http_action(RunRequestArgs request,
                                                                   HttpActionMetadata metadata) {
  using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
  // The run writes into a channel of its own; the parts are relayed to the caller's streamer.
  std::pair<udf::HttpResponseSender, udf::HttpResponseReceiver> channel =
      udf::http_response_channel();
  udf::HttpResponseReceiver& receiver = channel.second;
  udf::HttpActionResponseStreamer caller = std::move(metadata.response_streamer);
  metadata.response_streamer = udf::HttpActionResponseStreamer(std::move(channel.first));

  auto run = std::make_shared<RelayedRun>();
  // The run belongs to the relay: leaving the relay (returning, failing or being dropped) cancels
  // a run that has not ended.
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<void> cancel_on_exit(nullptr, [cancel, run](void*) {
    if (!run->done->is_set()) cancel->emit(boost::asio::cancellation_type::terminal);
  });
  // Every piece is named before the spawn: g++ 12 mishandles temporaries of an expression that
  // also holds a co_await.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  Future<void> driven = [](std::shared_ptr<FunctionRunnerCore> core, RunRequestArgs request,
                           HttpActionMetadata metadata,
                           std::shared_ptr<RelayedRun> run) -> Future<void> {
    try {
      run->result.emplace(co_await core->run_function_no_retention_check(
          std::move(request), std::nullopt, std::move(metadata)));
    } catch (...) {
      run->error.emplace(errors::current_exception_as_error());
    }
    run->done->set();
  }(core_, std::move(request), std::move(metadata), run);
  // The completion handler keeps the signal alive until the spawned run has let go of it.
  auto on_done = [cancel](const std::exception_ptr&) {};
  boost::asio::co_spawn(executor, std::move(driven),
                        boost::asio::bind_cancellation_slot(cancel->slot(), std::move(on_done)));

  for (;;) {
    if (run->done->is_set()) break;
    if (caller.receiver_gone()) throw client_disconnected();
    if (std::optional<udf::HttpActionResponsePart> part = receiver.try_recv()) {
      // A part the client can no longer take is dropped; its disconnection ends the loop above.
      (void)caller.send_part(std::move(*part));
      continue;
    }
    // The client's end gives no signal of its own when it goes: look again after a short while.
    // (The event list is built before the wait: g++ 12 cannot hold an initializer list across it.)
    std::vector<std::shared_ptr<runtime::AsyncEvent>> events;
    events.push_back(run->done);
    events.push_back(receiver.ready_event());
    co_await (runtime::AsyncEvent::wait_any(std::move(events)) ||
              core_->rt()->wait(std::chrono::milliseconds(50)));
  }
  // The run has ended: everything it wrote reaches the client before its result.
  while (std::optional<udf::HttpActionResponsePart> part = receiver.try_recv()) {
    if (caller.send_part(std::move(*part))) throw client_disconnected();
  }
  if (run->error) throw std::move(*run->error);
  co_return std::move(*run->result);
}

// ---- Deploy-time evaluations: the isolate client retries refused attempts.

Future<AnalyzeResult> InProcessFunctionRunner::analyze(model::config::UdfConfig udf_config,
                                                       ModuleConfigs modules,
                                                       EnvironmentVariables environment_variables) {
  Span span = Span::enter_with_local_parent(
      "function_runner::in_process_function_runner::InProcessFunctionRunner::analyze");
  isolate::AnalyzeModules sources;
  for (auto& [path, module] : modules) {
    if (module.environment != ModuleEnvironment::Isolate) {
      throw errors::Error("Can only analyze Isolate modules");
    }
    sources.emplace(path, isolate::AnalyzeModule{std::string(module.source.as_str()),
                                                 std::move(module.source_map), module.environment});
  }
  auto config =
      std::make_shared<const isolate::Payload>(isolate::Payload::of(std::move(udf_config)));
  isolate::AnalyzeResult answer = co_await core_->isolate_client().analyze(
      std::move(config), std::move(sources), std::move(environment_variables), deployment_.name);
  if (auto* js = std::get_if<errors::JsError>(&answer)) co_return AnalyzeResult(std::move(*js));
  AnalyzedModules out;
  for (auto& [path, payload] : std::get<0>(answer)) {
    out.emplace(path, payload.take<model::modules::AnalyzedModule>());
  }
  co_return AnalyzeResult(std::move(out));
}

Future<EvaluatedDefinitions> InProcessFunctionRunner::evaluate_app_definitions(
    model::config::ModuleConfig app_definition,
    std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
        component_definitions,
    DependencyGraph dependency_graph, EnvironmentVariables user_environment_variables,
    EnvironmentVariables system_environment_variables) {
  Span span = Span::enter_with_local_parent(
      "function_runner::in_process_function_runner::InProcessFunctionRunner::evaluate_app_"
      "definitions");
  bool all_isolate = app_definition.environment == ModuleEnvironment::Isolate;
  for (const auto& [path, module] : component_definitions) {
    all_isolate = all_isolate && module.environment == ModuleEnvironment::Isolate;
  }
  if (!all_isolate) throw errors::Error("Can only evaluate Isolate modules");
  isolate::EvaluateAppDefinitionsInputs inputs;
  inputs.app_definition = definition_module(app_definition);
  for (const auto& [path, module] : component_definitions) {
    inputs.component_definitions.emplace(path, definition_module(module));
  }
  inputs.dependency_graph = std::move(dependency_graph);
  inputs.user_environment_variables = std::move(user_environment_variables);
  inputs.system_environment_variables = std::move(system_environment_variables);
  co_return co_await core_->isolate_client().evaluate_app_definitions(std::move(inputs),
                                                                      deployment_.name);
}

Future<ComponentArguments> InProcessFunctionRunner::evaluate_component_initializer(
    std::shared_ptr<const EvaluatedDefinitions> evaluated_definitions,
    common::components::ComponentDefinitionPath path, model::config::ModuleConfig definition,
    ComponentArguments args, common::components::ComponentName name) {
  Span span = Span::enter_with_local_parent(
      "function_runner::in_process_function_runner::InProcessFunctionRunner::evaluate_component_"
      "initializer");
  // No environment check: the isolate side decides what it can evaluate.
  isolate::EvaluateComponentInitializerInputs inputs{std::move(evaluated_definitions),
                                                     std::move(path), definition_module(definition),
                                                     std::string(name.as_str()), std::move(args)};
  co_return co_await core_->isolate_client().evaluate_component_initializer(std::move(inputs),
                                                                            deployment_.name);
}

Future<common::schemas::DatabaseSchema> InProcessFunctionRunner::evaluate_schema(
    std::string schema_bundle, std::optional<std::string> source_map,
    std::array<uint8_t, 32> rng_seed, runtime::UnixTimestamp unix_timestamp) {
  Span span = Span::enter_with_local_parent(
      "function_runner::in_process_function_runner::InProcessFunctionRunner::evaluate_schema");
  isolate::EvaluateSchemaInputs inputs{std::move(schema_bundle), std::move(source_map), rng_seed,
                                       unix_timestamp};
  co_return co_await core_->isolate_client().evaluate_schema(std::move(inputs), deployment_.name);
}

Future<common::auth::AuthConfig> InProcessFunctionRunner::evaluate_auth_config(
    std::string auth_config_bundle, std::optional<std::string> source_map,
    EnvironmentVariables environment_variables, std::string explanation) {
  Span span = Span::enter_with_local_parent(
      "function_runner::in_process_function_runner::InProcessFunctionRunner::evaluate_auth_config");
  std::optional<errors::Error> failure;
  isolate::EvaluateAuthConfigInputs inputs{std::move(auth_config_bundle), std::move(source_map),
                                           std::move(environment_variables)};
  try {
    co_return co_await core_->isolate_client().evaluate_auth_config(std::move(inputs),
                                                                    deployment_.name);
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (errors::is_rejected_before_execution(*failure)) throw std::move(*failure);
  std::string text = failure->display();
  const bool missing_variable =
      std::string_view(text).starts_with(std::string(kUncaught) + "Environment variable");
  if (missing_variable) {
    std::string_view rest = text;
    while (rest.starts_with(kUncaught)) rest.remove_prefix(kUncaught.size());
    throw errors::Error(errors::ErrorMetadata::bad_request("AuthConfigMissingEnvironmentVariable",
                                                           trim_end(std::string(rest))));
  }
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "InvalidAuthConfig", fmt::format("{}: {}", explanation, trim_end(std::move(text)))));
}

}  // namespace quorva::function_runner
