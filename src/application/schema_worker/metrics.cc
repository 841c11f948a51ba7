#include "application/schema_worker/metrics.h"

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::application::schema_worker::metrics {

namespace qm = quorva::metrics;

namespace {

constinit qm::Lazy<qm::HistogramVec> SCHEMA_VALIDATION_TIMER_SECONDS{[] {
  return qm::register_histogram_vec("schema_validation_timer_seconds",
                                    "Time taken to validate a schema", {"status"});
}};
constinit qm::Lazy<qm::Counter> SCHEMA_VALIDATION_DOCUMENT_BYTES{[] {
  return qm::register_counter("schema_validation_document_bytes",
                              "Total bytes of documents validated against a schema");
}};
constinit qm::Lazy<qm::Counter> SCHEMA_VALIDATION_DOCUMENTS_VALIDATED_TOTAL{[] {
  return qm::register_counter("schema_validation_documents_validated_total",
                              "Number of documents validated against a schem");
}};

}  // namespace

void log_document_validated() { qm::log_counter(*SCHEMA_VALIDATION_DOCUMENTS_VALIDATED_TOTAL, 1); }
void log_document_bytes(uint64_t bytes) {
  qm::log_counter(*SCHEMA_VALIDATION_DOCUMENT_BYTES, bytes);
}
qm::StatusTimer schema_validation_timer() {
  return qm::StatusTimer(*SCHEMA_VALIDATION_TIMER_SECONDS);
}

}  // namespace quorva::application::schema_worker::metrics
