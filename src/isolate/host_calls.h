#pragma once
// The four host functions of the global `Quorva` object, generic over the request's
// environment: one copy per environment type, differing only in which `RequestState` slot they
// read.
//
//   syscall(name, argsJson)       -> result JSON text          (timed: udf_syscall_seconds)
//   asyncSyscall(name, argsJson)  -> promise of result JSON text
//   op(name, ...args)             -> the op's result            (timed: udf_op_seconds)
//   asyncOp(name, ...args)        -> promise of the op's result
//
// No host error leaves a callback: each failure goes to `handle_syscall_or_op_error`.
#include <v8.h>

#include "isolate/context_slots.h"
#include "isolate/request_state.h"

namespace quorva::isolate {

using StateLookup = RequestStateBase* (*)(v8::Local<v8::Context>);

template <typename E>
RequestStateBase* lookup_request_state(v8::Local<v8::Context> context) {
  return get_context_slot<RequestState<E>>(context);
}

struct HostCallbacks {
  v8::FunctionCallback syscall;
  v8::FunctionCallback async_syscall;
  v8::FunctionCallback op;
  v8::FunctionCallback async_op;
};

void syscall_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup);
void async_syscall_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup);
void op_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup);
void async_op_callback(const v8::FunctionCallbackInfo<v8::Value>& info, StateLookup lookup);

template <typename E>
const HostCallbacks& host_callbacks() {
  static const HostCallbacks callbacks{
      [](const v8::FunctionCallbackInfo<v8::Value>& info) {
        syscall_callback(info, &lookup_request_state<E>);
      },
      [](const v8::FunctionCallbackInfo<v8::Value>& info) {
        async_syscall_callback(info, &lookup_request_state<E>);
      },
      [](const v8::FunctionCallbackInfo<v8::Value>& info) {
        op_callback(info, &lookup_request_state<E>);
      },
      [](const v8::FunctionCallbackInfo<v8::Value>& info) {
        async_op_callback(info, &lookup_request_state<E>);
      },
  };
  return callbacks;
}

// The state behind `lookup`; "ContextState disappeared?" when the context has none.
RequestStateBase& request_state(v8::Local<v8::Context> context, StateLookup lookup);

}  // namespace quorva::isolate
