#include "common/persistence/index_reader.h"

#include "metrics/reporting.h"

namespace quorva::common::persistence {

constinit ::quorva::metrics::Lazy<::quorva::metrics::HistogramVec> INDEX_PAGE_SECONDS{[] {
  return ::quorva::metrics::register_histogram_vec(
      "index_page_seconds", "Time to execute IndexReader::index_page in seconds",
      {"source", "status"});
}};

constinit ::quorva::metrics::Lazy<::quorva::metrics::Counter> INDEX_PAGE_POINT_LOOKUP_TOTAL{[] {
  return ::quorva::metrics::register_counter(
      "index_page_point_lookup_total",
      "Count of index_page calls where the interval is a point lookup (single key)");
}};

}  // namespace quorva::common::persistence
