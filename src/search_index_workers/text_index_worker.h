#pragma once
// The text kind's transfers of previous segments: the delete files of an index's segments
// downloaded for delete updates and uploaded again, each segment on its own task, at most 20 at a
// time, collected as they finish.
#include <vector>

#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "search/incremental_index/incremental_index.h"
#include "storage/storage.h"

namespace quorva::search_index_workers {

// Each segment's id tracker, alive bitset and deleted-terms table ("download_text_meta" tasks),
// keyed by the segment's object key.
runtime::Future<search::incremental_index::PreviousTextSegments> download_previous_text_segments(
    storage::StoragePtr storage, std::vector<common::search_index::FragmentedTextSegment> segments);

// The alive bitsets and deleted-terms tables of the segments with new deletes, uploaded as new
// objects ("upload_text_metadata" tasks, started in key order); unchanged segments keep their
// records. The records come in the order the tasks finished.
runtime::Future<std::vector<common::search_index::FragmentedTextSegment>>
upload_previous_text_segments(storage::StoragePtr storage,
                              search::incremental_index::PreviousTextSegments previous);

}  // namespace quorva::search_index_workers
