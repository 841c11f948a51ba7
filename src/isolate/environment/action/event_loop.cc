// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/tracing/span.h"
#include "isolate/context_slots.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/action/context_run.h"
#include "isolate/environment/udf/promise.h"
#include "isolate/metrics.h"
#include "isolate/module_map.h"
#include "isolate/request_state.h"
#include "isolate/termination.h"
#include "isolate/v8_init.h"

namespace quorva::isolate::action {
namespace {

namespace asio = boost::asio;

// What ended a wait of the loop, in the order the sources are looked at.
struct TimedOut {};
struct Cancelled {};
template <typename T>
struct Collected {
  std::optional<CollectItem<T>> item;  // none: the stream's end
};
struct TaskMessage {
  std::optional<TaskResponse> response;  // none: the executor's channel closed
};
template <typename T>
using Woken = std::variant<std::monostate, Collected<T>, TaskMessage, TimedOut, Cancelled>;

template <typename T>
runtime::Future<Woken<T>> next_collected(CollectStream<T>* stream) {
  std::optional<CollectItem<T>> item = co_await stream->next();
  co_return Woken<T>(Collected<T>{std::move(item)});
}

template <typename T>
runtime::Future<Woken<T>> next_task_message(runtime::UnboundedReceiver<TaskResponse>* receiver) {
  std::optional<TaskResponse> response = co_await receiver->recv();
  co_return Woken<T>(TaskMessage{std::move(response)});
}

template <typename T>
runtime::Future<Woken<T>> timeout_completed(Timeout* timeout) {
  co_await timeout->wait_until_completed();
  co_return Woken<T>(TimedOut{});
}

template <typename T>
runtime::Future<Woken<T>> cancelled(std::shared_ptr<runtime::AsyncEvent> event) {
  co_await event->wait();
  co_return Woken<T>(Cancelled{});
}

// Waits for the first source and gives every one that completed meanwhile, in source order (a
// message taken from a channel is never dropped).
template <typename T>
runtime::Future<std::vector<Woken<T>>> wait_first(std::vector<runtime::Future<Woken<T>>> waits) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(waits[0]), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(waits.size());
  for (auto& w : waits) ops.push_back(asio::co_spawn(ex, std::move(w), asio::deferred));
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)order;
  std::vector<Woken<T>> out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!errors[i] && !std::holds_alternative<std::monostate>(results[i])) {
      out.push_back(std::move(results[i]));
    }
  }
  co_return out;
}

// Applies a task's message to the script: a stream part extends, ends or fails its stream; a
// completion settles its promise.
void apply_task_response(v8::Isolate* isolate, v8::Local<v8::Context> context,
                         TaskResponse response,
                         const std::function<void(const StreamPart&)>& on_stream_part) {
  RequestState<ActionEnvironment>& state = state_of(context);
  v8::HandleScope handles(isolate);
  if (auto* part = std::get_if<StreamPart>(&response)) {
    if (on_stream_part) on_stream_part(*part);
    if (auto* chunk = std::get_if<Chunk>(&part->part)) {
      extend_stream(context, state, part->stream_id, std::move(*chunk), false);
    } else if (std::holds_alternative<StreamEnd>(part->part)) {
      extend_stream(context, state, part->stream_id, std::nullopt, true);
    } else {
      error_stream(context, state, part->stream_id, std::get<errors::Error>(std::move(part->part)));
    }
    return;
  }
  TaskDone& done = std::get<TaskDone>(response);
  auto& pending = state.environment.pending_task_promises();
  auto it = pending.find(done.task_id);
  if (it == pending.end()) {
    throw errors::Error(fmt::format("Task with id {} did not have a promise", done.task_id));
  }
  v8::Local<v8::Promise::Resolver> resolver = it->second.resolver.Get(isolate);
  pending.erase(it);
  if (auto* value = std::get_if<TaskResponseEnum>(&done.result)) {
    v8::Local<v8::Value> result = value->into_v8(context);
    if (resolver->Resolve(context, result).IsNothing()) {
    }
    return;
  }
  if (std::optional<errors::Error> failed = resolve_promise_allow_all_errors(
          isolate, context, resolver, std::get<errors::Error>(std::move(done.result)))) {
    throw std::move(*failed);
  }
}

