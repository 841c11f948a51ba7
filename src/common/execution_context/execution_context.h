#pragma once
// The context that travels with a function run: the request it serves, its own execution id, the
// scheduled job it descends from (if any), whether it is a root run (not started by another
// function) and the client's address and user agent.
//
// JSON form (handed to the Node action executor), always these seven keys in this order:
//   "requestId", "executionId", "isRoot", "parentScheduledJob" (the job's public id or null),
//   "parentScheduledJobComponentId" (the public id of the job's component when it is a child
//   component, else null), "ip", "userAgent" (text or null).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/execution_context/request_metadata.h"
#include "common/functions/function_caller.h"

namespace quorva::sentry {
class Scope;
}

namespace quorva::common::execution_context {

struct ExecutionContext {
  RequestId request_id;
  ExecutionId execution_id;
  std::optional<functions::ScheduledJobRef> parent_scheduled_job;
  bool is_root = true;
  RequestMetadata request_metadata;

  // A fresh execution id; the parent job and the root flag come from the caller.
  static ExecutionContext new_context(runtime::Runtime& rt, RequestId request_id,
                                      RequestMetadata request_metadata,
                                      const functions::FunctionCaller& caller);

  // Tags the error-reporting scope with "request_id" and "execution_id".
  void add_sentry_tags(sentry::Scope& scope) const;
  // The request id's heap bytes plus the lengths of the client address and user agent.
  uint64_t heap_size() const;
  json::Value to_json() const;

  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

}  // namespace quorva::common::execution_context
