#pragma once
// The Postgres driver's metrics (all named "postgres_...") and the helpers that record most of
// them. Every metric is created and registered on first use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/pool_stats.h"
#include "metrics/label.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::postgres {

namespace m = ::quorva::metrics;

extern constinit m::Lazy<m::CounterVec> QUERY_TOTAL;
extern constinit m::Lazy<m::Histogram> WRITE_BYTES;
extern constinit m::Lazy<m::CounterVec> EXECUTE_TOTAL;
extern constinit m::Lazy<m::HistogramVec> COMMIT_SECONDS;
extern constinit m::Lazy<m::HistogramVec> INSERT_SECONDS;
extern constinit m::Lazy<m::Histogram> WRITE_DOCUMENTS;
extern constinit m::Lazy<m::CounterVec> IMPORT_BATCH_ROWS;
extern constinit m::Lazy<m::CounterVec> TRANSACTION_TOTAL;
extern constinit m::Lazy<m::CounterVec> QUERY_RESULT_BYTES;
extern constinit m::Lazy<m::CounterVec> QUERY_RESULT_TOTAL;
extern constinit m::Lazy<m::Histogram> QUERY_INDEX_SECONDS;
extern constinit m::Lazy<m::Counter> POISONED_CONNECTIONS;
extern constinit m::Lazy<m::GaugeVec> POOL_MAX_CONNECTIONS;
extern constinit m::Lazy<m::HistogramVec> LEASE_ACQUIRE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> LEASE_PRECOND_SECONDS;
extern constinit m::Lazy<m::Counter> DOCUMENTS_LOADED_TOTAL;
extern constinit m::Lazy<m::HistogramVec> GET_CONNECTION_SECONDS;
extern constinit m::Lazy<m::HistogramVec> LOAD_DOCUMENTS_SECONDS;
extern constinit m::Lazy<m::HistogramVec> PREV_REVISIONS_SECONDS;
extern constinit m::Lazy<m::HistogramVec> POOL_ACTIVE_CONNECTIONS;
extern constinit m::Lazy<m::Counter> QUERY_INDEX_RETURNED_ROWS;
extern constinit m::Lazy<m::HistogramVec> DOCUMENTS_MULTIGET_SECONDS;
extern constinit m::Lazy<m::Counter> QUERY_INDEX_SQL_STATEMENTS;
extern constinit m::Lazy<m::HistogramVec> RETENTION_VALIDATE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> CONNECTION_LIFETIME_SECONDS;
extern constinit m::Lazy<m::HistogramVec> ADVISORY_LEASE_CHECK_SECONDS;
extern constinit m::Lazy<m::Counter> QUERY_INDEX_MAX_BUFFERED_ROWS;
extern constinit m::Lazy<m::HistogramVec> QUERY_INDEX_SQL_EXECUTE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> QUERY_INDEX_SQL_PREPARE_SECONDS;
extern constinit m::Lazy<m::Counter> QUERY_INDEX_SKIPPED_DELETED_ROWS;
extern constinit m::Lazy<m::Histogram> QUERY_INDEX_RETURNED_PER_QUERY_ROWS;
extern constinit m::Lazy<m::Histogram> QUERY_INDEX_SQL_PER_QUERY_STATEMENTS;
extern constinit m::Lazy<m::Counter> QUERY_INDEX_SKIPPED_OUT_OF_RANGE_ROWS;
extern constinit m::Lazy<m::Histogram> QUERY_INDEX_MAX_BUFFERED_PER_QUERY_ROWS;
extern constinit m::Lazy<m::Histogram> QUERY_INDEX_SKIPPED_DELETED_PER_QUERY_ROWS;
extern constinit m::Lazy<m::Histogram> QUERY_INDEX_SKIPPED_OUT_OF_RANGE_PER_QUERY_ROWS;

using Labels = std::vector<m::MetricLabel>;

void log_query(const Labels& labels);
void log_execute(const Labels& labels);
// One returned row: its column values as received (binary), NULL as none.
void log_query_result(const std::vector<std::optional<std::string>>& row, const Labels& labels);
void log_import_batch_rows(uint64_t rows, std::string_view target);
m::StatusTimer commit_timer();
m::StatusTimer lease_acquire_timer();
m::CancelableTimer get_connection_timer();
m::Timer connection_lifetime_timer(std::string_view name);
runtime::ConnectionPoolStats new_connection_pool_stats(std::string_view cluster_name);

// The counts of one index scan, reported once when the value is destroyed.
struct QueryIndexStats {
  uint64_t sql_statements = 0;
  uint64_t rows_skipped_deleted = 0;
  uint64_t rows_skipped_out_of_range = 0;
  uint64_t rows_returned = 0;
  uint64_t max_rows_buffered = 0;

  QueryIndexStats() = default;
  QueryIndexStats(const QueryIndexStats&) = delete;
  QueryIndexStats& operator=(const QueryIndexStats&) = delete;
  ~QueryIndexStats();
};

}  // namespace quorva::postgres