// Serves the context's dynamic imports in order; true when there were any.
bool serve_dynamic_imports(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           ExecutionScope& scope) {
  auto* imports = get_context_slot_mut<PendingDynamicImports>(context);
  QUORVA_CHECK(imports != nullptr, "No PendingDynamicImports found");
  std::vector<PendingDynamicImports::Import> taken = imports->take();
  if (taken.empty()) return false;
  for (PendingDynamicImports::Import& import : taken) {
    v8::HandleScope handles(isolate);
    v8::Local<v8::Promise::Resolver> resolver = import.resolver.Get(isolate);
    import.resolver.Reset();
    std::optional<url::Url> url = url::Url::parse(import.url);
    if (!url) throw errors::Error(fmt::format("Invalid dynamic import URL {}", import.url));
    JsOutcome<v8::Local<v8::Module>> module =
        scope.eval_user_module(common::functions::UdfType::Action, true, *url);
    if (auto* js = std::get_if<errors::JsError>(&module)) {
      // The module's error as the developer error it is: the import rejects, the run goes on.
      if (std::optional<errors::Error> failed =
              resolve_promise(isolate, context, resolver, std::move(*js).into_error())) {
        throw std::move(*failed);
      }
      continue;
    }
    v8::Local<v8::Value> ns = std::get<v8::Local<v8::Module>>(module)->GetModuleNamespace();
    if (resolver->Resolve(context, ns).IsNothing()) {
    }
  }
  return true;
}

}  // namespace

