#pragma once
// The metrics of user file storage: the time to persist an upload, by status, and the size of
// each chunk served by a download, by kind ("all" for whole files, "range" for byte ranges).
#include <cstdint>
#include <memory>

#include "metrics/lazy.h"
#include "metrics/timer.h"

namespace quorva::file_storage::metrics {

std::shared_ptr<quorva::metrics::HistogramVec> make_store_file_total_seconds();
std::shared_ptr<quorva::metrics::HistogramVec> make_get_file_chunk_size_bytes();

inline constinit quorva::metrics::Lazy<quorva::metrics::HistogramVec> STORE_FILE_TOTAL_SECONDS{
    &make_store_file_total_seconds};
inline constinit quorva::metrics::Lazy<quorva::metrics::HistogramVec> GET_FILE_CHUNK_SIZE_BYTES{
    &make_get_file_chunk_size_bytes};

// The timer of one upload, "error" unless finished.
quorva::metrics::StatusTimer store_file_timer();
void log_get_file_chunk_size(uint64_t bytes, bool is_range);

}  // namespace quorva::file_storage::metrics
