#pragma once
// The vector kind's transfers of stored segments: a built segment's upload, and the previous
// segments of an index downloaded for delete updates and uploaded again (each segment on its own
// task, at most 20 at a time, collected as they finish).
#include <vector>

#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "search/fragmented_segment/fragmented_segment.h"
#include "search_index_workers/types.h"
#include "storage/storage.h"
#include "vector/brenix_segments.h"

namespace quorva::search_index_workers {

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

}  // namespace quorva::search_index_workers
