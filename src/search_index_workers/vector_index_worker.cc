#include "search_index_workers/vector_index_worker.h"

#include <functional>
#include <utility>

#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/task_names.h"
#include "search/disk_index/upload.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace fs = search::fragmented_segment;
using common::search_index::FragmentedVectorSegment;

namespace {
// The segment lives in this frame while its upload runs (the upload is a member of it).
runtime::Future<FragmentedVectorSegment> upload_one(storage::StoragePtr storage,
                                                    fs::MutableFragmentedSegmentMetadata m) {
  co_return co_await std::move(m).upload_deleted_bitset(std::move(storage));
}
}  // namespace

runtime::Future<FragmentedVectorSegment> upload_new_vector_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, vector::VectorDiskSegmentValues segment) {
  co_return co_await search::disk_index::upload_vector_segment(std::move(rt), std::move(storage),
                                                               std::move(segment));
}

runtime::Future<fs::PreviousVectorSegments> download_previous_vector_segments(
    storage::StoragePtr storage, std::vector<FragmentedVectorSegment> segments) {
  std::vector<std::function<runtime::Future<fs::MutableFragmentedSegmentMetadata>()>> ops;
  for (FragmentedVectorSegment& s : segments) {
    ops.push_back([storage, s = std::move(s)] {
      return fs::MutableFragmentedSegmentMetadata::download(storage, s);
    });
  }
  std::vector<fs::MutableFragmentedSegmentMetadata> downloaded =
      co_await runtime::try_join_buffer_unordered(runtime::task_names::kUploadVectorMetadata,
                                                  std::move(ops), kMaxConcurrentSegmentTransfers);
  co_return fs::PreviousVectorSegments(std::move(downloaded));
}

runtime::Future<std::vector<FragmentedVectorSegment>> upload_previous_vector_segments(
    storage::StoragePtr storage, fs::PreviousVectorSegments previous) {
  std::vector<std::function<runtime::Future<FragmentedVectorSegment>()>> ops;
  for (fs::MutableFragmentedSegmentMetadata& m : previous.segments()) {
    ops.push_back([storage, m] { return upload_one(storage, m); });
  }
  co_return co_await runtime::try_join_buffer_unordered(
      runtime::task_names::kUploadVectorMetadata, std::move(ops), kMaxConcurrentSegmentTransfers);
}

}  // namespace quorva::search_index_workers
