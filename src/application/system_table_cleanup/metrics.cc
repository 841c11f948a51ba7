#include "application/system_table_cleanup/metrics.h"

#include <string>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::application::system_table_cleanup::metrics {

namespace qm = quorva::metrics;

namespace {

constinit qm::Lazy<qm::Counter> TABLETS_HARD_DELETED_TOTAL{[] {
  return qm::register_counter("tablets_hard_deleted_total",
                              "Number of tablet documents deleted from `_tables`");
}};
constinit qm::Lazy<qm::Histogram> SYSTEM_TABLE_CLEANUP_SECONDS{[] {
  return qm::register_histogram("system_table_cleanup_seconds", "Duration of system table cleanup");
}};
constinit qm::Lazy<qm::Counter> EXPORT_TABLE_CLEANUP_ROWS_TOTAL{[] {
  return qm::register_counter("export_table_cleanup_rows_total",
                              "Number of rows cleaned up in _exports table");
}};
constinit qm::Lazy<qm::CounterVec> SYSTEM_TABLE_CLEANUP_ROWS_TOTAL{[] {
  return qm::register_counter_vec("system_table_cleanup_rows_total",
                                  "Number of rows cleaned up in system tables", {"table"});
}};
constinit qm::Lazy<qm::HistogramVec> SYSTEM_TABLE_CLEANUP_CURSOR_LAG_SECONDS{[] {
  return qm::register_histogram_vec("system_table_cleanup_cursor_lag_seconds",
                                    "Lag between system table cleanup cursor and now", {"table"});
}};

}  // namespace

void log_tablet_hard_deleted() { qm::log_counter(*TABLETS_HARD_DELETED_TOTAL, 1); }
qm::Timer system_table_cleanup_timer() { return qm::Timer(*SYSTEM_TABLE_CLEANUP_SECONDS); }
void log_exports_s3_cleanup() { qm::log_counter(*EXPORT_TABLE_CLEANUP_ROWS_TOTAL, 1); }
void log_system_table_cleanup_rows(std::string_view table, uint64_t rows) {
  qm::log_counter_with_labels(*SYSTEM_TABLE_CLEANUP_ROWS_TOTAL, rows, {{"table", std::string(table)}});
}
void log_system_table_cursor_lag(std::string_view table, double seconds) {
  qm::log_distribution_with_labels(*SYSTEM_TABLE_CLEANUP_CURSOR_LAG_SECONDS, seconds,
                                   {{"table", std::string(table)}});
}

}  // namespace quorva::application::system_table_cleanup::metrics
