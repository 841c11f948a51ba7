#include "file_storage/metrics.h"

#include "metrics/reporting.h"

namespace quorva::file_storage::metrics {

using quorva::metrics::MetricLabel;

std::shared_ptr<quorva::metrics::HistogramVec> make_store_file_total_seconds() {
  return quorva::metrics::register_histogram_vec(
      "store_file_total_seconds", "Duration of persisting a file to storage", {"status"});
}

std::shared_ptr<quorva::metrics::HistogramVec> make_get_file_chunk_size_bytes() {
  return quorva::metrics::register_histogram_vec(
      "get_file_chunk_size_bytes",
      "The size of each chunk of data we return in file streams in bytes", {"type"});
}

quorva::metrics::StatusTimer store_file_timer() {
  return quorva::metrics::StatusTimer(*STORE_FILE_TOTAL_SECONDS);
}

void log_get_file_chunk_size(uint64_t bytes, bool is_range) {
  quorva::metrics::log_distribution_with_labels(*GET_FILE_CHUNK_SIZE_BYTES,
                                                static_cast<double>(bytes),
                                                {MetricLabel("type", is_range ? "range" : "all")});
}

}  // namespace quorva::file_storage::metrics
