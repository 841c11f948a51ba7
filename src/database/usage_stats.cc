#include "database/usage_stats.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::database {

namespace {

using common::components::ComponentPath;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

template <typename Map>
void bump(Map& map, typename Map::key_type key, uint64_t n) {
  uint64_t& slot = map[std::move(key)];
  slot = saturating_add(slot, n);
}

FunctionUsageStats::Key table_key(const ComponentPath& component, const value::TableName& table) {
  return {component, table.display()};
}

template <typename Map>
void merge(Map& into, const Map& from) {
  for (const auto& [key, n] : from) bump(into, key, n);
}

template <typename Map>
uint64_t total(const Map& map) {
  uint64_t sum = 0;
  for (const auto& [key, n] : map) sum = saturating_add(sum, n);
  return sum;
}

}  // namespace

void FunctionUsageStats::add(const FunctionUsageStats& o) {
  merge(storage_calls, o.storage_calls);
  merge(storage_ingress, o.storage_ingress);
  merge(storage_egress, o.storage_egress);
  merge(database_ingress, o.database_ingress);
  merge(database_ingress_v2, o.database_ingress_v2);
  merge(database_egress, o.database_egress);
  merge(database_egress_v2, o.database_egress_v2);
  merge(virtual_table_ingress, o.virtual_table_ingress);
  merge(virtual_table_egress, o.virtual_table_egress);
  merge(database_egress_rows, o.database_egress_rows);
  merge(database_ingress_rows, o.database_ingress_rows);
  database_ingress_index_rows =
      saturating_add(database_ingress_index_rows, o.database_ingress_index_rows);
  merge(vector_ingress, o.vector_ingress);
  merge(vector_index_ingress, o.vector_index_ingress);
  merge(vector_egress, o.vector_egress);
  merge(text_ingress, o.text_ingress);
  for (const auto& [key, q] : o.text_index_queries) {
    TextIndexQueryUsage& t = text_index_queries[key];
    t.num_searches = saturating_add(t.num_searches, q.num_searches);
    t.bytes_searched = saturating_add(t.bytes_searched, q.bytes_searched);
  }
  for (const auto& [key, q] : o.vector_index_queries) {
    VectorIndexQueryUsage& v = vector_index_queries[key];
    v.num_searches = saturating_add(v.num_searches, q.num_searches);
    v.bytes_searched = saturating_add(v.bytes_searched, q.bytes_searched);
    v.dimensions = saturating_add(v.dimensions, q.dimensions);
  }
  merge(fetch_egress, o.fetch_egress);
  audit_log_egress = saturating_add(audit_log_egress, o.audit_log_egress);
}

AggregatedFunctionUsageStats FunctionUsageStats::aggregate() const {
  AggregatedFunctionUsageStats a;
  a.database_read_bytes = total(database_egress);
  a.database_write_bytes = total(database_ingress);
  a.database_io_read_bytes = total(database_egress_v2);
  a.database_io_write_bytes = total(database_ingress_v2);
  a.database_read_documents = total(database_egress_rows);
  a.database_write_documents = total(database_ingress_rows);
  a.database_write_index_rows = database_ingress_index_rows;
  a.file_storage_read_bytes = total(storage_egress);
  a.file_storage_write_bytes = total(storage_ingress);
  a.vector_storage_read_bytes = total(vector_egress);
  a.vector_storage_write_bytes = total(vector_ingress);
  a.text_index_write_bytes = total(text_ingress);
  for (const auto& [key, q] : text_index_queries) {
    a.text_search_query_bytes = saturating_add(a.text_search_query_bytes, q.bytes_searched);
  }
  for (const auto& [key, q] : vector_index_queries) {
    a.vector_search_query_bytes = saturating_add(a.vector_search_query_bytes, q.bytes_searched);
  }
  a.network_egress_bytes = total(fetch_egress);
  a.vector_index_write_bytes = total(vector_index_ingress);
  a.audit_log_egress_bytes = audit_log_egress;
  return a;
}

void UsageStatsTracker::track_database_egress(const ComponentPath& component,
                                              const value::TableName& table, uint64_t bytes,
                                              bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.database_egress, table_key(component, table), bytes);
}

void UsageStatsTracker::track_database_egress_v2(const ComponentPath& component,
                                                 const value::TableName& table, uint64_t bytes,
                                                 bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.database_egress_v2, table_key(component, table), bytes);
}

void UsageStatsTracker::track_virtual_table_egress(const ComponentPath& component,
                                                   const value::TableName& virtual_table,
                                                   uint64_t bytes) {
  std::lock_guard lock(mu_);
  bump(stats_.virtual_table_egress, table_key(component, virtual_table), bytes);
}

