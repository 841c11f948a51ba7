#pragma once
// The request scope: turns a V8 context into the context of one request of one environment E
// (a `JsEnvironment`), and undoes that when the request ends.
//
// Opening it stores the context's four per-request records in its slots (the `RequestState<E>`,
// the `ModuleMap`, an empty `PendingUnhandledPromiseRejections` and `PendingDynamicImports` with
// the request's permission for `import()`), registers the isolate callbacks that deliver promise
// rejections and dynamic imports to the current context, and installs the four host functions
// `syscall`, `op`, `asyncSyscall` and `asyncOp` on the global `Quorva` object. A reused context
// (a saved query or mutation context) keeps its module map and its installed functions.
//
// Teardown (dropping the scope, also after `take_environment` and when opening fails) clears the
// continuation-preserved embedder data, removes the four records, and registers again the
// callbacks of the scope below it when this one was nested (a nested function run in the
// caller's isolate), or the refusing ones between requests. So a caller's unhandled rejections
// after a nested call are still recorded.
//
// Used on the isolate's thread only, inside a handle scope and an entered context.
#include <v8.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/error/panic.h"
#include "isolate/context_slots.h"
#include "isolate/host_calls.h"
#include "isolate/metrics.h"
#include "isolate/module_map.h"
#include "isolate/request_state.h"
#include "isolate/termination.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {

namespace request_scope_detail {
// The isolate's stack of open scopes: which callbacks to register again when one ends.
struct OpenScopes {
  std::vector<bool> allow_dynamic_imports;
};
// Registers the callbacks of a scope that was opened (pushing it).
void enter(v8::Isolate* isolate, bool allow_dynamic_imports);
// Clears the embedder data and the records other than `RequestState`, pops the scope and
// registers the callbacks of the one below it (or the refusing ones).
void leave(v8::Isolate* isolate, v8::Local<v8::Context> context);
// Installs the four functions on `global.Quorva`; throws "Missing global.Quorva", "Wrong type of
// global.Quorva" or "Failed to retrieve function from FunctionTemplate".
void install_host_functions(v8::Isolate* isolate, v8::Local<v8::Context> context,
                            const HostCallbacks& callbacks);
void store_records(v8::Local<v8::Context> context, ModuleMap module_map,
                   bool allow_dynamic_imports);
}  // namespace request_scope_detail

// `import()` of a context whose request allows it: queued on its `PendingDynamicImports`.
v8::MaybeLocal<v8::Promise> dynamic_import_callback(v8::Local<v8::Context> context,
                                                    v8::Local<v8::Data> options,
                                                    v8::Local<v8::Value> resource_name,
                                                    v8::Local<v8::String> specifier,
                                                    v8::Local<v8::FixedArray> import_assertions);

template <typename E>
class RequestScope {
 public:
  // A fresh context. Throws (after tearing the context down) when `global.Quorva` is missing or
  // not an object, or a host function cannot be made.
  static RequestScope open(v8::Local<v8::Context> context, ExecutionHandle handle,
                           RequestState<E> state, bool allow_dynamic_imports) {
    auto timer = context_build_timer();
    RequestScope scope = with_records(context, std::move(handle), std::move(state), ModuleMap(),
                                      allow_dynamic_imports);
    request_scope_detail::install_host_functions(context->GetIsolate(), context,
                                                 host_callbacks<E>());
    timer.finish();
    return scope;
  }

  // A saved context: its module map comes back; dynamic imports are not allowed.
  static RequestScope with_existing_context(v8::Local<v8::Context> context, ExecutionHandle handle,
                                            RequestState<E> state, ModuleMap module_map) {
    return with_records(context, std::move(handle), std::move(state), std::move(module_map), false);
  }

  RequestScope(RequestScope&& o) noexcept
      : isolate_(o.isolate_), context_(o.context_), handle_(std::move(o.handle_)) {
    o.isolate_ = nullptr;
  }
  RequestScope& operator=(RequestScope&&) = delete;
  RequestScope(const RequestScope&) = delete;
  ~RequestScope() { teardown(); }

  v8::Isolate* isolate() const { return isolate_; }
  v8::Local<v8::Context> context() const { return context_; }
  const ExecutionHandle& handle() const { return *handle_; }
  // The request's state; "ContextState disappeared?" when it is out of its slot.
  RequestState<E>& state() const {
    auto* state = get_context_slot<RequestState<E>>(context_);
    if (state == nullptr) throw errors::Error("ContextState disappeared?");
    return *state;
  }

  // Ends the scope and hands the environment back ("Lost ContextState?" when the state is gone).
  E take_environment() && {
    context_->SetContinuationPreservedEmbedderData(v8::Undefined(isolate_));
    std::optional<RequestState<E>> state = remove_context_slot<RequestState<E>>(context_);
    if (!state) {
      teardown();
      throw errors::Error("Lost ContextState?");
    }
    E environment = std::move(state->environment);
    state.reset();
    teardown();
    return environment;
  }

  // The microtask checkpoint, then the platform's pending tasks for the isolate.
  void checkpoint() {
    isolate_->PerformMicrotaskCheckpoint();
    pump_message_loop(isolate_);
  }

 private:
  RequestScope(v8::Isolate* isolate, v8::Local<v8::Context> context, ExecutionHandle handle)
      : isolate_(isolate), context_(context), handle_(std::move(handle)) {}

  static RequestScope with_records(v8::Local<v8::Context> context, ExecutionHandle handle,
                                   RequestState<E> state, ModuleMap module_map,
                                   bool allow_dynamic_imports) {
    v8::Isolate* isolate = context->GetIsolate();
    request_scope_detail::enter(isolate, allow_dynamic_imports);
    QUORVA_CHECK(set_context_slot(context, std::move(state)), "RequestState slot already set");
    RequestScope scope(isolate, context, std::move(handle));
    request_scope_detail::store_records(context, std::move(module_map), allow_dynamic_imports);
    return scope;
  }

  void teardown() {
    if (isolate_ == nullptr) return;
    context_->SetContinuationPreservedEmbedderData(v8::Undefined(isolate_));
    remove_context_slot<RequestState<E>>(context_);
    request_scope_detail::leave(isolate_, context_);
    handle_.reset();
    isolate_ = nullptr;
  }

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  std::optional<ExecutionHandle> handle_;
};

}  // namespace quorva::isolate
