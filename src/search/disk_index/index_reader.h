#pragma once
// Opening an unpacked text index directory for reading: the index is opened on the runtime's
// blocking threads, the system's English analyser is registered under "quorva_en" (an index opened
// from disk knows only the engine's own analysers), and a reader with the engine's default
// settings is made. Timed by "search_index_reader_for_directory_seconds".
#include <filesystem>

#include "common/runtime/runtime.h"
#include "lumivar/reader/index_reader.h"

namespace quorva::search::disk_index {

runtime::Future<lumivar::IndexReader> index_reader_for_directory(std::filesystem::path dir);

// The same, blocking (for callers already on a pool thread).
lumivar::IndexReader index_reader_for_directory_blocking(const std::filesystem::path& dir);

}  // namespace quorva::search::disk_index
