#pragma once
// The vector kind's transfers of stored segments: a built segment's upload, and the previous
// segments of an index downloaded for delete updates and uploaded again (each segment on its own
// task, at most 20 at a time, collected as they finish), and the delete merge of a stream of
// document log entries into them.
#include <vector>

#include "common/persistence/rows.h"
#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "search/fragmented_segment/fragmented_segment.h"
#include "storage/storage.h"
#include "vector/brenix_segments.h"

namespace quorva::search_index_workers {

// At most this many previous segments move at once.
inline constexpr size_t kMaxConcurrentSegmentTransfers = 20;

// The three files concurrently, with a fresh segment id.
runtime::Future<common::search_index::FragmentedVectorSegment> upload_new_vector_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, vector::VectorDiskSegmentValues segment);

// Each segment's id tracker and deleted bitset ("upload_vector_metadata" tasks).
runtime::Future<search::fragmented_segment::PreviousVectorSegments>
download_previous_vector_segments(storage::StoragePtr storage,
                                  std::vector<common::search_index::FragmentedVectorSegment> segments);

// The changed deleted bitsets, uploaded as new objects; unchanged segments keep their records.
runtime::Future<std::vector<common::search_index::FragmentedVectorSegment>>
upload_previous_vector_segments(storage::StoragePtr storage,
                                search::fragmented_segment::PreviousVectorSegments previous);

// Every entry's document, a new revision or a deletion alike, is deleted from the previous
// segments that hold it.
void merge_vector_deletes(search::fragmented_segment::PreviousVectorSegments& previous,
                          const std::vector<common::persistence::DocumentLogEntry>& entries);

}  // namespace quorva::search_index_workers
