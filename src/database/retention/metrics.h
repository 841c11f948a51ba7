#pragma once
// Metrics of retention: snapshot checks, bound advances and the three deletion workers.
#include <cstdint>
#include <optional>

#include "metrics/timer.h"
#include "sync_types/timestamp.h"

namespace quorva::database::retention::metrics {

// "outside_retention_total" (+1 when `ts` < `bound`), "snapshot_age_seconds" (wall clock minus
// `ts`; skipped when the clock is not a timestamp) and "snapshot_buffer_vs_min_snapshot_seconds"
// (`ts` minus `bound`), labelled optimistic and leader.
void log_snapshot_verification_age(std::optional<sync_types::Timestamp> now,
                                   sync_types::Timestamp ts, sync_types::Timestamp bound,
                                   bool optimistic, bool leader);

quorva::metrics::Timer latest_min_snapshot_timer();
quorva::metrics::Timer latest_min_document_snapshot_timer();
quorva::metrics::Timer retention_advance_timestamp_timer();
// "retention_ts_advanced_total", label type "index" / "document".
void log_retention_ts_advanced(bool is_index);

quorva::metrics::Timer index_retention_delete_timer();
// "retention_index_entries_deleted_total", label source "live" / "backfill".
void log_retention_index_entries_deleted(uint64_t n, bool live);
void log_index_retention_cursor_age(double seconds);
void log_index_retention_cursor_lag(double seconds);
void log_index_retention_no_cursor();
void log_document_retention_cursor_age(double seconds);
void log_document_retention_cursor_lag(double seconds);
void log_document_retention_no_cursor();

quorva::metrics::Timer retention_delete_documents_timer();
quorva::metrics::Timer retention_delete_document_chunk_timer();
void log_document_retention_scanned_document(bool tombstone, bool has_prev_rev);
void log_retention_documents_deleted(uint64_t n);
void log_deleted_tablet_documents_deleted(uint64_t n);

// Signed seconds from `earlier` to `later`.
double signed_seconds_between(sync_types::Timestamp earlier, sync_types::Timestamp later);

}  // namespace quorva::database::retention::metrics