void UsageStatsTracker::track_database_egress_rows(const ComponentPath& component,
                                                   const value::TableName& table, uint64_t rows,
                                                   bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.database_egress_rows, table_key(component, table), rows);
}

void UsageStatsTracker::track_database_ingress(const ComponentPath& component,
                                               const value::TableName& table, uint64_t bytes,
                                               bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  if (stats_.v1_database_ingress_disabled) return;
  bump(stats_.database_ingress, table_key(component, table), bytes);
}

void UsageStatsTracker::track_database_ingress_v2(const ComponentPath& component,
                                                  const value::TableName& table, uint64_t bytes,
                                                  bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.database_ingress_v2, table_key(component, table), bytes);
}

void UsageStatsTracker::track_virtual_table_ingress(const ComponentPath& component,
                                                    const value::TableName& virtual_table,
                                                    uint64_t bytes) {
  std::lock_guard lock(mu_);
  bump(stats_.virtual_table_ingress, table_key(component, virtual_table), bytes);
}

void UsageStatsTracker::track_database_ingress_rows(const ComponentPath& component,
                                                    const value::TableName& table, uint64_t rows,
                                                    bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.database_ingress_rows, table_key(component, table), rows);
}

void UsageStatsTracker::track_database_ingress_index_rows(uint64_t index_rows, bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  stats_.database_ingress_index_rows =
      saturating_add(stats_.database_ingress_index_rows, index_rows);
}

void UsageStatsTracker::track_vector_ingress(const ComponentPath& component,
                                             const value::TableName& table, uint64_t document_bytes,
                                             uint64_t vector_bytes, bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.vector_ingress, table_key(component, table), document_bytes);
  bump(stats_.vector_index_ingress, table_key(component, table), vector_bytes);
}

void UsageStatsTracker::track_text_ingress(const ComponentPath& component,
                                           const value::TableName& table, uint64_t text_bytes,
                                           bool is_system) {
  if (is_system) return;
  std::lock_guard lock(mu_);
  bump(stats_.text_ingress, table_key(component, table), text_bytes);
}

void UsageStatsTracker::track_text_query(const ComponentPath& component, const std::string& index,
                                         uint64_t bytes) {
  std::lock_guard lock(mu_);
  TextIndexQueryUsage& q = stats_.text_index_queries[{component, index}];
  q.num_searches = saturating_add(q.num_searches, 1);
  q.bytes_searched = saturating_add(q.bytes_searched, bytes);
}

void UsageStatsTracker::track_vector_egress(const ComponentPath& component,
                                            const value::TableName& table, uint64_t bytes) {
  std::lock_guard lock(mu_);
  bump(stats_.database_egress, table_key(component, table), bytes);
  bump(stats_.vector_egress, table_key(component, table), bytes);
}

void UsageStatsTracker::track_vector_query(const ComponentPath& component, const std::string& index,
                                           uint64_t bytes, uint64_t query_size) {
  std::lock_guard lock(mu_);
  VectorIndexQueryUsage& q = stats_.vector_index_queries[{component, index}];
  q.num_searches = saturating_add(q.num_searches, 1);
  q.bytes_searched = saturating_add(q.bytes_searched, bytes);
  q.dimensions = saturating_add(q.dimensions, query_size);
}

void UsageStatsTracker::track_fetch_egress(const std::string& url, uint64_t bytes) {
  std::lock_guard lock(mu_);
  bump(stats_.fetch_egress, url, bytes);
}

namespace {

// The bytes of one file call: another handle on the function's record.
class FunctionStorageCall final : public events::usage::StorageCallTracker {
 public:
  explicit FunctionStorageCall(std::shared_ptr<UsageStatsTracker> tracker)
      : tracker_(std::move(tracker)) {}
  runtime::Future<void> track_storage_ingress(common::components::ComponentPath component,
                                              std::string, uint64_t bytes) override {
    tracker_->track_storage_ingress(component, bytes);
    co_return;
  }
  runtime::Future<void> track_storage_egress(common::components::ComponentPath component,
                                             std::string, uint64_t bytes) override {
    tracker_->track_storage_egress(component, bytes);
    co_return;
  }

 private:
  std::shared_ptr<UsageStatsTracker> tracker_;
};

constinit metrics::Lazy<metrics::Counter> STORAGE_CALLS_TOTAL{
    [] { return metrics::register_counter("storage_calls_total", "Total calls to storage"); }};
constinit metrics::Lazy<metrics::Counter> STORAGE_INGRESS_BYTES{[] {
  return metrics::register_counter("storage_ingress_bytes", "Number of storage ingress bytes");
}};
constinit metrics::Lazy<metrics::Counter> STORAGE_EGRESS_BYTES{[] {
  return metrics::register_counter("storage_egress_bytes", "Number of storage egress bytes");
}};

}  // namespace

