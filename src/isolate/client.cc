#include "isolate/client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <algorithm>
#include <vector>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "database/metrics.h"
#include "errors/error_chain.h"
#include "isolate/call_stages.h"
#include "isolate/v8_init.h"
#include "sync_types/backoff.h"

namespace quorva::isolate {

namespace asio = boost::asio;
namespace knobs = common::knobs;
using common::tracing::EncodedSpan;
using runtime::Future;

namespace {
constexpr std::string_view kTarget = "isolate::client";

template <typename D>
runtime::Duration to_runtime(D d) {
  return std::chrono::duration_cast<runtime::Duration>(d);
}
}  // namespace

// The operations as coroutines over the shared state, so that a request never depends on the
// client value it was submitted through.
struct ClientOps {
  using Shared = IsolateClient::Shared;

  template <typename T>
  static Future<T> submit(std::shared_ptr<Shared> s, Request request, ReplyReceiver<T> receiver,
                          bool recapture_reply_error) {
    if (s->pool->scheduler_ended.load()) throw database::metrics::shutdown_error();
    std::optional<Request> queued(std::move(request));
    if (std::shared_ptr<SharedIsolateScheduler> scheduler = s->pool->scheduler.lock()) {
      queued = scheduler->try_hand_off(std::move(*queued));
    }
    if (!queued) co_return co_await await_reply<T>(std::move(receiver), recapture_reply_error);
    if (!s->queue->try_send(std::move(*queued))) throw errors::Error(execute_full_error());
    // The scheduler may have ended meanwhile: what it left queued then fails here.
    if (s->pool->scheduler_ended.load()) s->pool->drain();
    co_return co_await await_reply<T>(std::move(receiver), recapture_reply_error);
  }

  static Future<UdfRunOutcome> submit_udf(std::shared_ptr<Shared> s, Request request,
                                          ReplyReceiver<UdfRunOutcome> receiver) {
    UdfRunOutcome out = co_await submit<UdfRunOutcome>(std::move(s), std::move(request), std::move(receiver), false);
    if (call_stages::enabled() && out.replied_at != std::chrono::steady_clock::time_point{}) {
      call_stages::record(call_stages::Stage::Reply, std::chrono::steady_clock::now() - out.replied_at);
    }
    co_return out;
  }

  template <typename T>
  static Future<T> await_reply(ReplyReceiver<T> receiver, bool recapture_reply_error) {
    std::optional<Result<T>> reply = co_await receiver.recv();
    if (!reply) throw database::metrics::shutdown_error();
    if (auto* e = std::get_if<errors::Error>(&*reply)) {
      if (!recapture_reply_error) throw std::move(*e);
      errors::Error recaptured = co_await errors::recapture_stacktrace(std::move(*e));
      throw recaptured;
    }
    co_return std::move(std::get<T>(*reply));
  }

  template <typename T, typename MakeKind>
  static Future<T> submit_with_retries(std::shared_ptr<Shared> s, std::string_view operation,
                                       SharedClientId client, MakeKind make_kind) {
    sync_types::Backoff backoff(sync_types::Duration::from_millis(500), sync_types::Duration::from_secs(2));
    for (int attempt = 1;; ++attempt) {
      auto [tx, rx] = runtime::oneshot<Result<T>>();
      Request request{make_kind(std::move(tx)), client, EncodedSpan::from_parent()};
      std::optional<errors::Error> failure;
      try {
        co_return co_await submit<T>(s, std::move(request), std::move(rx), false);
      } catch (...) {
        failure.emplace(errors::current_exception_as_error());
      }
      bool retry = attempt < 3 && (errors::is_rejected_before_execution(*failure) ||
                                   errors::is_overloaded(*failure));
      if (!retry) {
        errors::Error recaptured = co_await errors::recapture_stacktrace(std::move(*failure));
        throw recaptured;
      }
      log::warn(kTarget, "Retrying {} after system error: {}", operation, failure->chain());
      std::unique_ptr<runtime::Rng> rng = s->rt->rng();
      co_await s->rt->wait(backoff.fail(*rng).to_chrono());
    }
  }

  struct AnalyzeState {
    std::mutex mu;
    size_t next = 0;
    std::map<sync_types::CanonicalizedModulePath, Payload> results;
    std::optional<errors::JsError> js_error;
  };

