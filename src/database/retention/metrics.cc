#include "database/retention/metrics.h"

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::database::retention::metrics {

namespace qm = quorva::metrics;

namespace {

constinit qm::Lazy<qm::CounterVec> OUTSIDE_RETENTION_TOTAL{[] {
  return qm::register_counter_vec("outside_retention_total",
                                  "Number of snapshot checks outside the retention window",
                                  {"optimistic", "leader"});
}};
constinit qm::Lazy<qm::HistogramVec> SNAPSHOT_AGE_SECONDS{[] {
  return qm::register_histogram_vec("snapshot_age_seconds",
                                    "Age of the snapshot timestamps checked against retention",
                                    {"optimistic", "leader"});
}};
constinit qm::Lazy<qm::HistogramVec> SNAPSHOT_BUFFER_VS_MIN_SNAPSHOT_SECONDS{[] {
  return qm::register_histogram_vec(
      "snapshot_buffer_vs_min_snapshot_seconds",
      "How far checked snapshot timestamps lie above the minimum snapshot timestamp",
      {"optimistic", "leader"});
}};
constinit qm::Lazy<qm::Histogram> LATEST_MIN_SNAPSHOT_SECONDS{[] {
  return qm::register_histogram("latest_min_snapshot_seconds",
                                "Time to read the stored minimum snapshot timestamp");
}};
constinit qm::Lazy<qm::Histogram> LATEST_MIN_DOCUMENT_SNAPSHOT_SECONDS{[] {
  return qm::register_histogram("latest_min_document_snapshot_seconds",
                                "Time to read the stored minimum document snapshot timestamp");
}};
constinit qm::Lazy<qm::Histogram> RETENTION_ADVANCE_TIMER_SECONDS{[] {
  return qm::register_histogram("retention_advance_timer_seconds",
                                "Time to advance the retention bounds");
}};
constinit qm::Lazy<qm::CounterVec> RETENTION_TS_ADVANCED_TOTAL{[] {
  return qm::register_counter_vec("retention_ts_advanced_total",
                                  "Number of times a retention bound advanced", {"type"});
}};
constinit qm::Lazy<qm::Histogram> INDEX_RETENTION_DELETE_SECONDS{[] {
  return qm::register_histogram("index_retention_delete_seconds",
                                "Time for one pass of index retention");
}};
constinit qm::Lazy<qm::CounterVec> RETENTION_INDEX_ENTRIES_DELETED_TOTAL{[] {
  return qm::register_counter_vec("retention_index_entries_deleted_total",
                                  "Number of index rows deleted by retention", {"source"});
}};
constinit qm::Lazy<qm::Histogram> INDEX_RETENTION_CURSOR_AGE_SECONDS{[] {
  return qm::register_histogram("index_retention_cursor_age_seconds",
                                "Age of the index retention cursor");
}};
constinit qm::Lazy<qm::Histogram> INDEX_RETENTION_CURSOR_LAG_SECONDS{[] {
  return qm::register_histogram("index_retention_cursor_lag_seconds",
                                "Lag of the index retention cursor behind the index bound");
}};
constinit qm::Lazy<qm::Counter> INDEX_RETENTION_MISSING_CURSOR_INFO{[] {
  return qm::register_counter("index_retention_missing_cursor_info",
                              "Number of index retention checkpoints without a cursor");
}};
constinit qm::Lazy<qm::Histogram> DOCUMENT_RETENTION_CURSOR_AGE_SECONDS{[] {
  return qm::register_histogram("document_retention_cursor_age_seconds",
                                "Age of the document retention cursor");
}};
constinit qm::Lazy<qm::Histogram> DOCUMENT_RETENTION_CURSOR_LAG_SECONDS{[] {
  return qm::register_histogram("document_retention_cursor_lag_seconds",
                                "Lag of the document retention cursor behind the document bound");
}};
constinit qm::Lazy<qm::Counter> DOCUMENT_RETENTION_MISSING_CURSOR_INFO{[] {
  return qm::register_counter("document_retention_missing_cursor_info",
                              "Number of document retention checkpoints without a cursor");
}};
constinit qm::Lazy<qm::Histogram> RETENTION_DELETE_DOCUMENTS_SECONDS{[] {
  return qm::register_histogram("retention_delete_documents_seconds",
                                "Time for one pass of document retention");
}};
constinit qm::Lazy<qm::Histogram> RETENTION_DELETE_DOCUMENT_CHUNK_SECONDS{[] {
  return qm::register_histogram("retention_delete_document_chunk_seconds",
                                "Time to delete one chunk of expired document revisions");
}};
constinit qm::Lazy<qm::CounterVec> DOCUMENT_RETENTION_SCANNED_DOCUMENT_TOTAL{[] {
  return qm::register_counter_vec("document_retention_scanned_document_total",
                                  "Number of document log entries scanned by document retention",
                                  {"tombstone", "prev_rev"});
}};
constinit qm::Lazy<qm::Counter> RETENTION_DOCUMENTS_DELETED_TOTAL{[] {
  return qm::register_counter("retention_documents_deleted_total",
                              "Number of document revisions deleted by retention");
}};
constinit qm::Lazy<qm::Counter> RETENTION_DOCUMENTS_DELETED_FROM_DELETED_TABLETS_TOTAL{[] {
  return qm::register_counter("retention_documents_deleted_from_deleted_tablets_total",
                              "Number of documents deleted from deleted tables");
}};

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

double signed_seconds_between(sync_types::Timestamp earlier, sync_types::Timestamp later) {
  const double diff = static_cast<double>(static_cast<int64_t>(later.nanos())) -
                      static_cast<double>(static_cast<int64_t>(earlier.nanos()));
  return diff / 1e9;
}

void log_snapshot_verification_age(std::optional<sync_types::Timestamp> now,
                                   sync_types::Timestamp ts, sync_types::Timestamp bound,
                                   bool optimistic, bool leader) {
  std::vector<qm::MetricLabel> labels{{"optimistic", flag(optimistic)}, {"leader", flag(leader)}};
  if (ts < bound) qm::log_counter_with_labels(*OUTSIDE_RETENTION_TOTAL, 1, labels);
  if (now.has_value()) {
    qm::log_distribution_with_labels(*SNAPSHOT_AGE_SECONDS, signed_seconds_between(ts, *now),
                                     labels);
  }
  qm::log_distribution_with_labels(*SNAPSHOT_BUFFER_VS_MIN_SNAPSHOT_SECONDS,
                                   signed_seconds_between(bound, ts), std::move(labels));
}

qm::Timer latest_min_snapshot_timer() { return qm::Timer(*LATEST_MIN_SNAPSHOT_SECONDS); }
qm::Timer latest_min_document_snapshot_timer() {
  return qm::Timer(*LATEST_MIN_DOCUMENT_SNAPSHOT_SECONDS);
}
qm::Timer retention_advance_timestamp_timer() {
  return qm::Timer(*RETENTION_ADVANCE_TIMER_SECONDS);
}
void log_retention_ts_advanced(bool is_index) {
  qm::log_counter_with_labels(*RETENTION_TS_ADVANCED_TOTAL, 1,
                              {{"type", is_index ? "index" : "document"}});
}
qm::Timer index_retention_delete_timer() { return qm::Timer(*INDEX_RETENTION_DELETE_SECONDS); }
void log_retention_index_entries_deleted(uint64_t n, bool live) {
  qm::log_counter_with_labels(*RETENTION_INDEX_ENTRIES_DELETED_TOTAL, n,
                              {{"source", live ? "live" : "backfill"}});
}
void log_index_retention_cursor_age(double s) {
  qm::log_distribution(*INDEX_RETENTION_CURSOR_AGE_SECONDS, s);
}
void log_index_retention_cursor_lag(double s) {
  qm::log_distribution(*INDEX_RETENTION_CURSOR_LAG_SECONDS, s);
}
void log_index_retention_no_cursor() { qm::log_counter(*INDEX_RETENTION_MISSING_CURSOR_INFO, 1); }
void log_document_retention_cursor_age(double s) {
  qm::log_distribution(*DOCUMENT_RETENTION_CURSOR_AGE_SECONDS, s);
}
void log_document_retention_cursor_lag(double s) {
  qm::log_distribution(*DOCUMENT_RETENTION_CURSOR_LAG_SECONDS, s);
}
void log_document_retention_no_cursor() {
  qm::log_counter(*DOCUMENT_RETENTION_MISSING_CURSOR_INFO, 1);
}
qm::Timer retention_delete_documents_timer() {
  return qm::Timer(*RETENTION_DELETE_DOCUMENTS_SECONDS);
}
qm::Timer retention_delete_document_chunk_timer() {
  return qm::Timer(*RETENTION_DELETE_DOCUMENT_CHUNK_SECONDS);
}
void log_document_retention_scanned_document(bool tombstone, bool has_prev_rev) {
  qm::log_counter_with_labels(
      *DOCUMENT_RETENTION_SCANNED_DOCUMENT_TOTAL, 1,
      {{"tombstone", tombstone ? "is_tombstone" : "is_document"},
       {"prev_rev", has_prev_rev ? "has_prev_rev" : "no_prev_rev"}});
}
void log_retention_documents_deleted(uint64_t n) {
  qm::log_counter(*RETENTION_DOCUMENTS_DELETED_TOTAL, n);
}
void log_deleted_tablet_documents_deleted(uint64_t n) {
  qm::log_counter(*RETENTION_DOCUMENTS_DELETED_FROM_DELETED_TABLETS_TOTAL, n);
}

}  // namespace quorva::database::retention::metrics
