#include "common/execution_context/execution_context.h"

#include "base/error/panic.h"
#include "base/sentry/client.h"
#include "common/component_refs/component_id_text.h"

namespace quorva::common::execution_context {

ExecutionContext ExecutionContext::new_context(runtime::Runtime& rt, RequestId request_id,
                                               RequestMetadata request_metadata,
                                               const functions::FunctionCaller& caller) {
  return ExecutionContext{std::move(request_id), ExecutionId::new_id(rt),
                          caller.parent_scheduled_job(), caller.is_root(),
                          std::move(request_metadata)};
}

void ExecutionContext::add_sentry_tags(sentry::Scope& scope) const {
  scope.set_tag("request_id", request_id.as_str());
  scope.set_tag("execution_id", execution_id.to_string());
}

uint64_t ExecutionContext::heap_size() const {
  uint64_t total = request_id.heap_size();
  auto add = [&](uint64_t n) {
    QUORVA_CHECK(!__builtin_add_overflow(total, n, &total),
                 "execution context heap size overflows");
  };
  if (request_metadata.ip) add(request_metadata.ip->as_str().size());
  if (request_metadata.user_agent) add(request_metadata.user_agent->as_str().size());
  return total;
}

json::Value ExecutionContext::to_json() const {
  json::Object o;
  o.reserve(7);
  o.push_back("requestId", json::Value(request_id.as_str()));
  o.push_back("executionId", json::Value(execution_id.to_string()));
  o.push_back("isRoot", json::Value(is_root));
  json::Value job(nullptr);
  json::Value job_component(nullptr);
  if (parent_scheduled_job) {
    job = json::Value(parent_scheduled_job->job_id.encode());
    if (auto text = components::serialize_to_string(parent_scheduled_job->component_id)) {
      job_component = json::Value(std::move(*text));
    }
  }
  o.push_back("parentScheduledJob", std::move(job));
  o.push_back("parentScheduledJobComponentId", std::move(job_component));
  o.push_back("ip", request_metadata.ip ? json::Value(request_metadata.ip->as_str())
                                        : json::Value(nullptr));
  o.push_back("userAgent", request_metadata.user_agent
                               ? json::Value(request_metadata.user_agent->as_str())
                               : json::Value(nullptr));
  return json::Value(std::move(o));
}

}  // namespace quorva::common::execution_context
