#include "isolate/host_calls.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/json/json.h"
#include "errors/error_metadata.h"
#include "isolate/host_errors.h"
#include "isolate/metrics.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate {

namespace {

std::string string_value(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (!value->IsString()) throw errors::Error("invalid type: expected a string");
  v8::String::Utf8Value text(isolate, value);
  return std::string(*text, static_cast<size_t>(text.length()));
}

v8::Local<v8::Promise::Resolver> new_resolver(v8::Local<v8::Context> context) {
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) {
    throw errors::Error("Failed to create PromiseResolver");
  }
  return resolver;
}

}  // namespace

RequestStateBase& request_state(v8::Local<v8::Context> context, StateLookup lookup) {
  RequestStateBase* state = lookup(context);
  if (state == nullptr) throw errors::Error("ContextState disappeared?");
  return *state;
}

void syscall_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::optional<metrics::StatusTimer> timer;
  try {
    if (info.Length() != 2) throw errors::Error("syscall(op, arg_object) takes two arguments");
    std::string name = string_value(isolate, info[0]);
    timer.emplace(syscall_timer(name));
    json::Value args = json::parse(string_value(isolate, info[1]));
    json::Value result =
        request_state(context, lookup).js_environment().syscall(name, std::move(args));
    std::string text = json::to_string(result);
    v8::Local<v8::String> out = v8::String::Empty(isolate);
    if (!text.empty() && (text.size() > static_cast<size_t>(v8::String::kMaxLength) ||
                          !v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                                   static_cast<int>(text.size()))
                               .ToLocal(&out))) {
      throw errors::Error("Failed to create result string");
    }
    info.GetReturnValue().Set(out);
    timer->finish();
  } catch (...) {
    timer.reset();
    handle_syscall_or_op_error(isolate, errors::current_exception_as_error());
  }
}

void async_syscall_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  try {
    if (info.Length() != 2) throw errors::Error("asyncSyscall(op, arg_object) takes two arguments");
    std::string name = string_value(isolate, info[0]);
    json::Value args = json::parse(string_value(isolate, info[1]));
    v8::Local<v8::Promise::Resolver> resolver = new_resolver(context);
    JsEnvironment& env = request_state(context, lookup).js_environment();
    env.start_async_syscall(std::move(name), std::move(args),
                            v8::Global<v8::Promise::Resolver>(isolate, resolver));
    info.GetReturnValue().Set(resolver->GetPromise());
  } catch (...) {
    handle_syscall_or_op_error(isolate, errors::current_exception_as_error());
  }
}

void op_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::optional<metrics::StatusTimer> timer;
  try {
    if (info.Length() < 1) throw errors::Error("op(op_name, ...) takes at least one argument");
    std::string name = string_value(isolate, info[0]);
    timer.emplace(op_timer(name));
    const ops::OpEntry* op = ops::find_op(name);
    if (op == nullptr) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "UnknownOperation", fmt::format("Unknown operation {}", name)));
    }
    ops::OpCall call{isolate, context, info, lookup};
    if (op->handler == nullptr) ops::throw_not_implemented(call, name, "Quorva.op");
    op->handler(call);
    timer->finish();
  } catch (...) {
    timer.reset();
    handle_syscall_or_op_error(isolate, errors::current_exception_as_error());
  }
}

void async_op_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  try {
    if (info.Length() < 1) throw errors::Error("asyncOp(op, ...args) takes at least one argument");
    std::string name = string_value(isolate, info[0]);
    v8::Local<v8::Promise::Resolver> resolver = new_resolver(context);
    const ops::AsyncOpEntry* op = ops::find_async_op(name);
    if (op == nullptr) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "UnknownAsyncOperation", fmt::format("Unknown async operation {}", name)));
    }
    ops::AsyncOpCall call{isolate, context, info, lookup, resolver};
    if (op->handler == nullptr) ops::throw_not_implemented(call.sync(), name, "Quorva.asyncOp");
    op->handler(call);
    info.GetReturnValue().Set(resolver->GetPromise());
  } catch (...) {
    handle_syscall_or_op_error(isolate, errors::current_exception_as_error());
  }
}

}  // namespace quorva::isolate
