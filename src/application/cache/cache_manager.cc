#include "application/cache/cache_manager.h"

#include <atomic>
#include <limits>

#include "errors/error_chain.h"

namespace quorva::application::cache {

namespace {
std::atomic<uint64_t> next_tenant_id{0};
}

QueryCacheTenantId QueryCacheTenantId::allocate() {
  uint64_t current = next_tenant_id.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<uint64_t>::max()) {
      throw errors::Error("tenant id overflow");
    }
  } while (!next_tenant_id.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return QueryCacheTenantId(current);
}

CacheManager::CacheManager(runtime::RuntimePtr runtime, database::Database database,
                           FunctionRouter router, FunctionExecutionLog function_log,
                           std::shared_ptr<AuditLogClient> audit_log_client,
                           std::shared_ptr<QueryCache> query_cache, QueryCacheTenantId tenant_id)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      router_(std::move(router)),
      function_log_(std::move(function_log)),
      audit_log_client_(std::move(audit_log_client)),
      query_cache_(std::move(query_cache)),
      tenant_id_(tenant_id) {}

}  // namespace quorva::application::cache
