#pragma once
// The way every query result is obtained: `CacheManager::get` answers a query at a timestamp
// from the process-wide query cache when it can, waits for a concurrent request that is already
// computing the same result, or runs the query itself and publishes its result to the cache and
// to the requests waiting for it. Every result is carried to the requested timestamp through the
// write log (a later write to what it read makes the request run again), checked against what
// the caller may run, and recorded in the function execution log, usage and metrics.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/application_function_runner/function_execution_log.h"
#include "application/application_function_runner/function_router.h"
#include "application/application_function_runner/query_types.h"
#include "application/audit_log_client.h"
#include "application/cache/query_cache.h"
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

class CacheManager {
 public:
  CacheManager(runtime::RuntimePtr runtime, database::Database database, FunctionRouter router,
               FunctionExecutionLog function_log, std::shared_ptr<AuditLogClient> audit_log_client,
               std::shared_ptr<QueryCache> query_cache, QueryCacheTenantId tenant_id);

  // The query's result at `ts` for `identity`, in an execution context of its own built from
  // `request` and `caller`. A query failure (no such query, bad arguments, a thrown error) is the
  // result's error, not a failure; `was_cached` tells whether the result came from the cache or a
  // concurrent request. `query_run_reason` is handed unchanged to the function execution log.
  // Fails after the request budget (`total_query_timeout`) with "Query execution time out: ...".
  runtime::Future<QueryRunReturn> get(
      common::execution_context::RequestContext request,
      common::components::PublicFunctionPath path, sync_types::SerializedArgs args,
      common::identity::Identity identity, common::types::RepeatableTimestamp ts,
      std::optional<common::query::QueryJournal> journal, common::functions::FunctionCaller caller,
      std::shared_ptr<database::UsageStatsTracker> usage_tracker, uint8_t query_run_reason) const;

  QueryCacheTenantId tenant_id() const { return tenant_id_; }
  const FunctionRouter& router() const { return router_; }
  const std::shared_ptr<QueryCache>& query_cache() const { return query_cache_; }

 private:
  struct Request;

  runtime::Future<QueryRunReturn> get_inner(Request& r, uint8_t query_run_reason) const;
  runtime::Future<std::optional<CacheResult>> perform_cache_op(Request& r,
                                                               const StoredCacheKey& key,
                                                               CacheOp op) const;
  runtime::Future<std::optional<CacheResult>> run_query(Request& r, const StoredCacheKey& key,
                                                        CacheOp::Go go) const;
  std::optional<CacheResult> validate_cache_result(const Request& r, const StoredCacheKey& key,
                                                   CacheResult result) const;
  CacheResult authorize_cache_hit(const Request& r, CacheResult result) const;

  runtime::RuntimePtr runtime_;
  database::Database database_;
  FunctionRouter router_;
  FunctionExecutionLog function_log_;
  std::shared_ptr<AuditLogClient> audit_log_client_;
  std::shared_ptr<QueryCache> query_cache_;
  QueryCacheTenantId tenant_id_;
};

}  // namespace quorva::application::cache
