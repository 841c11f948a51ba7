#pragma once
// The searcher's operation timers.
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::search::searcher {

// "orvendale_vector_query_seconds" with vector_index_type "multi_segment".
metrics::CancelableTimer vector_query_timer();
metrics::StatusTimer vector_schema_query_timer();
metrics::StatusTimer text_compaction_searcher_latency_seconds();
metrics::StatusTimer text_query_bm25_searcher_latency_seconds();
metrics::StatusTimer text_query_tokens_searcher_latency_seconds();
metrics::StatusTimer vector_compaction_prefetch_timer();
metrics::StatusTimer text_query_posting_lists_searcher_latency_seconds();
metrics::StatusTimer text_query_term_ordinals_searcher_timer();

}  // namespace quorva::search::searcher
