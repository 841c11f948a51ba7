#include "isolate/isolate_worker.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <type_traits>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/components/text_forms.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "common/tracing/span_helpers.h"
#include "isolate/call_stages.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

namespace knobs = common::knobs;
using common::components::quote_text;
using common::tracing::LocalParentGuard;
using common::tracing::Span;
using runtime::Future;

namespace {

constexpr std::string_view kTarget = "isolate::client";

runtime::Duration idle_timeout() {
  return std::chrono::duration_cast<runtime::Duration>(
      std::min(knobs::ISOLATE_IDLE_TIMEOUT.get(),
               std::chrono::duration_cast<std::chrono::seconds>(runtime::Duration::max())));
}

errors::Error missing_environment(std::string_view kind, std::string_view pool) {
  return errors::Error(fmt::format("no {} environment in the {} isolate pool", kind, pool));
}

// Runs `make()` and sends its value, or the error it failed with, as the reply.
template <typename T, typename F>
Future<void> run_and_reply(ReplySender<T>& reply, F make) {
  std::optional<T> value;
  std::optional<errors::Error> error;
  try {
    value.emplace(co_await make());
  } catch (...) {
    error.emplace(errors::current_exception_as_error());
  }
  if (value) {
    (void)reply.send(std::move(*value));
  } else {
    (void)reply.send(std::move(*error));
  }
}

// The same for a function run, finishing its service-request timer by the outcome.
template <typename T, typename F>
Future<void> run_function_and_reply(ReplySender<T>& reply, metrics::StatusTimer timer, F make) {
  std::optional<T> value;
  std::optional<errors::Error> error;
  try {
    Span span = Span::enter_with_local_parent("isolate::run_function");
    LocalParentGuard guard(span);
    value.emplace(co_await make());
  } catch (...) {
    error.emplace(errors::current_exception_as_error());
  }
  if (value) {
    finish_service_request_timer(std::move(timer), value->developer_error ? RequestOutcome::DeveloperError
                                                                          : RequestOutcome::Success);
    if constexpr (std::is_same_v<T, UdfRunOutcome>) {
      if (call_stages::enabled()) value->replied_at = std::chrono::steady_clock::now();
    }
    (void)reply.send(std::move(*value));
  } else {
    finish_service_request_timer(std::move(timer), RequestOutcome::SystemError);
    (void)reply.send(std::move(*error));
  }
}

}  // namespace

bool should_recreate_isolate(Isolate& isolate, ContextCache& cache, std::string_view last_executed) {
  if (!knobs::REUSE_ISOLATES.get()) {
    log_recreate_isolate("env_disabled");
    return true;
  }
  if (std::optional<IsolateNotClean> reason = isolate.check_isolate_clean(cache)) {
    log::debug(kTarget, "Restarting Isolate {}: {}, last request: {}", reason->label(),
               reason->debug_string(), quote_text(last_executed));
    log_recreate_isolate(reason->label());
    common::tracing::trace_event("isolate_unclean", {{"reason", std::string(reason->label())},
                                                     {"last_executed", std::string(last_executed)}});
    return true;
  }
  runtime::Instant now = isolate.runtime()->monotonic_now();
  auto lifetime = std::chrono::duration_cast<runtime::Duration>(knobs::ISOLATE_MAX_LIFETIME.get());
  if (now > isolate.created() && now - isolate.created() > lifetime) {
    log_recreate_isolate("max_lifetime");
    return true;
  }
  return false;
}

