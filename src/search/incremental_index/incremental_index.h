#pragma once
// Changing stored text segments: bringing later deletes into them through their side files only
// (updatable segments), and merging several into one new stored segment of their alive documents
// (compaction). Stored objects are never rewritten or deleted here; new ones are uploaded.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/id_tracker/static_id_tracker.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "common/types/object_key.h"
#include "common/types/search_index_metric_labels.h"
#include "lumivar/core/index.h"
#include "search/archive/cache.h"
#include "search/schema.h"
#include "search/searcher.h"
#include "storage/storage.h"
#include "text_search/tracker/deletion_tracker.h"

namespace quorva::search::incremental_index {

using common::search_index::FragmentedTextSegment;
using common::types::ObjectKey;
using common::types::SearchIndexMetricLabels;

struct FieldDeletions {
  std::map<std::vector<uint8_t>, uint32_t> term_documents_deleted;  // value bytes -> documents
  uint64_t num_terms_deleted = 0;
  friend bool operator==(const FieldDeletions&, const FieldDeletions&) = default;
};

struct TermDeletionsByField {
  std::map<lumivar::Field, FieldDeletions> fields;
  void increment_num_docs_deleted_for_term(lumivar::Field field, std::vector<uint8_t> value);
};

// One stored segment opened for delete updates.
struct UpdatableTextSegment {
  std::shared_ptr<const common::id_tracker::StaticIdTracker> id_tracker;
  FragmentedTextSegment segment;
  text_search::tracker::MemoryDeletionTracker deletion_tracker;
  uint64_t num_new_deletes = 0;

  // Downloads the id tracker, alive bitset and deleted-terms table (not the index archive).
  static runtime::Future<UpdatableTextSegment> download(FragmentedTextSegment segment,
                                                        storage::StoragePtr storage);
  // The record unchanged without new deletes; else two new objects and the new record.
  static runtime::Future<FragmentedTextSegment> upload_metadata(UpdatableTextSegment self,
                                                                storage::StoragePtr storage);
};

class PreviousTextSegments {
 public:
  std::map<ObjectKey, UpdatableTextSegment> segments;

  // Marks the document deleted in the first segment (by key) holding it alive; that segment's key.
  // An offset the segment's alive bitset does not cover means its files disagree: that fails,
  // naming the segment, and nothing changes.
  std::optional<ObjectKey> delete_document(const value::InternalId& id);
  void update_term_deletion_metadata(
      std::vector<std::pair<ObjectKey, text_search::tracker::SegmentTermMetadata>> updates);
};

struct SegmentStatisticsUpdates {
  std::map<ObjectKey, TermDeletionsByField> by_segment;
  void on_document_deleted(const FragmentedTextSegment& segment,
                           const std::vector<DocumentTerm>& terms);
};

runtime::Future<std::pair<ObjectKey, text_search::tracker::SegmentTermMetadata>>
fetch_segment_term_ordinal_and_remap_deletes(std::shared_ptr<SegmentTermMetadataFetcher> fetcher,
                                             storage::StoragePtr storage, ObjectKey segment_key,
                                             TermDeletionsByField deletions,
                                             SearchIndexMetricLabels labels);

// Per segment, 20 tasks ("text_term_metadata") at most, results in finishing order.
runtime::Future<std::vector<std::pair<ObjectKey, text_search::tracker::SegmentTermMetadata>>>
fetch_term_ordinals_and_remap_deletes(std::shared_ptr<SegmentTermMetadataFetcher> fetcher,
                                      storage::StoragePtr storage, SearchIndexMetricLabels labels,
                                      SegmentStatisticsUpdates updates);

// Total bytes of the regular files at `path` (symbolic links followed), at any depth.
runtime::Future<uint64_t> get_size(std::filesystem::path path);
uint64_t get_size_blocking(const std::filesystem::path& path);

// A fetched and opened compaction input.
struct SearchSegmentForMerge {
  lumivar::Index index;
  common::id_tracker::StaticIdTracker id_tracker;
  lumivar::AliveBitSet alive_bitset;
};

SearchSegmentForMerge open_text_segment_for_merge(const std::filesystem::path& index_dir,
                                                  const std::filesystem::path& id_tracker,
                                                  const std::filesystem::path& alive_bitset);

struct MergedSegment {
  std::filesystem::path index_dir;
  std::filesystem::path id_tracker;
  std::filesystem::path alive_bitset;
  std::filesystem::path deleted_terms;
  uint64_t num_documents = 0;
};

// Merges the alive documents of the inputs, in list order, into `work_dir` ("index_dir",
// "id_tracker", "lumivar_alive_bitset", "deleted_terms"). Blocking.
MergedSegment merge_segments(const std::vector<std::shared_ptr<SearchSegmentForMerge>>& inputs,
                             const std::filesystem::path& work_dir);

// Fetches and opens the inputs (20 at once; merge order = the order they finished), merges them
// on `pool`, uploads the result and gives its record. The working directory is removed on every
// outcome.
runtime::Future<FragmentedTextSegment> fetch_compact_and_upload_text_segment(
    runtime::RuntimePtr rt, archive::ArchiveCacheManager cache, runtime::BoundedThreadPool pool,
    storage::StoragePtr storage, std::vector<FragmentedTextStorageKeys> segments,
    SearchIndexMetricLabels labels);

}  // namespace quorva::search::incremental_index
