#include "postgres/metrics.h"

#include "metrics/reporting.h"

namespace quorva::postgres {

constinit m::Lazy<m::CounterVec> QUERY_TOTAL{[] {
  return m::register_counter_vec("postgres_query_total", "Number of Postgres queries", {"name"});
}};
constinit m::Lazy<m::Histogram> WRITE_BYTES{[] {
  return m::register_histogram("postgres_write_bytes",
                               "Number of bytes written in Postgres writes");
}};
constinit m::Lazy<m::CounterVec> EXECUTE_TOTAL{[] {
  return m::register_counter_vec("postgres_execute_total", "Total Postgres executions", {"name"});
}};
constinit m::Lazy<m::HistogramVec> COMMIT_SECONDS{[] {
  return m::register_histogram_vec("postgres_commit_seconds", "Postgres commit duration",
                                   {"status"});
}};
constinit m::Lazy<m::HistogramVec> INSERT_SECONDS{[] {
  return m::register_histogram_vec("postgres_insert_seconds", "Time to insert documents & indexes",
                                   {"status"});
}};
constinit m::Lazy<m::Histogram> WRITE_DOCUMENTS{[] {
  return m::register_histogram("postgres_write_documents",
                               "Number of documents written in Postgres writes");
}};
constinit m::Lazy<m::CounterVec> IMPORT_BATCH_ROWS{[] {
  return m::register_counter_vec("postgres_import_batch_rows",
                                 "Number of rows batch-imported into a Postgres database",
                                 {"target"});
}};
constinit m::Lazy<m::CounterVec> TRANSACTION_TOTAL{[] {
  return m::register_counter_vec("postgres_transaction_total", "Total Postgres transactions",
                                 {"name"});
}};
constinit m::Lazy<m::CounterVec> QUERY_RESULT_BYTES{[] {
  return m::register_counter_vec("postgres_query_result_bytes",
                                 "Total size of Postgres query result", {"name"});
}};
constinit m::Lazy<m::CounterVec> QUERY_RESULT_TOTAL{[] {
  return m::register_counter_vec("postgres_query_result_total",
                                 "Number of times a query result was fetched", {"name"});
}};
constinit m::Lazy<m::Histogram> QUERY_INDEX_SECONDS{[] {
  return m::register_histogram("postgres_query_index_seconds", "Time to query the index");
}};
constinit m::Lazy<m::Counter> POISONED_CONNECTIONS{[] {
  return m::register_counter("postgres_poisoned_connections",
                             "Number of times connections were poisoned");
}};
constinit m::Lazy<m::GaugeVec> POOL_MAX_CONNECTIONS{[] {
  return m::register_gauge_vec(
      "postgres_pool_max_connections",
      "The maximum number of active connections for the lifetime of the pool", {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> LEASE_ACQUIRE_SECONDS{[] {
  return m::register_histogram_vec("postgres_lease_acquire_seconds", "Time to acquire a lease",
                                   {"status"});
}};
constinit m::Lazy<m::HistogramVec> LEASE_PRECOND_SECONDS{[] {
  return m::register_histogram_vec("postgres_lease_precond_seconds",
                                   "Time to check lease precondition", {"status"});
}};
constinit m::Lazy<m::Counter> DOCUMENTS_LOADED_TOTAL{[] {
  return m::register_counter("postgres_documents_loaded_total", "Number of documents loaded");
}};
constinit m::Lazy<m::HistogramVec> GET_CONNECTION_SECONDS{[] {
  return m::register_histogram_vec("postgres_get_connection_seconds",
                                   "Time to get Postgres connection", {"status"});
}};
constinit m::Lazy<m::HistogramVec> LOAD_DOCUMENTS_SECONDS{[] {
  return m::register_histogram_vec("postgres_load_documents_seconds", "Time to load documents",
                                   {"status"});
}};
constinit m::Lazy<m::HistogramVec> PREV_REVISIONS_SECONDS{[] {
  return m::register_histogram_vec("postgres_prev_revisions_seconds",
                                   "Time to fetch previous revisions", {"status"});
}};
constinit m::Lazy<m::HistogramVec> POOL_ACTIVE_CONNECTIONS{[] {
  return m::register_histogram_vec("postgres_pool_active_connections",
                                   "Number of active connections", {"cluster_name"});
}};
constinit m::Lazy<m::Counter> QUERY_INDEX_RETURNED_ROWS{[] {
  return m::register_counter("postgres_query_index_returned_rows",
                             "Number of index query rows returned");
}};
constinit m::Lazy<m::HistogramVec> DOCUMENTS_MULTIGET_SECONDS{[] {
  return m::register_histogram_vec("postgres_documents_multiget_seconds",
                                   "Time to fetch documents at exact timestamps", {"status"});
}};
constinit m::Lazy<m::Counter> QUERY_INDEX_SQL_STATEMENTS{[] {
  return m::register_counter("postgres_query_index_sql_statements",
                             "Number of index query SQL statements");
}};
constinit m::Lazy<m::HistogramVec> RETENTION_VALIDATE_SECONDS{[] {
  return m::register_histogram_vec("postgres_retention_validate_seconds",
                                   "Time to validate retention", {"status"});
}};
constinit m::Lazy<m::HistogramVec> CONNECTION_LIFETIME_SECONDS{[] {
  return m::register_histogram_vec("postgres_connection_lifetime_seconds",
                                   "Time a postgres connection was used for", {"name"});
}};
constinit m::Lazy<m::HistogramVec> ADVISORY_LEASE_CHECK_SECONDS{[] {
  return m::register_histogram_vec(
      "postgres_advisory_lease_check_seconds",
      "Time to check lease is still held at the start of a transaction", {"status"});
}};
constinit m::Lazy<m::Counter> QUERY_INDEX_MAX_BUFFERED_ROWS{[] {
  return m::register_counter("postgres_query_index_max_buffered_rows",
                             "Number of index query buffered rows");
}};
constinit m::Lazy<m::HistogramVec> QUERY_INDEX_SQL_EXECUTE_SECONDS{[] {
  return m::register_histogram_vec("postgres_query_index_sql_execute_seconds",
                                   "Time to execute query index SQL", {"status"});
}};
constinit m::Lazy<m::HistogramVec> QUERY_INDEX_SQL_PREPARE_SECONDS{[] {
  return m::register_histogram_vec("postgres_query_index_sql_prepare_seconds",
                                   "Time to prepare query index SQL", {"status"});
}};
constinit m::Lazy<m::Counter> QUERY_INDEX_SKIPPED_DELETED_ROWS{[] {
  return m::register_counter("postgres_query_index_skipped_deleted_rows",
                             "Number of index query rows skipped");
}};
constinit m::Lazy<m::Histogram> QUERY_INDEX_RETURNED_PER_QUERY_ROWS{[] {
  return m::register_histogram("postgres_query_index_returned_per_query_rows",
                               "Number of index query rows returned per query");
}};
constinit m::Lazy<m::Histogram> QUERY_INDEX_SQL_PER_QUERY_STATEMENTS{[] {
  return m::register_histogram("postgres_query_index_sql_per_query_statements",
                               "Number of index query SQL statements per query");
}};
constinit m::Lazy<m::Counter> QUERY_INDEX_SKIPPED_OUT_OF_RANGE_ROWS{[] {
  return m::register_counter("postgres_query_index_skipped_out_of_range_rows",
                             "Number of index query out-of-range rows skipped");
}};
constinit m::Lazy<m::Histogram> QUERY_INDEX_MAX_BUFFERED_PER_QUERY_ROWS{[] {
  return m::register_histogram("postgres_query_index_max_buffered_per_query_rows",
                               "Number of index query buffered rows per query");
}};
constinit m::Lazy<m::Histogram> QUERY_INDEX_SKIPPED_DELETED_PER_QUERY_ROWS{[] {
  return m::register_histogram("postgres_query_index_skipped_deleted_per_query_rows",
                               "Number of index query rows skipped per query");
}};
constinit m::Lazy<m::Histogram> QUERY_INDEX_SKIPPED_OUT_OF_RANGE_PER_QUERY_ROWS{[] {
  return m::register_histogram("postgres_query_index_skipped_out_of_range_per_query_rows",
                               "Number of index query out-of-range rows skipped per query");
}};

void log_query(const Labels& labels) { m::log_counter_with_labels(*QUERY_TOTAL, 1, labels); }

void log_execute(const Labels& labels) { m::log_counter_with_labels(*EXECUTE_TOTAL, 1, labels); }

void log_query_result(const std::vector<std::optional<std::string>>& row, const Labels& labels) {
  uint64_t bytes = 0;
  for (const auto& col : row) {
    if (col) bytes += col->size();
  }
  m::log_counter_with_labels(*QUERY_RESULT_TOTAL, 1, labels);
  m::log_counter_with_labels(*QUERY_RESULT_BYTES, bytes, labels);
}

void log_import_batch_rows(uint64_t rows, std::string_view target) {
  m::log_counter_with_labels(*IMPORT_BATCH_ROWS, rows, {m::MetricLabel("target", target)});
}

m::StatusTimer commit_timer() { return m::StatusTimer(*COMMIT_SECONDS); }
m::StatusTimer lease_acquire_timer() { return m::StatusTimer(*LEASE_ACQUIRE_SECONDS); }
m::CancelableTimer get_connection_timer() { return m::CancelableTimer(*GET_CONNECTION_SECONDS); }

m::Timer connection_lifetime_timer(std::string_view name) {
  auto timer = m::Timer::with_labels(*CONNECTION_LIFETIME_SECONDS);
  timer.add_label(m::MetricLabel("name", name));
  return timer;
}

runtime::ConnectionPoolStats new_connection_pool_stats(std::string_view cluster_name) {
  return runtime::ConnectionPoolStats(POOL_ACTIVE_CONNECTIONS.shared(),
                                      POOL_MAX_CONNECTIONS.shared(),
                                      {m::MetricLabel("cluster_name", std::string(cluster_name))});
}

QueryIndexStats::~QueryIndexStats() {
  auto report = [](m::Counter& total, m::Histogram& per_query, uint64_t n) {
    m::log_counter(total, n);
    m::log_distribution(per_query, static_cast<double>(n));
  };
  report(*QUERY_INDEX_SQL_STATEMENTS, *QUERY_INDEX_SQL_PER_QUERY_STATEMENTS, sql_statements);
  report(*QUERY_INDEX_SKIPPED_DELETED_ROWS, *QUERY_INDEX_SKIPPED_DELETED_PER_QUERY_ROWS,
         rows_skipped_deleted);
  report(*QUERY_INDEX_SKIPPED_OUT_OF_RANGE_ROWS, *QUERY_INDEX_SKIPPED_OUT_OF_RANGE_PER_QUERY_ROWS,
         rows_skipped_out_of_range);
  report(*QUERY_INDEX_RETURNED_ROWS, *QUERY_INDEX_RETURNED_PER_QUERY_ROWS, rows_returned);
  report(*QUERY_INDEX_MAX_BUFFERED_ROWS, *QUERY_INDEX_MAX_BUFFERED_PER_QUERY_ROWS,
         max_rows_buffered);
}

}  // namespace quorva::postgres
