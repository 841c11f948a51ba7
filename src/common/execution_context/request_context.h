#pragma once
// The part of an execution's context that belongs to the originating request: its id and, when
// known, the client's address and user agent. Nested calls carry it over unchanged; each
// execution gets its own `ExecutionContext` from it.
#include "common/execution_context/execution_context.h"
#include "common/execution_context/request_id.h"
#include "common/execution_context/request_metadata.h"
#include "common/functions/function_caller.h"

namespace quorva::common::execution_context {

struct RequestContext {
  RequestId request_id;
  RequestMetadata request_metadata;

  // The request context an execution was started under.
  static RequestContext of(const ExecutionContext& context) {
    return RequestContext{context.request_id, context.request_metadata};
  }
  // A fresh execution of this request started by `caller`.
  ExecutionContext new_execution(runtime::Runtime& rt,
                                 const functions::FunctionCaller& caller) const {
    return ExecutionContext::new_context(rt, request_id, request_metadata, caller);
  }

  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

}  // namespace quorva::common::execution_context
