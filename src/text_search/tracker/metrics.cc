#include "text_search/tracker/metrics.h"

#include "metrics/reporting.h"

namespace quorva::text_search::tracker {

namespace m = ::quorva::metrics;

constinit const m::Lazy<m::Histogram> ALIVE_BITSET_SIZE_BYTES{[] {
  return m::register_histogram("alive_bitset_size_bytes", "Size of AliveBitSet in bytes");
}};
constinit const m::Lazy<m::Histogram> LOAD_ALIVE_BITSET_SECONDS{[] {
  return m::register_histogram("load_alive_bitset_seconds", "Time to load AliveBitSet in seconds");
}};
constinit const m::Lazy<m::Histogram> DELETED_TERMS_TABLE_SIZE_BYTES{[] {
  return m::register_histogram("deleted_terms_table_size_bytes",
                               "Size of deleted terms table in bytes");
}};
constinit const m::Lazy<m::Histogram> LOAD_DELETED_TERMS_TABLE_SECONDS{[] {
  return m::register_histogram("load_deleted_terms_table_seconds",
                               "Time to load deleted terms table in seconds");
}};

}  // namespace quorva::text_search::tracker
