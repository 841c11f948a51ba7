#pragma once
// Moving search segments between local disk and the search storage. Every object gets the key the
// storage assigns to its upload; each upload streams through a channel of one 5 MiB chunk into a
// buffered upload, timed by "search_upload_archive_seconds" under its file type. A single-file
// upload stores its bytes unchanged for `FragmentedVectorSegment` and as a one-entry archive for
// every other kind. Uploads are never retried; a failed one leaves its storage upload neither
// completed nor aborted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/search_index/segments.h"
#include "common/types/object_key.h"
#include "search/disk_index/archive_writer.h"
#include "search/disk_index/temp_dir.h"
#include "search/metrics.h"
#include "storage/storage.h"
#include "vector/brenix_segments.h"

namespace quorva::search::disk_index {

inline constexpr size_t kUploadChunkSize = 5 * 1024 * 1024;

// A text segment built on local disk.
struct TextSegmentFiles {
  std::filesystem::path index_dir;
  std::filesystem::path id_tracker;
  std::filesystem::path alive_bitset;
  std::filesystem::path deleted_terms;
};

// The four objects (index archive and three single-file archives) uploaded concurrently; the
// record's id is a fresh UUID v4 drawn after all four succeeded; `num_deleted_documents` is 0.
runtime::Future<common::search_index::FragmentedTextSegment> upload_text_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, TextSegmentFiles files,
    uint64_t num_indexed_documents, uint64_t size_bytes_total);

// The snapshot archive (raw), the id tracker and the deleted bitset, concurrently.
runtime::Future<common::search_index::FragmentedVectorSegment> upload_vector_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, vector::VectorDiskSegmentValues values);

runtime::Future<common::types::ObjectKey> upload_index_archive_from_path(
    std::filesystem::path dir, storage::StoragePtr storage, SearchFileType file_type);

// The entry is named after the path's final component: "invalid path: {}" (the path quoted) when
// it has none (a root, a path ending in "..") or it is not UTF-8, before anything is uploaded.
runtime::Future<common::types::ObjectKey> upload_single_file_from_path(std::filesystem::path path,
                                                                       storage::StoragePtr storage,
                                                                       SearchFileType file_type);

runtime::Future<common::types::ObjectKey> upload_single_file(SingleFileSource source,
                                                             storage::StoragePtr storage,
                                                             std::string name,
                                                             SearchFileType file_type);

// Writes the one file of a stored single-file archive to `destination` (created or truncated),
// reading the archive once from the front. A missing object fails with "Failed to find stored
// file! {}" before the file is created; a second file entry with "ZIP contained multiple files!
// latest: \"{}\""; directory entries are skipped; an archive without a file entry leaves an empty
// file. A failure after the file was created leaves it, possibly partial.
runtime::Future<void> download_single_file_zip(storage::StoragePtr storage,
                                               common::types::ObjectKey key,
                                               std::filesystem::path destination);

// One stored single-file archive and the name its file gets on local disk.
struct StoredFile {
  common::types::ObjectKey key;
  std::string name;
};

// The files of `files`, one after the other, each written (`download_single_file_zip`) under its
// name into one fresh temporary directory; the first failure ends the download and removes the
// directory. The directory lives as long as the returned handle.
runtime::Future<std::shared_ptr<const TempDir>> download_single_files(
    storage::StoragePtr storage, std::vector<StoredFile> files);

}  // namespace quorva::search::disk_index