  // One of the analysis's parallel lanes: takes the next module in path order until none is left.
  static Future<void> analyze_lane(std::shared_ptr<Shared> s, std::shared_ptr<AnalyzeState> state,
                                   std::shared_ptr<const std::vector<sync_types::CanonicalizedModulePath>> paths,
                                   std::shared_ptr<const Payload> udf_config,
                                   std::shared_ptr<const AnalyzeModules> modules,
                                   std::shared_ptr<const EnvironmentVariables> env, SharedClientId client) {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(state->mu);
        if (state->next >= paths->size() || state->js_error) co_return;
        index = state->next++;
      }
      const sync_types::CanonicalizedModulePath& path = (*paths)[index];
      AnalyzeOutcome outcome = co_await submit_with_retries<AnalyzeOutcome>(
          s, "analyze", client, [&](ReplySender<AnalyzeOutcome> tx) {
            return RequestKind(AnalyzeKind{AnalyzeInputs{udf_config, path, modules, *env}, std::move(tx)});
          });
      if (auto* js = std::get_if<errors::JsError>(&outcome)) {
        {
          std::lock_guard lock(state->mu);
          if (!state->js_error) state->js_error = std::move(*js);
        }
        // Ends the other lanes; the JavaScript error is the answer.
        throw errors::Error("analysis ended by a JavaScript error");
      }
      std::lock_guard lock(state->mu);
      state->results.emplace(path, std::move(std::get<Payload>(outcome)));
    }
  }

  static Future<AnalyzeResult> analyze(std::shared_ptr<Shared> s, std::shared_ptr<const Payload> udf_config,
                                       AnalyzeModules modules, EnvironmentVariables env,
                                       SharedClientId client) {
    for (const auto& [path, module] : modules) {
      if (module.environment == common::functions::ModuleEnvironment::Node) {
        throw errors::Error("Can only analyze Isolate modules");
      }
    }
    auto paths = std::make_shared<std::vector<sync_types::CanonicalizedModulePath>>();
    for (const auto& [path, module] : modules) {
      if (!path.is_deps()) paths->push_back(path);
    }
    if (paths->empty()) co_return AnalyzeResult(std::map<sync_types::CanonicalizedModulePath, Payload>{});
    auto shared_modules = std::make_shared<const AnalyzeModules>(std::move(modules));
    auto shared_env = std::make_shared<const EnvironmentVariables>(std::move(env));
    auto state = std::make_shared<AnalyzeState>();
    size_t lanes = std::clamp<size_t>(knobs::ANALYZE_CONCURRENCY.get(), 1, paths->size());

    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, Future<void>(), asio::deferred));
    std::vector<Op> ops;
    for (size_t i = 0; i < lanes; ++i) {
      ops.push_back(asio::co_spawn(
          ex, analyze_lane(s, state, paths, udf_config, shared_modules, shared_env, client),
          asio::deferred));
    }
    auto [order, errors_of] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                  .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    {
      std::lock_guard lock(state->mu);
      if (state->js_error) co_return AnalyzeResult(std::move(*state->js_error));
    }
    if (!order.empty() && errors_of[order[0]]) std::rethrow_exception(errors_of[order[0]]);
    std::lock_guard lock(state->mu);
    co_return AnalyzeResult(std::move(state->results));
  }

  static Future<UdfRunOutcome> nested(std::shared_ptr<Shared> s, Request request,
                                      ReplyReceiver<UdfRunOutcome> receiver) {
    if (s->high_priority->send(std::move(request))) throw errors::Error("scheduler shut down");
    co_return co_await await_reply<UdfRunOutcome>(std::move(receiver), false);
  }
};

IsolateClient::Shared::~Shared() {
  // The scheduler ends on its own once the queue it reads has ended.
  if (scheduler) scheduler->detach();
}

IsolateClient IsolateClient::create(runtime::RuntimePtr rt, size_t per_client_share,
                                    size_t worker_limit, FunctionRunnerIsolateWorker worker_template) {
  initialize_v8();
  auto s = std::make_shared<Shared>();
  s->rt = rt;
  auto [queue_tx, queue_rx] = runtime::make_codel_queue_with_expiration<Request>(
      rt, knobs::ISOLATE_QUEUE_SIZE.get(), to_runtime(knobs::ISOLATE_QUEUE_IDLE_TIMEOUT.get()),
      to_runtime(knobs::ISOLATE_QUEUE_CONGESTED_TIMEOUT.get()));
  auto [hp_tx, hp_rx] = Mpsc<Request>::make();
  s->queue.emplace(std::move(queue_tx));
  s->high_priority.emplace(std::move(hp_tx));
  s->worker_handles = std::make_shared<WorkerHandles>();
  s->busy = std::make_shared<std::atomic<size_t>>(0);
  s->worker_limit = worker_limit;
  s->pool = std::make_shared<PoolState>();
  auto scheduler = std::make_shared<SharedIsolateScheduler>(
      rt, std::move(worker_template), worker_limit, s->worker_handles, per_client_share, s->busy);
  s->pool->scheduler = scheduler;
  auto handle = rt->spawn("shared_isolate_scheduler",
                          [scheduler, queue = std::move(queue_rx), hp = std::move(hp_rx),
                           pool = s->pool]() mutable -> Future<void> {
                            return scheduler->run(std::move(queue), std::move(hp), pool);
                          });
  {
    std::lock_guard lock(s->scheduler_mu);
    s->scheduler = std::move(handle);
  }
  return IsolateClient(std::move(s));
}

