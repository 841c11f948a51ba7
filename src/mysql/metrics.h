#pragma once
// Every metric of the MySQL persistence (all named "mysql_..."), created and registered on first
// use, and the helpers and statistics records through which the rest of the module records them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/pool_stats.h"
#include "metrics/label.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::mysql {

namespace m = ::quorva::metrics;
using Labels = std::vector<m::MetricLabel>;

extern constinit m::Lazy<m::HistogramVec> MYSQL_GET_CONNECTION_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_CONNECTION_LIFETIME_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_POOL_ACTIVE_CONNECTIONS;
extern constinit m::Lazy<m::GaugeVec> MYSQL_POOL_MAX_CONNECTIONS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_TOTAL;
extern constinit m::Lazy<m::CounterVec> MYSQL_EXECUTE_TOTAL;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_RESULT_TOTAL;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_RESULT_BYTES;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_UNFINISHED_PROGRESS_TOTAL;
extern constinit m::Lazy<m::CounterVec> MYSQL_LARGE_STATEMENT_TOTAL;
extern constinit m::Lazy<m::CounterVec> MYSQL_TRANSACTION_TOTAL;
extern constinit m::Lazy<m::HistogramVec> MYSQL_BEGIN_TRANSACTION_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_COMMIT_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_LEASE_ACQUIRE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_LEASE_PRECOND_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_WRITE_PERSISTENCE_GLOBAL_SECONDS;
extern constinit m::Lazy<m::Histogram> MYSQL_WRITE_BYTES;
extern constinit m::Lazy<m::Histogram> MYSQL_WRITE_DOCUMENTS;
extern constinit m::Lazy<m::Histogram> MYSQL_INDEX_WRITE_BYTES;
extern constinit m::Lazy<m::HistogramVec> MYSQL_INSERT_CHUNK_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_INSERT_INDEX_CHUNK_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_LOAD_DOCUMENTS_SECONDS;
extern constinit m::Lazy<m::CounterVec> MYSQL_DOCUMENTS_LOADED_TOTAL;
extern constinit m::Lazy<m::HistogramVec> MYSQL_PREV_REVISIONS_SECONDS;
extern constinit m::Lazy<m::CounterVec> MYSQL_PREV_REVISIONS_ROWS_READ_TOTAL;
extern constinit m::Lazy<m::HistogramVec> MYSQL_DOCUMENTS_MULTIGET_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SQL_PREPARE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SQL_EXECUTE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_POINT_SQL_EXECUTE_SECONDS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_RETENTION_VALIDATE_SECONDS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_SQL_STATEMENTS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SQL_PER_QUERY_STATEMENTS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_READ_ROWS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_SKIPPED_DELETED_ROWS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SKIPPED_DELETED_PER_QUERY_ROWS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_SKIPPED_OUT_OF_RANGE_ROWS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SKIPPED_OUT_OF_RANGE_PER_QUERY_ROWS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_RETURNED_ROWS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_RETURNED_PER_QUERY_ROWS;
extern constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_MAX_BUFFERED_ROWS;
extern constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_MAX_BUFFERED_PER_QUERY_ROWS;

// Timers, each labelled with `cluster_name` (and the extra labels named).
m::CancelableTimer get_connection_timer(std::string_view cluster_name);
m::StatusTimer begin_transaction_timer(std::string_view cluster_name);
m::StatusTimer commit_timer(std::string_view cluster_name);
m::StatusTimer lease_acquire_timer(std::string_view cluster_name);
m::StatusTimer lease_precond_timer(std::string_view cluster_name);
m::StatusTimer write_persistence_global_timer(std::string_view cluster_name, std::string_view key);
m::StatusTimer insert_document_chunk_timer(std::string_view cluster_name);
m::StatusTimer insert_index_chunk_timer(std::string_view cluster_name);
m::StatusTimer load_documents_timer(std::string_view cluster_name);
m::StatusTimer prev_revisions_timer(std::string_view cluster_name);
m::StatusTimer previous_revisions_of_documents_timer(std::string_view cluster_name);
m::StatusTimer retention_validate_timer(std::string_view cluster_name);
m::StatusTimer query_index_sql_prepare_timer(std::string_view cluster_name);
m::StatusTimer query_index_sql_execute_timer(std::string_view cluster_name);
m::StatusTimer query_index_point_sql_execute_timer(std::string_view cluster_name);
m::Timer query_index_timer(std::string_view cluster_name);
m::Timer connection_lifetime_timer(std::string_view name, std::string_view cluster_name);

void log_query(const Labels& labels);
void log_execute(const Labels& labels);
void log_transaction(const Labels& labels);
void log_large_statement(const Labels& labels);
void log_write_bytes(uint64_t n);
void log_write_documents(uint64_t n);
void log_index_write_bytes(uint64_t n);
void finish_load_documents_timer(m::StatusTimer& timer, uint64_t n, std::string_view cluster_name);
void log_prev_revisions_row_read(std::string_view cluster_name);
m::ProgressCounter query_progress_counter(uint64_t expected, Labels labels);
runtime::ConnectionPoolStats new_connection_pool_stats(std::string_view cluster_name);

// The result statistics of one query statement; recorded when dropped.
struct LogQueryResult {
  Labels labels;
  uint64_t rows = 0;
  uint64_t bytes = 0;

  explicit LogQueryResult(Labels l) : labels(std::move(l)) {}
  LogQueryResult(const LogQueryResult&) = delete;
  LogQueryResult& operator=(const LogQueryResult&) = delete;
  ~LogQueryResult();
};

// The statistics of one index query; recorded (zeros too) when dropped.
struct QueryIndexStats {
  std::string_view cluster_name;
  uint64_t sql_statements = 0;
  uint64_t rows_read = 0;
  uint64_t rows_skipped_deleted = 0;
  uint64_t rows_skipped_out_of_range = 0;
  uint64_t rows_returned = 0;
  uint64_t max_rows_buffered = 0;

  explicit QueryIndexStats(std::string_view c) : cluster_name(c) {}
  QueryIndexStats(const QueryIndexStats&) = delete;
  QueryIndexStats& operator=(const QueryIndexStats&) = delete;
  ~QueryIndexStats();
};

}  // namespace quorva::mysql
