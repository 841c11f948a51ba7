#pragma once
// The timers and document counts of the search index workers. Every metric is shared by the text
// and vector workers; its `search_type` label ("text" or "vector") tells them apart.
#include <cstdint>

#include "metrics/timer.h"
#include "search_index_workers/types.h"

namespace quorva::search_index_workers {

enum class SearchType : uint8_t { Text, Vector };
// "text" or "vector".
std::string_view search_type_label(SearchType t);

// Which worker waits for a metadata writer's lock.
enum class WriterLockWaiter : uint8_t { Flusher, Compactor };

// compaction_build_one_seconds.
metrics::StatusTimer compaction_build_one_timer(SearchType t, CompactionReason reason);
// database_search_index_build_one_seconds.
metrics::StatusTimer build_one_search_index_timer(SearchType t);
// search_flush_merge_commit_seconds, merge_required "unknown" until finished.
metrics::StatusTimer search_flush_merge_commit_timer(SearchType t);
// search_compaction_merge_commit_seconds, merge_required "unknown" until finished.
metrics::StatusTimer search_compaction_merge_commit_timer(SearchType t);
// Sets merge_required to "required" or "not_required" and finishes the timer as a success.
void finish_search_index_merge_timer(metrics::StatusTimer timer, bool merge_required);
// search_writer_lock_wait_seconds (no status label).
metrics::Timer search_writer_lock_wait_timer(SearchType t, WriterLockWaiter waiter);

void log_documents_per_search_index(SearchType t, uint64_t count);
void log_non_deleted_documents_per_search_index(SearchType t, uint64_t count);
void log_documents_per_search_segment(SearchType t, uint64_t count);
void log_non_deleted_documents_per_search_segment(SearchType t, uint64_t count);
void log_documents_per_new_search_segment(SearchType t, uint64_t count);
void log_compaction_total_segments(SearchType t, uint64_t count);
void log_compaction_compacted_segment_num_documents_total(SearchType t, uint64_t count);

}  // namespace quorva::search_index_workers
