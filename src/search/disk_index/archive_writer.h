#pragma once
// The two archive shapes of stored search segments, written front to back into a channel writer
// that feeds an upload: the index archive (every regular file of a directory tree, one streamed
// zstd entry each, in a depth-first walk whose directories are listed in byte order of their
// names) and the single-file archive (one entry). Both use `zip::ZipStreamWriter`'s fixed layout,
// so equal names and contents give equal bytes whatever the files' times and modes.
//
// File reads and compression run on the runtime's blocking threads, a piece at a time; writing
// waits whenever the channel is full, so the archive is made at the pace of the upload. On any
// failure the writer is dropped without being shut down (its buffered bytes are discarded) and the
// error is thrown.
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/runtime/runtime.h"
#include "storage/buffered_upload.h"

namespace quorva::search::disk_index {

// What a single-file upload reads: a local file, or bytes in memory.
using SingleFileSource = std::variant<std::filesystem::path, std::shared_ptr<const std::string>>;

// The regular files below `dir` (symbolic links not followed) in archive order, each with its
// entry name (relative path joined by "/"). Blocking. Fails with "Invalid path inside directory"
// for a relative path that is not UTF-8; walk errors as they are.
std::vector<std::pair<std::filesystem::path, std::string>> index_archive_files(
    const std::filesystem::path& dir);

// Writes the index archive of `dir` into `writer`, then shuts the writer down.
runtime::Future<void> write_index_archive(std::filesystem::path dir, storage::ChannelWriter writer);

// Writes `source` into `writer` unchanged when `raw` (logging "Copied {} bytes" at trace level),
// otherwise as a single-file archive with one entry named `name`; then shuts the writer down.
runtime::Future<void> write_single_file(SingleFileSource source, storage::ChannelWriter writer,
                                        std::string name, bool raw);

}  // namespace quorva::search::disk_index
