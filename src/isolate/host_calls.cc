#include "isolate/host_calls.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cmath>
#include <limits>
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

// The wake-up time of a `sleep` of `delay_ms` (negative and NaN count as 0; fractions are cut).
runtime::UnixTimestamp wake_up_time(runtime::UnixTimestamp now, double delay_ms) {
  uint64_t delay = 0;
  if (delay_ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    delay = std::numeric_limits<uint64_t>::max();
  } else if (delay_ms > 0) {
    delay = static_cast<uint64_t>(std::trunc(delay_ms));
  }
  uint64_t seconds = 0;
  if (__builtin_add_overflow(now.seconds(), delay / 1000, &seconds))
    seconds = std::numeric_limits<uint64_t>::max();
  uint64_t nanos = now.subsec_nanos() + (delay % 1000) * 1'000'000;
  if (nanos >= runtime::UnixTimestamp::kNanosPerSecond) {
    nanos -= runtime::UnixTimestamp::kNanosPerSecond;
    if (seconds != std::numeric_limits<uint64_t>::max()) ++seconds;
  }
  return runtime::UnixTimestamp::from_parts(seconds, static_cast<uint32_t>(nanos));
}

void start_sleep(const v8::FunctionCallbackInfo<v8::Value>& info, v8::Local<v8::Context> context,
                 StateLookup lookup, v8::Local<v8::Promise::Resolver> resolver) {
  v8::Isolate* isolate = info.GetIsolate();
  std::string name = string_value(isolate, info[1]);
  double delay = 0;
  if (info[2]->IsNumber()) {
    delay = info[2].As<v8::Number>()->Value();
  } else if (info[2]->IsBigInt()) {
    delay = static_cast<double>(info[2].As<v8::BigInt>()->Int64Value());
  } else {
    throw errors::Error("invalid type: expected a number");
  }
  JsEnvironment& env = request_state(context, lookup).js_environment();
  runtime::UnixTimestamp until = wake_up_time(env.unix_timestamp(), delay);
  env.start_async_op(SleepRequest{std::move(name), until},
                     v8::Global<v8::Promise::Resolver>(isolate, resolver));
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
    ops::OpHandler handler = ops::find_op(name);
    if (handler == nullptr) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "UnknownOperation", fmt::format("Unknown operation {}", name)));
    }
    handler(ops::OpCall{isolate, context, info, lookup});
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
    if (name == "sleep") {
      start_sleep(info, context, lookup, resolver);
    } else if (ops::AsyncOpHandler handler = ops::find_async_op(name)) {
      handler(ops::AsyncOpCall{isolate, context, info, lookup, resolver});
    } else {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "UnknownAsyncOperation", fmt::format("Unknown async operation {}", name)));
    }
    info.GetReturnValue().Set(resolver->GetPromise());
  } catch (...) {
    handle_syscall_or_op_error(isolate, errors::current_exception_as_error());
  }
}

}  // namespace quorva::isolate
