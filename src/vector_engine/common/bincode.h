#pragma once
// The engine's compact binary encoding: fixed-width little-endian integers, lengths of lists as
// an unsigned 64-bit count before the elements, booleans and option tags as one byte 0 or 1, enum
// variants as an unsigned 32-bit tag, IEEE floats little-endian, no names and no padding.
//
// `BinReader` checks every read against the bytes left: a short input fails with `BinaryError`,
// and a count is refused before anything is allocated when its elements cannot fit the rest.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

namespace quorva::brenix_common {

class BinaryError : public std::exception {
 public:
  explicit BinaryError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

static_assert(std::endian::native == std::endian::little, "the engine's files are little-endian");

class BinWriter {
 public:
  explicit BinWriter(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void i64(int64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  void len(size_t n) { u64(static_cast<uint64_t>(n)); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  std::vector<uint8_t>& out_;
};

class BinReader {
 public:
  explicit BinReader(std::span<const uint8_t> in) : in_(in) {}
  uint8_t u8() { return take<uint8_t>(); }
  // 0 or 1; anything else fails.
  bool boolean();
  uint32_t u32() { return take<uint32_t>(); }
  uint64_t u64() { return take<uint64_t>(); }
  int64_t i64() { return take<int64_t>(); }
  float f32() { return take<float>(); }
  double f64() { return take<double>(); }
  // A count of elements of at least `min_element_size` bytes each: fails, before anything is
  // allocated, when that many cannot fit the bytes left.
  size_t len(size_t min_element_size);
  std::span<const uint8_t> bytes(size_t n);
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }

 private:
  template <typename T>
  T take() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  void need(size_t n) const;
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace quorva::brenix_common
