#pragma once
// The sparse inverted index: one posting list per dimension id, held in memory or memory-mapped
// from two files in the index directory, "inverted_index.data" (posting headers, then the element
// arrays) and "inverted_index_config.json" (the counts).
//
// Data file layout, little-endian: 16 bytes per list (absolute start and end byte offsets of its
// elements), then the 12-byte elements of every list, list after list. Loading checks every header
// against the file, so a damaged file is refused rather than read outside its mapping.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vector_engine/common/mmap_ops.h"
#include "vector_engine/sparse/posting_list.h"
#include "vector_engine/sparse/sparse_vector.h"

namespace quorva::sparse {

inline constexpr const char* kInvertedIndexDataFile = "inverted_index.data";
inline constexpr const char* kInvertedIndexConfigFile = "inverted_index_config.json";

struct InvertedIndexFileHeader {
  uint64_t posting_count = 0;
  uint64_t vector_count = 0;

  std::string to_json() const;
  friend bool operator==(const InvertedIndexFileHeader&, const InvertedIndexFileHeader&) = default;
};

class InvertedIndexRam {
 public:
  std::vector<PostingList> postings;
  uint64_t vector_count = 0;

  // Loads the mapped files and copies every list into memory. Throws IoError or
  // FileOperationsError.
  static InvertedIndexRam open(const std::filesystem::path& directory);
  static InvertedIndexRam from_ram_index(InvertedIndexRam ram, const std::filesystem::path&) {
    return ram;
  }
  // Writes both files (as the memory-mapped index writes them).
  void save(const std::filesystem::path& directory) const;
  std::optional<PostingListIterator> get(DimId dimension) const;
  size_t posting_count() const { return postings.size(); }
  // Those of the two files that exist, data file first.
  std::vector<std::filesystem::path> files(const std::filesystem::path& directory) const;
  // The vector in internal dimension ids; dimensions the point had before and the vector lacks
  // keep their elements.
  void upsert(PointOffset point, const SparseVector& vector);
};

class InvertedIndexBuilder {
 public:
  void add(PointOffset point, const SparseVector& vector);
  InvertedIndexRam build() &&;

 private:
  std::vector<std::vector<PostingElement>> postings_;
  uint64_t vector_count_ = 0;
};

class InvertedIndexMmap {
 public:
  static std::filesystem::path index_file_path(const std::filesystem::path& directory);
  static std::filesystem::path index_config_file_path(const std::filesystem::path& directory);

  // Reads the header and maps the data file read-only; refuses (IoError, invalid data) a data file
  // whose posting headers do not fit it: shorter than its headers, a list outside the element
  // area, start after end, or a length not a multiple of 12.
  static InvertedIndexMmap load(const std::filesystem::path& directory);
  static InvertedIndexMmap open(const std::filesystem::path& directory) { return load(directory); }
  // Writes the files of `ram` into `directory` and maps the result. The data file is written
  // under a temporary name beside the old one and renamed into place before the header is saved,
  // so a live index that still maps the old file keeps reading it intact, and a failed write
  // leaves the old files as they were.
  static InvertedIndexMmap convert_and_save(const InvertedIndexRam& ram,
                                            const std::filesystem::path& directory);
  static InvertedIndexMmap from_ram_index(InvertedIndexRam ram,
                                          const std::filesystem::path& directory) {
    return convert_and_save(ram, directory);
  }

  std::optional<PostingListIterator> get(DimId dimension) const;
  size_t posting_count() const { return static_cast<size_t>(header_.posting_count); }
  const InvertedIndexFileHeader& header() const { return header_; }
  // Both files, data file first, whether they exist or not.
  std::vector<std::filesystem::path> files(const std::filesystem::path& directory) const;
  // The memory-mapped index is read-only.
  [[noreturn]] void upsert(PointOffset point, const SparseVector& vector);

 private:
  InvertedIndexMmap(std::filesystem::path directory, brenix_common::MmapPtr mapping,
                    InvertedIndexFileHeader header)
      : directory_(std::move(directory)), mapping_(std::move(mapping)), header_(header) {}

  std::filesystem::path directory_;
  brenix_common::MmapPtr mapping_;
  InvertedIndexFileHeader header_;
};

}  // namespace quorva::sparse
