#pragma once
// The load metrics of the text segment trackers.
#include "metrics/lazy.h"
#include "metrics/registry.h"

namespace quorva::text_search::tracker {

extern const metrics::Lazy<metrics::Histogram> ALIVE_BITSET_SIZE_BYTES;
extern const metrics::Lazy<metrics::Histogram> LOAD_ALIVE_BITSET_SECONDS;
extern const metrics::Lazy<metrics::Histogram> DELETED_TERMS_TABLE_SIZE_BYTES;
extern const metrics::Lazy<metrics::Histogram> LOAD_DELETED_TERMS_TABLE_SECONDS;

}  // namespace quorva::text_search::tracker
