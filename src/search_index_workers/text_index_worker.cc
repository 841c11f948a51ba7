#include "search_index_workers/text_index_worker.h"

#include <functional>
#include <memory>
#include <utility>

#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/task_names.h"
#include "search_index_workers/types.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace ii = search::incremental_index;
using common::search_index::FragmentedTextSegment;

runtime::Future<ii::PreviousTextSegments> download_previous_text_segments(
    storage::StoragePtr storage, std::vector<FragmentedTextSegment> segments) {
  std::vector<std::function<runtime::Future<ii::UpdatableTextSegment>()>> ops;
  for (FragmentedTextSegment& s : segments) {
    ops.push_back(
        [storage, s = std::move(s)] { return ii::UpdatableTextSegment::download(s, storage); });
  }
  std::vector<ii::UpdatableTextSegment> downloaded = co_await runtime::try_join_buffer_unordered(
      runtime::task_names::kDownloadTextMeta, std::move(ops), kMaxConcurrentSegmentTransfers);
  ii::PreviousTextSegments out;
  for (ii::UpdatableTextSegment& u : downloaded) {
    common::types::ObjectKey key = u.segment.segment_key;
    out.segments.emplace(std::move(key), std::move(u));
  }
  co_return out;
}

runtime::Future<std::vector<FragmentedTextSegment>> upload_previous_text_segments(
    storage::StoragePtr storage, ii::PreviousTextSegments previous) {
  std::vector<std::function<runtime::Future<FragmentedTextSegment>()>> ops;
  for (auto& [key, segment] : previous.segments) {
    // Each operation runs once: the segment moves into its upload.
    auto held = std::make_shared<ii::UpdatableTextSegment>(std::move(segment));
    ops.push_back([storage, held] {
      return ii::UpdatableTextSegment::upload_metadata(std::move(*held), storage);
    });
  }
  co_return co_await runtime::try_join_buffer_unordered(
      runtime::task_names::kUploadTextMetadata, std::move(ops), kMaxConcurrentSegmentTransfers);
}

}  // namespace quorva::search_index_workers
