#pragma once
// `OwnedBytes`: an immutable byte buffer that shares its storage. Copies and sub-slices share one
// reference-counted owner (a vector, a memory map, nothing for the empty buffer), which lives
// until the last `OwnedBytes` over it is gone. An `OwnedBytes` is also a byte cursor: the
// `advance` family consumes bytes from its front.
//
// Immutable: may be shared between threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::lumivar {

class OwnedBytes {
 public:
  // Zero bytes over no storage.
  OwnedBytes() = default;
  static OwnedBytes empty() { return OwnedBytes(); }
  // Takes the vector as the owner.
  explicit OwnedBytes(std::vector<uint8_t> bytes);
  static OwnedBytes from_string(std::string_view s);
  // `len` bytes at `data`, kept alive by `owner`.
  OwnedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> as_slice() const { return {data_, len_}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), len_};
  }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // Bytes [from, to) sharing the owner. Requires from <= to <= len (a broken requirement is a
  // programming error and ends the process).
  OwnedBytes slice(size_t from, size_t to) const;
  OwnedBytes slice_from(size_t from) const { return slice(from, len_); }
  OwnedBytes slice_to(size_t to) const { return slice(0, to); }
  // The first `n` bytes and the rest.
  std::pair<OwnedBytes, OwnedBytes> split(size_t n) const { return {slice_to(n), slice_from(n)}; }

  // Drops `n` bytes from the front (n <= len).
  void advance(size_t n);

  // "OwnedBytes([1, 2, 3], len=3)": all bytes when there are at most 8, else the first ten.
  std::string debug_string() const;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace quorva::lumivar