void log_storage_call() { metrics::log_counter(*STORAGE_CALLS_TOTAL, 1); }
void log_storage_ingress_size(uint64_t bytes) {
  metrics::log_counter(*STORAGE_INGRESS_BYTES, bytes);
}
void log_storage_egress_size(uint64_t bytes) { metrics::log_counter(*STORAGE_EGRESS_BYTES, bytes); }

runtime::Future<std::shared_ptr<events::usage::StorageCallTracker>>
UsageStatsTracker::track_storage_call(common::components::ComponentPath component,
                                      std::string storage_api, common::types::StorageUuid,
                                      std::optional<std::string>, value::Sha256Digest) {
  {
    std::lock_guard lock(mu_);
    log_storage_call();
    bump(stats_.storage_calls,
         FunctionUsageStats::Key{std::move(component), std::move(storage_api)}, 1);
  }
  co_return std::make_shared<FunctionStorageCall>(shared_from_this());
}

void UsageStatsTracker::track_storage_ingress(const common::components::ComponentPath& component,
                                              uint64_t bytes) {
  std::lock_guard lock(mu_);
  log_storage_ingress_size(bytes);
  bump(stats_.storage_ingress, component, bytes);
}

void UsageStatsTracker::track_storage_egress(const common::components::ComponentPath& component,
                                             uint64_t bytes) {
  std::lock_guard lock(mu_);
  log_storage_egress_size(bytes);
  bump(stats_.storage_egress, component, bytes);
}

void UsageStatsTracker::track_audit_log_egress(uint64_t bytes) {
  std::lock_guard lock(mu_);
  stats_.audit_log_egress = saturating_add(stats_.audit_log_egress, bytes);
}

void UsageStatsTracker::without_v1_database_ingress() {
  std::lock_guard lock(mu_);
  stats_.v1_database_ingress_disabled = true;
}

void UsageStatsTracker::add(const FunctionUsageStats& stats) {
  std::lock_guard lock(mu_);
  stats_.add(stats);
}

namespace {

events::usage::CallType call_type_from_text(std::string_view text) {
  using C = events::usage::CallType;
  if (text == "export") return C::Export{};
  if (text == "cached_query") return C::CachedQuery{};
  if (text == "uncached_query") return C::UncachedQuery{};
  if (text == "mutation") return C::Mutation{};
  if (text == "action") return C::Action{};
  if (text == "import") return C::Import{};
  if (text == "cloud_backup") return C::CloudBackup{};
  if (text == "cloud_restore") return C::CloudRestore{};
  if (text == "log_stream_payload") return C::LogStreamPayload{};
  return C::IndexBackfill{};
}

}  // namespace

runtime::Future<void> UsageCounter::track_call(CallUsage call) {
  FunctionUsageStats stats;
  for (const TableUsage& t : call.tables) {
    FunctionUsageStats::Key key = table_key(t.component, t.table);
    if (t.is_virtual) {
      if (t.egress_bytes) bump(stats.virtual_table_egress, key, t.egress_bytes);
      if (t.ingress_bytes) bump(stats.virtual_table_ingress, key, t.ingress_bytes);
      continue;
    }
    if (t.egress_bytes) {
      bump(stats.database_egress, key, t.egress_bytes);
      bump(stats.database_egress_v2, key, t.egress_bytes);
    }
    if (t.ingress_bytes) {
      bump(stats.database_ingress, key, t.ingress_bytes);
      bump(stats.database_ingress_v2, key, t.ingress_bytes);
    }
  }
  // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
  events::usage::CallType type = call_type_from_text(call.call_type);
  common::functions::UdfIdentifier job(
      common::functions::UdfIdentifier::SystemJob{std::move(call.function)});
  common::execution_context::ExecutionId execution_id = call.execution_id;
  common::execution_context::RequestId request_id = call.request_id;
  co_await track_call(std::move(job), std::move(execution_id), std::move(request_id),
                      std::move(type), call.success, std::move(stats));
}

runtime::Future<void> NoopUsageCounter::track_call(common::functions::UdfIdentifier,
                                                   common::execution_context::ExecutionId,
                                                   common::execution_context::RequestId,
                                                   events::usage::CallType, bool,
                                                   FunctionUsageStats) {
  co_return;
}

FunctionUsageStats UsageStatsTracker::gather_user_stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace quorva::database
