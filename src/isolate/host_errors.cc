#include "isolate/host_errors.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <limits>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/context_slots.h"
#include "isolate/metrics.h"
#include "isolate/module_map.h"
#include "isolate/slots.h"
#include "isolate/termination.h"

namespace quorva::isolate {

namespace {

constexpr std::string_view kTarget = "isolate::request_scope";

ExecutionHandle& execution_handle(v8::Isolate* isolate) {
  IsolateSlots* slots = IsolateSlots::of(isolate);
  ExecutionHandle* handle = slots == nullptr ? nullptr : slots->get<ExecutionHandle>();
  QUORVA_CHECK(handle != nullptr, "ExecutionHandle disappeared?");
  return *handle;
}

v8::Local<v8::Value> plain_error(v8::Isolate* isolate, std::string_view message) {
  return v8::Exception::Error(v8_string(isolate, message));
}

// What the script receives for `error`, or none when the request has been terminated (the
// script then sees `terminated_text`).
struct Routed {
  v8::Local<v8::Value> exception;
};

// V8 acts on a termination at its next interrupt check, which a short catch block may never
// reach. Entering a script makes the check at once: the termination then unwinds from here, and
// no catch block of the script runs.
void unwind_now(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> ignored;
  if (v8::Script::Compile(context, v8::String::NewFromUtf8Literal(isolate, "undefined"))
          .ToLocal(&script)) {
    if (script->Run(context).ToLocal(&ignored)) return;
  }
}

Routed route(v8::Isolate* isolate, v8::Local<v8::Context> context, errors::Error error) {
  if (const auto* uncatchable = error.find<UncatchableDeveloperError>()) {
    errors::JsError js_error = uncatchable->js_error;
    std::string message = js_error.message;
    execution_handle(isolate).terminate(
        TerminationReason::uncatchable_developer_error(std::move(js_error)));
    unwind_now(isolate, context);
    return Routed{plain_error(isolate, message)};
  }
  if (const auto* exception = error.find<JsException>()) {
    try {
      return Routed{exception->to_v8(isolate, context)};
    } catch (...) {
      error = errors::current_exception_as_error();
    }
  }
  if (errors::is_deterministic_user_error(error)) {
    return Routed{plain_error(isolate, errors::user_facing_message(error))};
  }
  execution_handle(isolate).terminate(TerminationReason::system_error(std::move(error)));
  unwind_now(isolate, context);
  return Routed{plain_error(isolate, kInternalErrorMessage)};
}

// The table of the context the event belongs to. While a request runs, script code can still run
// in a context whose own scope has ended (a function of a finished nested call's context, kept by
// the caller): its events have no table and are dropped.
PendingUnhandledPromiseRejections* rejections_of_current_context(v8::Isolate* isolate) {
  auto* table = get_context_slot<PendingUnhandledPromiseRejections>(isolate->GetCurrentContext());
  if (table == nullptr)
    log::warn(kTarget, "Promise rejection event in a context without a request");
  return table;
}

}  // namespace

errors::Error argument_error(std::optional<std::string_view> argument, std::string_view call,
                             std::string_view cause) {
  std::string message =
      argument ? fmt::format("Invalid argument `{}` for `{}`: {}", *argument, call, cause)
               : fmt::format("Invalid arguments for `{}`: {}", call, cause);
  return errors::Error(errors::ErrorMetadata::bad_request("InvalidArgument", std::move(message)));
}

v8::Local<v8::String> v8_string(v8::Isolate* isolate, std::string_view text) {
  if (text.empty()) return v8::String::Empty(isolate);
  v8::Local<v8::String> out;
  if (text.size() > static_cast<size_t>(v8::String::kMaxLength) ||
      !v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                               static_cast<int>(text.size()))
           .ToLocal(&out)) {
    throw errors::Error("Failed to create string");
  }
  return out;
}

v8::Local<v8::Value> JsException::to_v8(v8::Isolate* isolate,
                                        v8::Local<v8::Context> context) const {
  if (kind == Kind::TypeError) return v8::Exception::TypeError(v8_string(isolate, message));
  v8::Local<v8::Value> cls;
  if (!context->Global()->Get(context, v8_string(isolate, "DOMException")).ToLocal(&cls) ||
      !cls->IsFunction()) {
    throw errors::Error("DOMException is not a class in this context");
  }
  v8::Local<v8::Value> args[] = {v8_string(isolate, message), v8_string(isolate, name)};
  v8::Local<v8::Object> out;
  if (!cls.As<v8::Function>()->NewInstance(context, 2, args).ToLocal(&out)) {
    throw errors::Error("Failed to construct DOMException");
  }
  return out;
}

void handle_syscall_or_op_error(v8::Isolate* isolate, errors::Error error) {
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  Routed routed = route(isolate, context, std::move(error));
  // While terminating, the termination is the exception that unwinds the script.
  if (!isolate->IsExecutionTerminating()) isolate->ThrowException(routed.exception);
}

void reject_with_error(v8::Isolate* isolate, v8::Local<v8::Context> context,
                       v8::Local<v8::Promise::Resolver> resolver, errors::Error error) {
  v8::HandleScope scope(isolate);
  Routed routed = route(isolate, context, std::move(error));
  // During a termination V8 refuses; the run then ends with the recorded reason anyway.
  resolver->Reject(context, routed.exception).FromMaybe(false);
}

void throw_type_error(v8::Isolate* isolate, std::string_view message) {
  v8::Local<v8::String> text;
  QUORVA_CHECK(message.size() <= static_cast<size_t>(v8::String::kMaxLength) &&
                   (message.empty() ||
                    v8::String::NewFromUtf8(isolate, message.data(), v8::NewStringType::kNormal,
                                            static_cast<int>(message.size()))
                        .ToLocal(&text)),
               "type error message too long for a V8 string");
  if (message.empty()) text = v8::String::Empty(isolate);
  isolate->ThrowException(v8::Exception::TypeError(text));
}

void promise_reject_callback(v8::PromiseRejectMessage message) {
  v8::Local<v8::Promise> promise = message.GetPromise();
  v8::Isolate* isolate = promise->GetIsolate();
  v8::HandleScope scope(isolate);
  switch (message.GetEvent()) {
    case v8::kPromiseRejectAfterResolved:
      log_promise_rejected_after_resolved();
      return;
    case v8::kPromiseResolveAfterResolved:
      log_promise_resolved_after_resolved();
      return;
    case v8::kPromiseHandlerAddedAfterReject: {
      log::warn(kTarget, "Promise handler added after reject");
      if (auto* table = rejections_of_current_context(isolate)) table->remove(isolate, promise);
      log_promise_handler_added_after_reject();
      return;
    }
    case v8::kPromiseRejectWithNoHandler: {
      v8::Local<v8::Value> value = message.GetValue();
      if (value.IsEmpty()) {
        log::warn(kTarget, "Message missing from call to promise_reject_callback");
        return;
      }
      if (auto* table = rejections_of_current_context(isolate)) table->add(isolate, promise, value);
      return;
    }
  }
}

void noop_promise_reject_callback(v8::PromiseRejectMessage) {}

}  // namespace quorva::isolate
