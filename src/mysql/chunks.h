#pragma once
// Cutting a batch of rows into multi-row statements by row count and approximate bytes, and the
// row counts for which multi-row statement texts are prebuilt.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorva::mysql {

struct ChunkKnobs {
  size_t chunk_size;         // MYSQL_CHUNK_SIZE
  uint64_t max_chunk_bytes;  // MYSQL_MAX_CHUNK_BYTES
  size_t max_dynamic_size;   // MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE
  static ChunkKnobs from_knobs();
};

// The length of the next chunk of `sizes`: the leading rows that fit MYSQL_CHUNK_SIZE rows and
// MYSQL_MAX_CHUNK_BYTES bytes (the first row always fits) are counted; a count up to
// MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE is used as it is, a larger one becomes MYSQL_CHUNK_SIZE when
// it reaches it and else the largest power of two not above it.
size_t next_chunk_len(std::span<const uint64_t> sizes, const ChunkKnobs& knobs);

// Iterates over the consecutive chunks of a slice of rows.
template <typename T>
class SmartChunkIter {
 public:
  SmartChunkIter(std::span<const T> rows, std::function<uint64_t(const T&)> size,
                 ChunkKnobs knobs = ChunkKnobs::from_knobs())
      : rows_(rows), knobs_(knobs) {
    sizes_.reserve(rows.size());
    for (const T& r : rows) sizes_.push_back(size(r));
  }
  std::optional<std::span<const T>> next() {
    if (at_ >= rows_.size()) return std::nullopt;
    size_t n = next_chunk_len(std::span<const uint64_t>(sizes_).subspan(at_), knobs_);
    auto out = rows_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const T> rows_;
  std::vector<uint64_t> sizes_;
  ChunkKnobs knobs_;
  size_t at_ = 0;
};

template <typename T, typename F>
SmartChunkIter<T> smart_chunks(std::span<const T> rows, F size) {
  return SmartChunkIter<T>(rows, std::function<uint64_t(const T&)>(std::move(size)));
}

// Every chunk length the chunking can yield: 1 to MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE, the powers of
// two up to MYSQL_CHUNK_SIZE and MYSQL_CHUNK_SIZE itself (at most MYSQL_CHUNK_SIZE throughout).
std::vector<size_t> chunk_lengths(const ChunkKnobs& knobs);

// `n` copies of `group` joined by `sep`.
std::string repeat_joined(std::string_view group, size_t n, std::string_view sep);
// "(?, ?, ...)" with k marks.
std::string row_group(size_t k);

// A statement text per (row count, multitenant), built once over `chunk_lengths`. A count that
// has no text (possible only with MYSQL_CHUNK_SIZE below MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE) fails
// with "no statement for a chunk of {} rows".
class ChunkStatements {
 public:
  explicit ChunkStatements(std::function<std::string(size_t n, bool multitenant)> build);
  const std::string& get(size_t n, bool multitenant) const;

 private:
  std::vector<std::optional<std::string>> single_, multi_;
};

}  // namespace quorva::mysql