Future<void> FunctionRunnerIsolateWorker::service_requests(
    WorkChannel::Receiver rx, std::shared_ptr<SharedIsolateHeapStats> heap_stats) {
  std::optional<DoneSender> pending_idle;
  // What the scheduler reads of this worker's contexts, whichever isolate it runs.
  std::shared_ptr<CachedContexts> contexts = CachedContexts::make();
  for (;;) {
    // A new isolate, bound to no client.
    std::unique_ptr<Isolate> isolate = Isolate::create(rt_, config_.max_user_timeout, heap_stats);
    auto cache = std::make_unique<ContextCache>(contexts);
    std::optional<std::string> last_client_id;
    std::optional<std::string> last_executed;
    for (;;) {
      // The report, then the next fresh context: the worker counts as idle while it makes the
      // context, so that the next request travels to it meanwhile and waits at most for the rest
      // of the context. (The request's own end checked the isolate's health just before.) The
      // scheduler still prefers an idle worker whose context is ready (`CachedContexts::fit_for`).
      // No context is made for a request that is waiting already (it makes its own, at the same
      // cost) or on a closed channel.
      {
        call_stages::Probe between(call_stages::Stage::WorkerIdle);
        if (pending_idle) {
          pending_idle->send(IdleWorkerInfo{cache->cached_contexts()});
          pending_idle.reset();
        }
      }
      if (cache->holds() == ContextCache::Holds::Nothing && rx.peek() == nullptr &&
          !rx.closed_and_empty()) {
        call_stages::Probe preparing(call_stages::Stage::Prepare);
        cache->prepare(isolate->v8_isolate());
        preparing.finish();
        // The isolate checked again with its new context. A request sent meanwhile stays in the
        // channel: the next isolate serves it.
        if (last_executed && should_recreate_isolate(*isolate, *cache, *last_executed)) break;
      }
      heap_stats->store(isolate->heap_stats());

      // A fresh isolate that has served nobody never times out.
      bool timed_out = false;
      if (last_client_id) {
        timed_out = co_await runtime::first_of(rt_->wait(idle_timeout()), rx.ready()) == 0;
      } else {
        co_await rx.ready();
      }
      if (timed_out) {
        log::debug(kTarget, "Restarting isolate for {} due to idle timeout", quote_text(*last_client_id));
        log_recreate_isolate("idle_timeout");
        break;
      }
      WorkItem* head = rx.peek();
      if (head == nullptr) {
        // Closed and empty.
        cache.reset();
        isolate.reset();
        co_return;
      }
      const std::string& client = *head->request.client_id;
      bool had_client = last_client_id.has_value();
      if (!had_client) last_client_id = client;
      if (*last_client_id != client) {
        log::debug(kTarget, "Restarting isolate due to client change, previous: {}, new: {}",
                   quote_text(*last_client_id), quote_text(client));
        log_recreate_isolate("client_id_changed");
        // The item stays at the head: the new isolate serves it.
        break;
      }
      if (had_client) log::debug(kTarget, "Reusing isolate for client {}", client);
      WorkItem item = rx.take();
      pending_idle.emplace(std::move(item.done));

      Span root = common::tracing::initialize_root_from_parent("isolate_worker::service_request",
                                                               item.request.parent_trace);
      root.add_property("reused_isolate", had_client ? "true" : "false");
      std::pair<std::string, bool> handled;
      {
        LocalParentGuard root_guard(root);
        Span span = Span::enter_with_local_parent("isolate::client::IsolateWorker::handle_request");
        LocalParentGuard span_guard(span);
        handled = co_await handle_request(*isolate, *cache, std::move(item.request),
                                          std::move(item.permit));
      }
      if (!handled.second) break;
      last_executed = std::move(handled.first);
    }
    // The context cache goes before its isolate.
    cache.reset();
    isolate.reset();
  }
}

Future<std::pair<std::string, bool>> FunctionRunnerIsolateWorker::handle_request(
    Isolate& isolate, ContextCache& cache, Request request, ConcurrencyPermit permit) {
  const std::string client = *request.client_id;
  std::shared_ptr<sentry::Hub> hub = sentry::current_hub();
  bool tracker = hub && hub->client() && hub->client()->is_enabled();
  if (tracker) hub->scope().set_tag("client_id", client);
  std::pair<std::string, bool> out;
  {
    log::SpanGuard log_span(log::make_span("isolate_worker_handle_request", {{"instance_name", client}}));
    out = co_await handle_request_inner(isolate, cache, std::move(request), std::move(permit));
  }
  if (tracker) hub->scope().remove_tag("client_id");
  co_return out;
}

