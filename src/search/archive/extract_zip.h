#pragma once
// Unpacking a stored ZIP archive into a directory as its bytes arrive, in one pass from the first
// byte to the central directory (zip::ZipSinglePassReader). Entry names come from storage and are
// outside input: a name that is empty, absolute, or has a "." or ".." component (or a NUL byte)
// is refused with a ZIP error naming it before anything is written for it, so no entry lands
// outside the target directory. A name ending in "/" is a directory. Files are created with mode
// 0666 before the umask, never through a symbolic link. Blocking.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/runtime/runtime.h"
#include "storage/storage.h"

namespace quorva::search::archive {

// The relative path an entry name stands for, or the refusal ("ZIP error: refused entry name
// {quoted}").
std::filesystem::path checked_entry_path(std::string_view name);

// Writes the archive's entries below `dir` (which must exist) and gives the total bytes of the
// files written. The caller runs this where blocking is allowed (a pool thread).
runtime::Future<uint64_t> extract_zip(std::filesystem::path dir, storage::ByteStream& stream);

}  // namespace quorva::search::archive
