#pragma once
// Metrics of schema validation.
#include <cstdint>

#include "metrics/timer.h"

namespace quorva::application::schema_worker::metrics {

// +1 to schema_validation_documents_validated_total.
void log_document_validated();
// + bytes to schema_validation_document_bytes.
void log_document_bytes(uint64_t bytes);
// A status timer on schema_validation_timer_seconds.
quorva::metrics::StatusTimer schema_validation_timer();

}  // namespace quorva::application::schema_worker::metrics