Future<std::pair<std::string, bool>> FunctionRunnerIsolateWorker::handle_request_inner(
    Isolate& isolate, ContextCache& cache, Request request, ConcurrencyPermit permit) {
  bool isolate_clean = false;
  SharedClientId client = request.client_id;
  const Environments& envs = config_.environments;
  const std::string& pool = config_.name;
  RunContext ctx{rt_, isolate, cache, isolate_clean, client};
  std::string last_executed;

  if (auto* udf = std::get_if<UdfKind>(&request.kind)) {
    UdfKind k = std::move(*udf);
    if (k.queue_timer) {
      std::chrono::nanoseconds queued = k.queue_timer->finish();
      if (call_stages::enabled()) call_stages::record(call_stages::Stage::Queue, queued);
    }
    auto timer = service_request_timer(k.request.udf_type);
    record_component_function_path(k.request.path);
    last_executed = "UDF: " + k.request.path.udf_path.to_string();
    if (!envs.udf) {
      (void)k.reply.send(missing_environment("query and mutation", pool));
    } else {
      std::shared_ptr<runtime::AsyncEvent> gone = k.reply.closed_event();
      co_await run_function_and_reply(k.reply, std::move(timer), [&]() {
        return envs.udf->run(ctx, std::move(k.request), std::move(k.environment_data),
                             std::move(k.nested_client), std::move(permit), std::move(gone));
      });
    }
  } else if (auto* action = std::get_if<ActionKind>(&request.kind)) {
    ActionKind k = std::move(*action);
    if (k.queue_timer) k.queue_timer->finish();
    auto timer = service_request_timer(common::functions::UdfType::Action);
    record_component_function_path(k.request.path);
    last_executed = "Action: " + k.request.path.udf_path.to_string();
    if (!envs.action) {
      (void)k.reply.send(missing_environment("action", pool));
    } else {
      std::shared_ptr<runtime::AsyncEvent> gone = k.reply.closed_event();
      co_await run_function_and_reply(k.reply, std::move(timer), [&]() {
        return envs.action->run_action(ctx, std::move(k.request), std::move(k.environment_data),
                                       std::move(permit), std::move(gone));
      });
    }
  } else if (auto* http = std::get_if<HttpActionKind>(&request.kind)) {
    HttpActionKind k = std::move(*http);
    if (k.queue_timer) k.queue_timer->finish();
    auto timer = service_request_timer(common::functions::UdfType::HttpAction);
    record_component_function_path(k.request.path);
    last_executed = "Http: " + k.request.path.udf_path.to_string();
    if (!envs.action) {
      (void)k.reply.send(missing_environment("action", pool));
    } else {
      co_await run_function_and_reply(k.reply, std::move(timer), [&]() {
        return envs.action->run_http_action(ctx, std::move(k.request), std::move(k.environment_data),
                                            std::move(permit));
      });
    }
  } else if (auto* analyze = std::get_if<AnalyzeKind>(&request.kind)) {
    AnalyzeKind k = std::move(*analyze);
    last_executed = "Analyze";
    if (!envs.analyze) {
      (void)k.reply.send(missing_environment("analysis", pool));
    } else {
      Span span = Span::enter_with_local_parent("isolate::analyze");
      LocalParentGuard guard(span);
      co_await run_and_reply(k.reply, [&]() {
        return envs.analyze->analyze(ctx, std::move(k.inputs), std::move(permit));
      });
    }
  } else if (auto* schema = std::get_if<EvaluateSchemaKind>(&request.kind)) {
    EvaluateSchemaKind k = std::move(*schema);
    last_executed = "EvaluateSchema";
    if (!envs.evaluations) {
      (void)k.reply.send(missing_environment("schema", pool));
    } else {
      co_await run_and_reply(k.reply, [&]() {
        return envs.evaluations->evaluate_schema(ctx, std::move(k.inputs), std::move(permit));
      });
    }
  } else if (auto* auth = std::get_if<EvaluateAuthConfigKind>(&request.kind)) {
    EvaluateAuthConfigKind k = std::move(*auth);
    last_executed = "EvaluateAuthConfig";
    if (!envs.evaluations) {
      (void)k.reply.send(missing_environment("auth config", pool));
    } else {
      co_await run_and_reply(k.reply, [&]() {
        return envs.evaluations->evaluate_auth_config(ctx, std::move(k.inputs), std::move(permit));
      });
    }
  } else if (auto* app = std::get_if<EvaluateAppDefinitionsKind>(&request.kind)) {
    EvaluateAppDefinitionsKind k = std::move(*app);
    last_executed = "EvaluateAppDefinitions";
    if (!envs.evaluations) {
      (void)k.reply.send(missing_environment("definition", pool));
    } else {
      co_await run_and_reply(k.reply, [&]() {
        return envs.evaluations->evaluate_app_definitions(ctx, std::move(k.inputs), std::move(permit));
      });
    }
  } else if (auto* init = std::get_if<EvaluateComponentInitializerKind>(&request.kind)) {
    EvaluateComponentInitializerKind k = std::move(*init);
    last_executed = "EvaluateComponentInitializer";
    if (!envs.evaluations) {
      (void)k.reply.send(missing_environment("definition", pool));
    } else {
      co_await run_and_reply(k.reply, [&]() {
        return envs.evaluations->evaluate_component_initializer(ctx, std::move(k.inputs),
                                                                std::move(permit));
      });
    }
  }

  bool reuse = isolate_clean && !should_recreate_isolate(isolate, cache, last_executed);
  co_return std::pair<std::string, bool>{std::move(last_executed), reuse};
}

}  // namespace quorva::isolate
