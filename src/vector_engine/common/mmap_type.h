#pragma once
// Typed views over writable memory mappings: a slice of 32-bit floats, a bit slice of flags after
// a header, and one fixed-size value. Each view shares its mapping, so a flush routine made from
// it may outlive the storage that made it. Writes are not synchronised here: the owning storage
// keeps readers and writers apart.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "vector_engine/common/bitvec.h"
#include "vector_engine/common/mmap_ops.h"

namespace quorva::brenix_common {

// A mapping whose length does not fit the type of the view.
class MmapTypeError : public std::exception {
 public:
  enum class Kind { kSizeExact, kSizeMultiple };
  static MmapTypeError size_exact(size_t required, size_t actual);
  static MmapTypeError size_multiple(size_t element, size_t actual);
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  MmapTypeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A routine that writes a mapping's dirty pages back synchronously; throws `IoError`.
using MmapFlusher = std::function<void()>;
inline MmapFlusher mmap_flusher(MmapPtr mmap) {
  return [mmap = std::move(mmap)] { mmap->flush(); };
}

// All bytes of a writable mapping as 32-bit floats.
class MmapSliceF32 {
 public:
  // SizeMultiple(4, length) unless the length is a multiple of 4.
  static MmapSliceF32 try_slice_from(MmapPtr mmap);
  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return len_; }
  MmapFlusher flusher() const { return mmap_flusher(mmap_); }
  const MmapPtr& mmap() const { return mmap_; }

 private:
  MmapPtr mmap_;
  float* data_ = nullptr;
  size_t len_ = 0;
};

// Flags after a header: flag i is bit (i mod 8) of byte header + i / 8.
class MmapBitSlice {
 public:
  // SizeMultiple(8, length) unless the length is a multiple of 8; the header must not exceed the
  // length and must be a multiple of 8 (a caller error, refused with SizeMultiple too).
  static MmapBitSlice try_from(MmapPtr mmap, size_t header_size);
  size_t size() const { return bits_; }
  bool get(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }
  // Sets flag i and returns its previous value.
  bool replace(size_t i, bool value) {
    uint64_t& w = words_[i / 64];
    const uint64_t mask = uint64_t{1} << (i % 64);
    const bool old = (w & mask) != 0;
    w = value ? (w | mask) : (w & ~mask);
    return old;
  }
  void set(size_t i, bool value) { replace(i, value); }
  size_t count_ones() const { return as_slice().count_ones(); }
  BitSlice as_slice() const { return BitSlice(words_, bits_); }
  MmapFlusher flusher() const { return mmap_flusher(mmap_); }
  const MmapPtr& mmap() const { return mmap_; }

 private:
  MmapPtr mmap_;
  uint64_t* words_ = nullptr;
  size_t bits_ = 0;
};

// A mapping of exactly sizeof(T) bytes viewed as one T (a plain fixed-layout record).
template <typename T>
class MmapValue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // SizeExact(sizeof(T), length) unless the length is exactly sizeof(T).
  static MmapValue try_from(MmapPtr mmap) {
    if (mmap->size() != sizeof(T)) throw MmapTypeError::size_exact(sizeof(T), mmap->size());
    MmapValue v;
    v.mmap_ = std::move(mmap);
    return v;
  }
  T get() const {
    T value;
    std::memcpy(&value, mmap_->data(), sizeof(T));
    return value;
  }
  void set(const T& value) { std::memcpy(mmap_->data(), &value, sizeof(T)); }
  MmapFlusher flusher() const { return mmap_flusher(mmap_); }

 private:
  MmapPtr mmap_;
};

}  // namespace quorva::brenix_common
