#pragma once
// An in-memory array of fixed-size vectors addressed by a 32-bit offset, kept in chunks of at
// most 32 MiB (at least 16 vectors) so that it grows without moving full chunks and without one
// huge allocation. Offset k lives in chunk k / capacity at element (k mod capacity) × dim.
//
// Allocation failures throw std::bad_alloc; nothing stops the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vector_engine/common/io_error.h"

namespace quorva::brenix_common {

template <typename T>
class ChunkedVectors {
 public:
  static constexpr size_t kChunkBytes = 32 * 1024 * 1024;

  // "The vector's dimension cannot be 0" (std::invalid_argument) for dim 0.
  explicit ChunkedVectors(size_t dim) : dim_(dim) {
    if (dim == 0) throw std::invalid_argument("The vector's dimension cannot be 0");
    const size_t per_chunk = kChunkBytes / (dim * sizeof(T));
    chunk_capacity_ = per_chunk < 16 ? 16 : per_chunk;
  }

  size_t dim() const { return dim_; }
  size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t chunk_capacity() const { return chunk_capacity_; }
  size_t chunk_count() const { return chunks_.size(); }
  // The elements allocated for chunk i (for tests of the growth rules).
  size_t chunk_allocated(size_t i) const { return chunks_[i].capacity(); }

  // The vector at `offset` (below len()).
  std::span<const T> get(size_t offset) const {
    const auto& chunk = chunks_[offset / chunk_capacity_];
    return std::span<const T>(chunk.data() + (offset % chunk_capacity_) * dim_, dim_);
  }
  const T* data_at(size_t offset) const {
    return chunks_[offset / chunk_capacity_].data() + (offset % chunk_capacity_) * dim_;
  }

  // Puts `vector` at `offset`, growing the store; offsets skipped over read as zero vectors. At
  // most dim elements are copied; a shorter vector leaves the rest of the slot as it was.
  void insert(size_t offset, std::span<const T> vector) {
    const size_t full = chunk_capacity_ * dim_;
    const size_t new_len = len_ > offset + 1 ? len_ : offset + 1;
    const size_t needed = (new_len + chunk_capacity_ - 1) / chunk_capacity_;
    if (chunks_.size() < needed) {
      if (!chunks_.empty()) {
        auto& last = chunks_.back();
        last.reserve(full);
        last.resize(full, T{});
      }
      while (chunks_.size() + 1 < needed) {
        std::vector<T> chunk;
        chunk.reserve(full);
        chunk.resize(full, T{});
        chunks_.push_back(std::move(chunk));
      }
      chunks_.emplace_back();
    }
    const size_t c = offset / chunk_capacity_;
    auto& chunk = chunks_[c];
    const size_t slot_end = (offset % chunk_capacity_ + 1) * dim_;
    if (chunk.size() < slot_end) {
      if (c > 0) chunk.reserve(full);
      chunk.resize(slot_end, T{});  // the first chunk grows by doubling
    }
    const size_t n = vector.size() < dim_ ? vector.size() : dim_;
    std::copy(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(n),
              chunk.begin() + static_cast<std::ptrdiff_t>(slot_end - dim_));
    len_ = new_len;
  }

  size_t push(std::span<const T> vector) {
    const size_t offset = len_;
    insert(offset, vector);
    return offset;
  }

  // Room for exactly `n` vectors: chunks added or dropped (with their vectors), each reserving
  // exactly its full size, the partial last one exactly what `n` needs.
  void try_set_capacity_exact(size_t n) {
    const size_t needed = (n + chunk_capacity_ - 1) / chunk_capacity_;
    chunks_.reserve(needed);
    if (chunks_.size() > needed) {
      chunks_.resize(needed);
      if (len_ > needed * chunk_capacity_) len_ = needed * chunk_capacity_;
    }
    while (chunks_.size() < needed) chunks_.emplace_back();
    for (size_t i = 0; i < chunks_.size(); ++i) {
      const size_t want =
          i == n / chunk_capacity_ ? (n % chunk_capacity_) * dim_ : chunk_capacity_ * dim_;
      chunks_[i].reserve(want);
    }
  }

  // Byte codes: the vectors of offsets 0 to len - 1, dim bytes each, no header.
  void save_to_file(const std::filesystem::path& path) const requires(sizeof(T) == 1) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw IoError::last_os_error();
    for (size_t i = 0; i < len_; ++i) {
      if (std::fwrite(data_at(i), 1, dim_, f) != dim_) {
        const auto e = IoError::last_os_error();
        std::fclose(f);
        throw e;
      }
    }
    if (std::fclose(f) != 0) throw IoError::last_os_error();
  }

  static ChunkedVectors from_file(const std::filesystem::path& path, size_t code_size,
                                  size_t count) requires(sizeof(T) == 1) {
    ChunkedVectors store(code_size);
    try {
      store.try_set_capacity_exact(count);
    } catch (const std::bad_alloc& e) {
      throw IoError(IoErrorKind::kOutOfMemory,
                    std::string("Failed to load quantized vectors from file: ") + e.what());
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw IoError::last_os_error();
    std::vector<T> record(code_size);
    try {
      while (std::fread(record.data(), 1, code_size, f) == code_size) store.push(record);
    } catch (const std::bad_alloc& e) {
      std::fclose(f);
      throw IoError(IoErrorKind::kOutOfMemory,
                    std::string("Failed to load quantized vectors from file: ") + e.what());
    }
    std::fclose(f);
    if (store.len() != count) {
      throw IoError(IoErrorKind::kOther, "Loaded vectors count " + std::to_string(store.len()) +
                                             " is not equal to expected count " +
                                             std::to_string(count));
    }
    return store;
  }

 private:
  size_t dim_;
  size_t chunk_capacity_;
  size_t len_ = 0;
  std::vector<std::vector<T>> chunks_;
};

}  // namespace quorva::brenix_common
