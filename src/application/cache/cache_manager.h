#pragma once
// The query result cache's front as dispatch uses it. This form caches nothing: each call checks
// the path and arguments, runs the query once through the function router at the requested
// timestamp and writes the query's function log entry. Identical concurrent calls each run.
#include <memory>
#include <optional>

#include "application/application_function_runner/function_execution_log.h"
#include "application/application_function_runner/function_router.h"
#include "application/application_function_runner/query_types.h"
#include "application/audit_log_client.h"
#include "common/component_refs/function_paths.h"
#include "common/execution_context/request_context.h"
#include "common/functions/function_caller.h"
#include "common/identity/identity.h"
#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "database/database.h"
#include "database/usage_stats.h"
#include "sync_types/serialized_args.h"

namespace quorva::application::cache {

using application_function_runner::FunctionExecutionLog;
using application_function_runner::FunctionRouter;
using application_function_runner::QueryRunReturn;

// Distinguishes the deployments that share one process-wide query cache.
class QueryCacheTenantId {
 public:
  // The next id of a process-wide counter; "tenant id overflow" once it is exhausted.
  static QueryCacheTenantId allocate();
  uint64_t value() const { return value_; }
  friend bool operator==(const QueryCacheTenantId&, const QueryCacheTenantId&) = default;

 private:
  explicit QueryCacheTenantId(uint64_t v) : value_(v) {}
  uint64_t value_;
};

// The process-wide store of cached query results; this form keeps none.
class QueryCache {};

class CacheManager {
 public:
  CacheManager(runtime::RuntimePtr runtime, database::Database database, FunctionRouter router,
               FunctionExecutionLog function_log, std::shared_ptr<AuditLogClient> audit_log_client,
               std::shared_ptr<QueryCache> query_cache, QueryCacheTenantId tenant_id);

  // Runs the query at `ts` for `identity` with the visibility the caller may reach, in an
  // execution context of its own built from `request` and `caller`, and logs it. A refused call
  // (no such query, bad arguments) is the result's error, not a failure.
  runtime::Future<QueryRunReturn> get(
      common::execution_context::RequestContext request,
      common::components::PublicFunctionPath path, sync_types::SerializedArgs args,
      common::identity::Identity identity, common::types::RepeatableTimestamp ts,
      std::optional<common::query::QueryJournal> journal, common::functions::FunctionCaller caller,
      std::shared_ptr<database::UsageStatsTracker> usage_tracker) const;

  QueryCacheTenantId tenant_id() const { return tenant_id_; }
  const FunctionRouter& router() const { return router_; }

 private:
  runtime::RuntimePtr runtime_;
  database::Database database_;
  FunctionRouter router_;
  FunctionExecutionLog function_log_;
  std::shared_ptr<AuditLogClient> audit_log_client_;
  std::shared_ptr<QueryCache> query_cache_;
  QueryCacheTenantId tenant_id_;
};

}  // namespace quorva::application::cache