template <typename T>
runtime::Future<std::optional<errors::JsError>> run_inner(
    v8::Isolate* isolate, v8::Local<v8::Context> context, ExecutionScope& scope,
    ExecutionHandle& handle, v8::Local<v8::Function> function,
    std::vector<v8::Local<v8::Value>> args, std::shared_ptr<runtime::AsyncEvent> cancellation,
    EventLoopHandlers<T> handlers) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("isolate::action::run_inner");
  environment_of(context).phase().begin_execution();
  JsOutcome<std::optional<v8::Local<v8::Value>>> called = scope.with_try_catch([&] {
    return function->Call(context, context->Global(), static_cast<int>(args.size()), args.data());
  });
  handle.check_terminated();
  if (auto* thrown = std::get_if<errors::JsError>(&called)) co_return std::move(*thrown);
  auto& returned = std::get<std::optional<v8::Local<v8::Value>>>(called);
  if (!returned) throw errors::Error("Successful invocation returned None");
  if (!(*returned)->IsPromise()) {
    throw errors::Error("Expected the function to return a promise, found another value");
  }
  v8::Local<v8::Promise> promise = returned->As<v8::Promise>();
  bool handler_used = false;
  std::unique_ptr<CollectStream<T>> collector;

  // The end of the loop by the stream's end or a rejection closes the task queue.
  const auto finish = [&] { environment_of(context).shutdown_task_executor(); };

  while (true) {
    isolate->PerformMicrotaskCheckpoint();
    pump_message_loop(isolate);
    {
      RequestState<ActionEnvironment>& state = state_of(context);
      scope.record_heap_stats(handle, state.environment.syscall_trace().heap_size(),
                              state.streams_heap_size());
      if (state.request_stream) handle.update_request_stream_bytes(state.request_stream->bytes);
    }
    handle.check_terminated();

    auto* rejections = get_context_slot_mut<PendingUnhandledPromiseRejections>(context);
    QUORVA_CHECK(rejections != nullptr, "No PendingUnhandledPromiseRejections found");
    if (!rejections->empty()) {
      std::vector<PendingUnhandledPromiseRejections::Entry> entries = rejections->take();
      v8::HandleScope handles(isolate);
      errors::JsError error = scope.format_traceback(entries.front().reason.Get(isolate));
      throw handle.terminate_and_throw(
          TerminationReason::unhandled_promise_rejection(std::move(error)));
    }

    if (serve_dynamic_imports(isolate, context, scope)) continue;

    const v8::Promise::PromiseState state = promise->State();
    if (state == v8::Promise::kFulfilled && !handler_used) {
      handler_used = true;
      v8::HandleScope handles(isolate);
      collector = handlers.promise_handler(context, promise->Result());
      continue;
    }
    if (state == v8::Promise::kRejected) {
      errors::JsError error = [&] {
        v8::HandleScope handles(isolate);
        return scope.format_traceback(promise->Result());
      }();
      finish();
      if (!handler_used) co_return error;
      handlers.item_handler(std::move(error));
      co_return std::nullopt;
    }

    // Waiting, with the permit suspended so that the pool can run other requests.
    ActionEnvironment& env = environment_of(context);
    Timeout& timeout = env.timeout();
    if (!timeout.permit()) throw errors::Error("Running function without permit");
    SuspendedPermit suspended = std::move(*timeout.permit()).suspend();
    timeout.permit().reset();
    std::vector<runtime::Future<Woken<T>>> waits;
    if (collector) waits.push_back(next_collected<T>(collector.get()));
    waits.push_back(next_task_message<T>(&env.task_retval_receiver()));
    waits.push_back(timeout_completed<T>(&timeout));
    if (cancellation) waits.push_back(cancelled<T>(cancellation));
    std::vector<Woken<T>> woken = co_await wait_first<T>(std::move(waits));

    bool regain = false;
    bool timed_out = false;
    for (Woken<T>& w : woken) {
      if (auto* collected = std::get_if<Collected<T>>(&w)) {
        if (!collected->item) {
          finish();
          co_return std::nullopt;
        }
        if (auto* failure = std::get_if<errors::Error>(&*collected->item))
          throw std::move(*failure);
        if (auto* js = std::get_if<errors::JsError>(&*collected->item)) {
          handlers.item_handler(std::move(*js));
        } else {
          handlers.item_handler(std::get<T>(std::move(*collected->item)));
        }
        regain = true;
      } else if (auto* message = std::get_if<TaskMessage>(&w)) {
        if (!message->response) throw errors::Error("Task executor went away?");
        apply_task_response(isolate, context, std::move(*message->response),
                            handlers.on_stream_part);
        regain = true;
      } else if (std::holds_alternative<TimedOut>(w)) {
        timed_out = true;
      } else if (std::holds_alternative<Cancelled>(w)) {
        log_isolate_request_cancelled();
        throw errors::Error("Cancelled");
      }
    }
    // A completed timeout: the permit is dropped, and the next turn's termination check ends the
    // loop with the timeout's error.
    if (timed_out) continue;
    if (regain) {
      runtime::Future<ConcurrencyPermit> acquiring = std::move(suspended).acquire();
      ConcurrencyPermit permit = co_await timeout.with_timeout(std::move(acquiring));
      timeout.permit().emplace(std::move(permit));
      handle.check_terminated();
    }
  }
}

template runtime::Future<std::optional<errors::JsError>> run_inner<ActionItem>(
    v8::Isolate*, v8::Local<v8::Context>, ExecutionScope&, ExecutionHandle&,
    v8::Local<v8::Function>, std::vector<v8::Local<v8::Value>>,
    std::shared_ptr<runtime::AsyncEvent>, EventLoopHandlers<ActionItem>);
template runtime::Future<std::optional<errors::JsError>> run_inner<udf::HttpActionResponsePart>(
    v8::Isolate*, v8::Local<v8::Context>, ExecutionScope&, ExecutionHandle&,
    v8::Local<v8::Function>, std::vector<v8::Local<v8::Value>>,
    std::shared_ptr<runtime::AsyncEvent>, EventLoopHandlers<udf::HttpActionResponsePart>);

}  // namespace quorva::isolate::action
