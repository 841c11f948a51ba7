#include "mysql/metrics.h"

#include "metrics/reporting.h"

namespace quorva::mysql {

constinit m::Lazy<m::HistogramVec> MYSQL_GET_CONNECTION_SECONDS{[] {
  return m::register_histogram_vec("mysql_get_connection_seconds", "Time to get a connection",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_CONNECTION_LIFETIME_SECONDS{[] {
  return m::register_histogram_vec("mysql_connection_lifetime_seconds",
                                   "Time a mysql connection was used for",
                                   {"name", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_POOL_ACTIVE_CONNECTIONS{[] {
  return m::register_histogram_vec("mysql_pool_active_connections", "Number of active connections",
                                   {"cluster_name"});
}};
constinit m::Lazy<m::GaugeVec> MYSQL_POOL_MAX_CONNECTIONS{[] {
  return m::register_gauge_vec(
      "mysql_pool_max_connections",
      "The maximum number of active connections for the lifetime of the pool", {"cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_TOTAL{[] {
  return m::register_counter_vec("mysql_query_total", "Total number of queries executed",
                                 {"name", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_EXECUTE_TOTAL{[] {
  return m::register_counter_vec("mysql_execute_total", "Total number of MySQL executions",
                                 {"name", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_RESULT_TOTAL{[] {
  return m::register_counter_vec("mysql_query_result_total", "Total number of query results",
                                 {"name", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_RESULT_BYTES{[] {
  return m::register_counter_vec("mysql_query_result_bytes", "Total size of query results",
                                 {"name", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_UNFINISHED_PROGRESS_TOTAL{[] {
  return m::register_counter_vec(
      "mysql_query_unfinished_progress_total",
      "Estimated number of query results not consumed before dropping the stream",
      {"name", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_LARGE_STATEMENT_TOTAL{[] {
  return m::register_counter_vec("mysql_large_statement_total",
                                 "Number of MySQL statements large enough to pin the connection",
                                 {"name", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_TRANSACTION_TOTAL{[] {
  return m::register_counter_vec("mysql_transaction_total", "Total number of transactions",
                                 {"name", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_BEGIN_TRANSACTION_SECONDS{[] {
  return m::register_histogram_vec("mysql_begin_transaction_seconds", "Time to get a connection",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_COMMIT_SECONDS{[] {
  return m::register_histogram_vec("mysql_commit_seconds", "Time to commit a transaction",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_LEASE_ACQUIRE_SECONDS{[] {
  return m::register_histogram_vec("mysql_lease_acquire_seconds", "Time to acquire a lease",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_LEASE_PRECOND_SECONDS{[] {
  return m::register_histogram_vec("mysql_lease_precond_seconds",
                                   "Time to check lease preconditions", {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_WRITE_PERSISTENCE_GLOBAL_SECONDS{[] {
  return m::register_histogram_vec("mysql_write_persistence_global_seconds",
                                   "Time to write persistence global",
                                   {"status", "cluster_name", "key"});
}};
constinit m::Lazy<m::Histogram> MYSQL_WRITE_BYTES{[] {
  return m::register_histogram("mysql_write_bytes", "Number of bytes written in MySQL writes");
}};
constinit m::Lazy<m::Histogram> MYSQL_WRITE_DOCUMENTS{[] {
  return m::register_histogram("mysql_write_documents",
                               "Number of documents written in MySQL writes");
}};
constinit m::Lazy<m::Histogram> MYSQL_INDEX_WRITE_BYTES{[] {
  return m::register_histogram("mysql_index_write_bytes",
                               "Number of bytes written in MySQL index writes");
}};
constinit m::Lazy<m::HistogramVec> MYSQL_INSERT_CHUNK_SECONDS{[] {
  return m::register_histogram_vec("mysql_insert_chunk_seconds",
                                   "Time to insert a chunk of doucments",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_INSERT_INDEX_CHUNK_SECONDS{[] {
  return m::register_histogram_vec("mysql_insert_index_chunk_seconds",
                                   "Time to insert an index chunk", {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_LOAD_DOCUMENTS_SECONDS{[] {
  return m::register_histogram_vec("mysql_load_documents_seconds", "Time to load documents",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_DOCUMENTS_LOADED_TOTAL{[] {
  return m::register_counter_vec("mysql_documents_loaded_total", "Number of documents loaded",
                                 {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_PREV_REVISIONS_SECONDS{[] {
  return m::register_histogram_vec("mysql_prev_revisions_seconds",
                                   "Time to fetch previous revisions", {"status", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_PREV_REVISIONS_ROWS_READ_TOTAL{[] {
  return m::register_counter_vec("mysql_prev_revisions_rows_read_total",
                                 "Number of rows read to fetch previous revisions",
                                 {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_DOCUMENTS_MULTIGET_SECONDS{[] {
  return m::register_histogram_vec("mysql_documents_multiget_seconds",
                                   "Time to fetch documents at exact timestamps",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SECONDS{[] {
  return m::register_histogram_vec("mysql_query_index_seconds", "Time to query the index",
                                   {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SQL_PREPARE_SECONDS{[] {
  return m::register_histogram_vec("mysql_query_index_sql_prepare_seconds",
                                   "Time ot prepare index query SQL", {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SQL_EXECUTE_SECONDS{[] {
  return m::register_histogram_vec("mysql_query_index_sql_execute_seconds",
                                   "Time to execute index query SQL", {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_POINT_SQL_EXECUTE_SECONDS{[] {
  return m::register_histogram_vec("mysql_query_index_point_sql_execute_seconds",
                                   "Time to execute index point query SQL",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_RETENTION_VALIDATE_SECONDS{[] {
  return m::register_histogram_vec("mysql_retention_validate_seconds", "Time to validate retention",
                                   {"status", "cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_SQL_STATEMENTS{[] {
  return m::register_counter_vec("mysql_query_index_sql_statements",
                                 "Number of index query SQL statements", {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SQL_PER_QUERY_STATEMENTS{[] {
  return m::register_histogram_vec("mysql_query_index_sql_per_query_statements",
                                   "Number of index query SQL statements per query",
                                   {"cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_READ_ROWS{[] {
  return m::register_counter_vec("mysql_query_index_read_rows",
                                 "Number of index query rows read from the database",
                                 {"cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_SKIPPED_DELETED_ROWS{[] {
  return m::register_counter_vec("mysql_query_index_skipped_deleted_rows",
                                 "Number of index query rows skipped", {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SKIPPED_DELETED_PER_QUERY_ROWS{[] {
  return m::register_histogram_vec("mysql_query_index_skipped_deleted_per_query_rows",
                                   "Number of index query rows skipped per query",
                                   {"cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_SKIPPED_OUT_OF_RANGE_ROWS{[] {
  return m::register_counter_vec("mysql_query_index_skipped_out_of_range_rows",
                                 "Number of index query out-of-range rows skipped",
                                 {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_SKIPPED_OUT_OF_RANGE_PER_QUERY_ROWS{[] {
  return m::register_histogram_vec("mysql_query_index_skipped_out_of_range_per_query_rows",
                                   "Number of index query out-of-range rows skipped per query",
                                   {"cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_RETURNED_ROWS{[] {
  return m::register_counter_vec("mysql_query_index_returned_rows",
                                 "Number of index query rows returned", {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_RETURNED_PER_QUERY_ROWS{[] {
  return m::register_histogram_vec("mysql_query_index_returned_per_query_rows",
                                   "Number of index query rows returned per query",
                                   {"cluster_name"});
}};
constinit m::Lazy<m::CounterVec> MYSQL_QUERY_INDEX_MAX_BUFFERED_ROWS{[] {
  return m::register_counter_vec("mysql_query_index_max_buffered_rows",
                                 "Number of index query buffered rows", {"cluster_name"});
}};
constinit m::Lazy<m::HistogramVec> MYSQL_QUERY_INDEX_MAX_BUFFERED_PER_QUERY_ROWS{[] {
  return m::register_histogram_vec("mysql_query_index_max_buffered_per_query_rows",
                                   "Number of index query buffered rows per query",
                                   {"cluster_name"});
}};

namespace {

template <typename T>
T with_cluster(T timer, std::string_view cluster_name) {
  timer.add_label(m::MetricLabel("cluster_name", cluster_name));
  return timer;
}

Labels cluster_labels(std::string_view cluster_name) {
  return {m::MetricLabel("cluster_name", cluster_name)};
}

}  // namespace

m::CancelableTimer get_connection_timer(std::string_view c) {
  return with_cluster(m::CancelableTimer(*MYSQL_GET_CONNECTION_SECONDS), c);
}
#define QUORVA_MYSQL_STATUS_TIMER(fn, metric) \
  m::StatusTimer fn(std::string_view c) { return with_cluster(m::StatusTimer(*metric), c); }
QUORVA_MYSQL_STATUS_TIMER(begin_transaction_timer, MYSQL_BEGIN_TRANSACTION_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(commit_timer, MYSQL_COMMIT_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(lease_acquire_timer, MYSQL_LEASE_ACQUIRE_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(lease_precond_timer, MYSQL_LEASE_PRECOND_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(insert_document_chunk_timer, MYSQL_INSERT_CHUNK_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(insert_index_chunk_timer, MYSQL_INSERT_INDEX_CHUNK_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(load_documents_timer, MYSQL_LOAD_DOCUMENTS_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(prev_revisions_timer, MYSQL_PREV_REVISIONS_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(previous_revisions_of_documents_timer, MYSQL_DOCUMENTS_MULTIGET_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(retention_validate_timer, MYSQL_RETENTION_VALIDATE_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(query_index_sql_prepare_timer, MYSQL_QUERY_INDEX_SQL_PREPARE_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(query_index_sql_execute_timer, MYSQL_QUERY_INDEX_SQL_EXECUTE_SECONDS)
QUORVA_MYSQL_STATUS_TIMER(query_index_point_sql_execute_timer,
                          MYSQL_QUERY_INDEX_POINT_SQL_EXECUTE_SECONDS)
#undef QUORVA_MYSQL_STATUS_TIMER

m::StatusTimer write_persistence_global_timer(std::string_view c, std::string_view key) {
  m::StatusTimer t = with_cluster(m::StatusTimer(*MYSQL_WRITE_PERSISTENCE_GLOBAL_SECONDS), c);
  t.add_label(m::MetricLabel("key", key));
  return t;
}

m::Timer query_index_timer(std::string_view c) {
  return with_cluster(m::Timer::with_labels(*MYSQL_QUERY_INDEX_SECONDS), c);
}

m::Timer connection_lifetime_timer(std::string_view name, std::string_view c) {
  m::Timer t = m::Timer::with_labels(*MYSQL_CONNECTION_LIFETIME_SECONDS);
  t.add_label(m::MetricLabel("name", name));
  t.add_label(m::MetricLabel("cluster_name", c));
  return t;
}

void log_query(const Labels& labels) { m::log_counter_with_labels(*MYSQL_QUERY_TOTAL, 1, labels); }
void log_execute(const Labels& labels) {
  m::log_counter_with_labels(*MYSQL_EXECUTE_TOTAL, 1, labels);
}
void log_transaction(const Labels& labels) {
  m::log_counter_with_labels(*MYSQL_TRANSACTION_TOTAL, 1, labels);
}
void log_large_statement(const Labels& labels) {
  m::log_counter_with_labels(*MYSQL_LARGE_STATEMENT_TOTAL, 1, labels);
}
void log_write_bytes(uint64_t n) {
  m::log_distribution(*MYSQL_WRITE_BYTES, static_cast<double>(n));
}
void log_write_documents(uint64_t n) {
  m::log_distribution(*MYSQL_WRITE_DOCUMENTS, static_cast<double>(n));
}
void log_index_write_bytes(uint64_t n) {
  m::log_distribution(*MYSQL_INDEX_WRITE_BYTES, static_cast<double>(n));
}

void finish_load_documents_timer(m::StatusTimer& timer, uint64_t n, std::string_view c) {
  m::log_counter_with_labels(*MYSQL_DOCUMENTS_LOADED_TOTAL, n, cluster_labels(c));
  timer.finish();
}

void log_prev_revisions_row_read(std::string_view c) {
  m::log_counter_with_labels(*MYSQL_PREV_REVISIONS_ROWS_READ_TOTAL, 1, cluster_labels(c));
}

m::ProgressCounter query_progress_counter(uint64_t expected, Labels labels) {
  return m::ProgressCounter(*MYSQL_QUERY_UNFINISHED_PROGRESS_TOTAL, expected, std::move(labels));
}

runtime::ConnectionPoolStats new_connection_pool_stats(std::string_view c) {
  return runtime::ConnectionPoolStats(MYSQL_POOL_ACTIVE_CONNECTIONS.shared(),
                                      MYSQL_POOL_MAX_CONNECTIONS.shared(), cluster_labels(c));
}

LogQueryResult::~LogQueryResult() {
  m::log_counter_with_labels(*MYSQL_QUERY_RESULT_TOTAL, rows, labels);
  m::log_counter_with_labels(*MYSQL_QUERY_RESULT_BYTES, bytes, labels);
}

QueryIndexStats::~QueryIndexStats() {
  const Labels l = cluster_labels(cluster_name);
  auto both = [&l](m::CounterVec& total, m::HistogramVec& per_query, uint64_t n) {
    m::log_counter_with_labels(total, n, l);
    m::log_distribution_with_labels(per_query, static_cast<double>(n), l);
  };
  both(*MYSQL_QUERY_INDEX_SQL_STATEMENTS, *MYSQL_QUERY_INDEX_SQL_PER_QUERY_STATEMENTS,
       sql_statements);
  m::log_counter_with_labels(*MYSQL_QUERY_INDEX_READ_ROWS, rows_read, l);
  both(*MYSQL_QUERY_INDEX_SKIPPED_DELETED_ROWS, *MYSQL_QUERY_INDEX_SKIPPED_DELETED_PER_QUERY_ROWS,
       rows_skipped_deleted);
  both(*MYSQL_QUERY_INDEX_SKIPPED_OUT_OF_RANGE_ROWS,
       *MYSQL_QUERY_INDEX_SKIPPED_OUT_OF_RANGE_PER_QUERY_ROWS, rows_skipped_out_of_range);
  both(*MYSQL_QUERY_INDEX_RETURNED_ROWS, *MYSQL_QUERY_INDEX_RETURNED_PER_QUERY_ROWS, rows_returned);
  both(*MYSQL_QUERY_INDEX_MAX_BUFFERED_ROWS, *MYSQL_QUERY_INDEX_MAX_BUFFERED_PER_QUERY_ROWS,
       max_rows_buffered);
}

}  // namespace quorva::mysql
