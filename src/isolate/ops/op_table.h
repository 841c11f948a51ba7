#pragma once
// The ops: the host operations behind the runtime's globals, found by their exact name.
// Synchronous ops read their arguments (callback argument 1 onwards; the name is argument 0),
// set the call's result and throw their failures; asynchronous ones build a request for the
// environment or settle their promise themselves.
#include <v8.h>

#include <string_view>

#include "isolate/host_calls.h"

namespace quorva::isolate::ops {

struct OpCall {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  const v8::FunctionCallbackInfo<v8::Value>& info;
  StateLookup lookup;

  // The op's argument `i`, counted from 1 after the name; undefined past the end.
  v8::Local<v8::Value> arg(int i) const { return info[i]; }
  RequestStateBase& state() const { return request_state(context, lookup); }
  void set_result(v8::Local<v8::Value> value) const { info.GetReturnValue().Set(value); }
};

struct AsyncOpCall {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  const v8::FunctionCallbackInfo<v8::Value>& info;
  StateLookup lookup;
  v8::Local<v8::Promise::Resolver> resolver;

  v8::Local<v8::Value> arg(int i) const { return info[i]; }
  RequestStateBase& state() const { return request_state(context, lookup); }
};

using OpHandler = void (*)(const OpCall&);
using AsyncOpHandler = void (*)(const AsyncOpCall&);

// Null for a name that is not an op.
OpHandler find_op(std::string_view name);
AsyncOpHandler find_async_op(std::string_view name);

// The tagged argument error: BadRequest "InvalidArgument" with `message`, under the context
// "{op} arg{n}".
errors::Error invalid_argument(std::string_view op, int n, std::string_view message);
// Argument `n` as UTF-8 text; an invalid-argument error when it is not a string.
std::string string_arg(const OpCall& call, std::string_view op, int n);

// The handlers (one file per family).
void op_error_stack(const OpCall& call);
void op_throw_uncatchable_developer_error(const OpCall& call);
void op_stream_create(const OpCall& call);
void op_stream_extend(const OpCall& call);
void async_op_stream_read_part(const AsyncOpCall& call);

}  // namespace quorva::isolate::ops
