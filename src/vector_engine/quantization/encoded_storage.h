#pragma once
// The stores of fixed-size codes and their write side.
//
// Codes file: `count` codes of code size bytes back to back in index order, nothing else; code i
// starts at byte i × code size. Two forms hold it:
// - `ChunkedCodes`, codes in memory in chunks of about 32 MiB (at least 16 codes), filled by
//   `append_code` and written out whole by `save_to_file`;
// - `QuantizedMmapStorage`, a read-only mapping of the file, written before through a
//   `QuantizedMmapStorageBuilder` (a writable mapping of the file at its final size).
// An encoder is given a sink (a `ChunkedCodes` reserved by its owner, or a builder) and turns it
// into its storage with `finish`. A failing append or finish is an `EncodingError`, so that a
// creation never returns a store that claims codes it does not hold.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "vector_engine/common/chunked_vectors.h"
#include "vector_engine/common/mmap_ops.h"

namespace quorva::quantization {

using ChunkedCodes = brenix_common::ChunkedVectors<uint8_t>;

class QuantizedMmapStorage {
 public:
  // Maps the codes file read-only; "Loaded storage size {} is not equal to expected size {}"
  // (IoError) when its length is not code size × count.
  static QuantizedMmapStorage from_file(const std::filesystem::path& path, size_t code_size,
                                        size_t count);
  const uint8_t* read_code(uint32_t i, size_t code_size) const {
    return mmap_->data() + size_t{i} * code_size;
  }
  // The codes are the file already.
  void save_to_file(const std::filesystem::path&) const {}
  size_t size_bytes() const { return mmap_->size(); }

 private:
  friend class QuantizedMmapStorageBuilder;
  explicit QuantizedMmapStorage(brenix_common::MmapPtr mmap) : mmap_(std::move(mmap)) {}
  brenix_common::MmapPtr mmap_;
};

class QuantizedMmapStorageBuilder {
 public:
  using Storage = QuantizedMmapStorage;
  // Creates (never truncating on open) the file at exactly count × code size bytes and maps it
  // writable. IoError on failure; a code size of 0 is refused ("The vector's dimension cannot be
  // 0", invalid input).
  QuantizedMmapStorageBuilder(const std::filesystem::path& path, size_t count, size_t code_size);

  // EncodingError when the code does not fit the mapping.
  void append_code(std::span<const uint8_t> code);
  // Flushes the codes and maps the file read-only in place of the writable mapping;
  // EncodingError on failure, or when fewer codes than the file holds were appended.
  QuantizedMmapStorage finish() &&;

 private:
  std::filesystem::path path_;
  brenix_common::MmapPtr mmap_;
  size_t cursor_ = 0;
};

// The in-memory form as its own sink.
void append_code(ChunkedCodes& codes, std::span<const uint8_t> code);
inline void append_code(QuantizedMmapStorageBuilder& builder, std::span<const uint8_t> code) {
  builder.append_code(code);
}
inline ChunkedCodes finish(ChunkedCodes&& codes) { return std::move(codes); }
inline QuantizedMmapStorage finish(QuantizedMmapStorageBuilder&& builder) {
  return std::move(builder).finish();
}

// The storage a sink turns into.
template <typename Sink>
struct StorageOfSink;
template <>
struct StorageOfSink<ChunkedCodes> {
  using type = ChunkedCodes;
};
template <>
struct StorageOfSink<QuantizedMmapStorageBuilder> {
  using type = QuantizedMmapStorage;
};
template <typename Sink>
using storage_of_sink_t = typename StorageOfSink<Sink>::type;

inline const uint8_t* read_code(const ChunkedCodes& codes, uint32_t i, size_t) {
  return codes.data_at(i);
}
inline const uint8_t* read_code(const QuantizedMmapStorage& codes, uint32_t i, size_t code_size) {
  return codes.read_code(i, code_size);
}
inline void save_to_file(const ChunkedCodes& codes, const std::filesystem::path& path) {
  codes.save_to_file(path);
}
inline void save_to_file(const QuantizedMmapStorage& codes, const std::filesystem::path& path) {
  codes.save_to_file(path);
}

// Opens an existing codes file in the wanted form (IoError on failure or a wrong length).
template <typename Storage>
Storage storage_from_file(const std::filesystem::path& path, size_t code_size, size_t count) {
  if (code_size == 0) {
    throw brenix_common::IoError(brenix_common::IoErrorKind::kInvalidInput,
                                 "The vector's dimension cannot be 0");
  }
  return Storage::from_file(path, code_size, count);
}

// An empty in-memory sink with room for `count` codes; a code size of 0 or an allocation that
// fails is an EncodingError.
ChunkedCodes chunked_codes_with_capacity(size_t code_size, size_t count);

}  // namespace quorva::quantization