Future<UdfRunOutcome> IsolateClient::execute_udf(UdfRequest request, Payload environment_data,
                                                 std::string client_id, bool nested_calls_through_client) {
  auto [tx, rx] = runtime::oneshot<Result<UdfRunOutcome>>();
  std::shared_ptr<IsolateClient> nested;
  if (nested_calls_through_client) nested = std::make_shared<IsolateClient>(*this);
  Request r{UdfKind{std::move(request), std::move(environment_data), std::make_unique<metrics::Timer>(queue_timer()), std::move(nested),
                    std::move(tx)},
            make_client_id(std::move(client_id)), EncodedSpan::from_parent()};
  return ClientOps::submit_udf(s_, std::move(r), std::move(rx));
}

Future<FunctionRunOutcome> IsolateClient::execute_action(ActionRequest request, Payload environment_data,
                                                         std::string client_id) {
  auto [tx, rx] = runtime::oneshot<Result<FunctionRunOutcome>>();
  Request r{ActionKind{std::move(request), std::move(environment_data), std::make_unique<metrics::Timer>(queue_timer()), std::move(tx)},
            make_client_id(std::move(client_id)), EncodedSpan::from_parent()};
  return ClientOps::submit<FunctionRunOutcome>(s_, std::move(r), std::move(rx), true);
}

Future<FunctionRunOutcome> IsolateClient::execute_http_action(HttpActionRequest request,
                                                              Payload environment_data,
                                                              std::string client_id) {
  auto [tx, rx] = runtime::oneshot<Result<FunctionRunOutcome>>();
  Request r{HttpActionKind{std::move(request), std::move(environment_data), std::make_unique<metrics::Timer>(queue_timer()), std::move(tx)},
            make_client_id(std::move(client_id)), EncodedSpan::from_parent()};
  return ClientOps::submit<FunctionRunOutcome>(s_, std::move(r), std::move(rx), true);
}

Future<AnalyzeResult> IsolateClient::analyze(std::shared_ptr<const Payload> udf_config,
                                             AnalyzeModules modules,
                                             EnvironmentVariables environment_variables,
                                             std::string client_id) {
  return ClientOps::analyze(s_, std::move(udf_config), std::move(modules),
                            std::move(environment_variables), make_client_id(std::move(client_id)));
}

Future<common::schemas::DatabaseSchema> IsolateClient::evaluate_schema(EvaluateSchemaInputs inputs,
                                                                       std::string client_id) {
  return ClientOps::submit_with_retries<common::schemas::DatabaseSchema>(
      s_, "evaluate_schema", make_client_id(std::move(client_id)),
      [inputs = std::move(inputs)](ReplySender<common::schemas::DatabaseSchema> tx) {
        return RequestKind(EvaluateSchemaKind{inputs, std::move(tx)});
      });
}

Future<common::auth::AuthConfig> IsolateClient::evaluate_auth_config(EvaluateAuthConfigInputs inputs,
                                                                     std::string client_id) {
  return ClientOps::submit_with_retries<common::auth::AuthConfig>(
      s_, "evaluate_auth_config", make_client_id(std::move(client_id)),
      [inputs = std::move(inputs)](ReplySender<common::auth::AuthConfig> tx) {
        return RequestKind(EvaluateAuthConfigKind{inputs, std::move(tx)});
      });
}

Future<EvaluatedDefinitions> IsolateClient::evaluate_app_definitions(EvaluateAppDefinitionsInputs inputs,
                                                                     std::string client_id) {
  return ClientOps::submit_with_retries<EvaluatedDefinitions>(
      s_, "evaluate_app_definitions", make_client_id(std::move(client_id)),
      [inputs = std::move(inputs)](ReplySender<EvaluatedDefinitions> tx) {
        return RequestKind(EvaluateAppDefinitionsKind{inputs, std::move(tx)});
      });
}

Future<ComponentArguments> IsolateClient::evaluate_component_initializer(
    EvaluateComponentInitializerInputs inputs, std::string client_id) {
  return ClientOps::submit_with_retries<ComponentArguments>(
      s_, "evaluate_component_initializer", make_client_id(std::move(client_id)),
      [inputs = std::move(inputs)](ReplySender<ComponentArguments> tx) {
        return RequestKind(EvaluateComponentInitializerKind{inputs, std::move(tx)});
      });
}

Future<UdfRunOutcome> IsolateClient::execute_nested_udf(std::string client_id, UdfRequest request,
                                                        Payload environment_data) {
  auto [tx, rx] = runtime::oneshot<Result<UdfRunOutcome>>();
  // Calls nested further go through the client as well.
  Request r{UdfKind{std::move(request), std::move(environment_data), std::make_unique<metrics::Timer>(queue_timer()),
                    std::make_shared<IsolateClient>(*this), std::move(tx)},
            make_client_id(std::move(client_id)), EncodedSpan::from_parent()};
  return ClientOps::nested(s_, std::move(r), std::move(rx));
}

}  // namespace quorva::isolate
