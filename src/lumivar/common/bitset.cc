#include "lumivar/common/bitset.h"

#include <cstring>

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

BitSet::BitSet(uint32_t max_value)
    : buckets_(static_cast<size_t>(bitset_num_buckets(max_value)), 0), max_value_(max_value) {}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  BitSet s(max_value);
  for (auto& b : s.buckets_) b = ~uint64_t{0};
  if (const uint32_t rest = max_value % 64; rest != 0) {
    s.buckets_.back() = (uint64_t{1} << rest) - 1;
  }
  s.len_ = max_value;
  return s;
}

BitSet BitSet::deserialize(std::span<const uint8_t>& cursor) {
  const uint32_t max_value = read_u32_le(cursor);
  const uint64_t n = bitset_num_buckets(max_value);
  if (cursor.size() / 8 < n) {
    cursor = cursor.subspan(cursor.size());
    throw_unexpected_eof();
  }
  BitSet s(max_value);
  for (uint64_t i = 0; i < n; ++i) {
    s.buckets_[i] = read_u64_le(cursor);
    s.len_ += static_cast<uint64_t>(std::popcount(s.buckets_[i]));
  }
  return s;
}

void BitSet::serialize(std::vector<uint8_t>& out) const {
  append_u32_le(out, max_value_);
  for (uint64_t b : buckets_) append_u64_le(out, b);
}

void BitSet::serialize(Write& out) const {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 + 8 * buckets_.size());
  serialize(bytes);
  out.write_all(bytes);
}

void BitSet::insert(uint32_t el) {
  QUORVA_CHECK(el < max_value_, "bitset element out of range");
  uint64_t& b = buckets_[el >> 6];
  const uint64_t mask = uint64_t{1} << (el & 63);
  if (!(b & mask)) {
    b |= mask;
    ++len_;
  }
}

void BitSet::remove(uint32_t el) {
  QUORVA_CHECK(el < max_value_, "bitset element out of range");
  uint64_t& b = buckets_[el >> 6];
  const uint64_t mask = uint64_t{1} << (el & 63);
  if (b & mask) {
    b &= ~mask;
    --len_;
  }
}

ReadOnlyBitSet ReadOnlyBitSet::open(OwnedBytes file) {
  if (file.len() < 4) {
    throw_io(IoErrorKind::kInvalidData, "bitset file shorter than its 4-byte header (len=" +
                                            std::to_string(file.len()) + ")");
  }
  const uint32_t max_value = load_u32_le(file.data());
  OwnedBytes data = file.slice_from(4);
  if (data.len() % 8 != 0) {
    throw_io(IoErrorKind::kInvalidData,
             "bitset body of " + std::to_string(data.len()) + " bytes is not a whole number of 8-byte words");
  }
  if (data.len() / 8 != bitset_num_buckets(max_value)) {
    throw_io(IoErrorKind::kInvalidData, "bitset of max value " + std::to_string(max_value) +
                                            " has " + std::to_string(data.len() / 8) +
                                            " words, expected " + std::to_string(bitset_num_buckets(max_value)));
  }
  return ReadOnlyBitSet(std::move(data), max_value);
}

uint64_t ReadOnlyBitSet::bucket(uint32_t i) const { return load_u64_le(data_.data() + 8 * size_t{i}); }

uint64_t ReadOnlyBitSet::len() const {
  uint64_t n = 0;
  for (uint32_t i = 0; i < num_buckets(); ++i) n += static_cast<uint64_t>(std::popcount(bucket(i)));
  return n;
}

std::optional<uint32_t> ReadOnlyBitSet::first_non_empty_bucket(uint32_t b) const {
  const uint32_t n = num_buckets();
  QUORVA_CHECK(b <= n, "first_non_empty_bucket past the last bucket");
  for (uint32_t i = b; i < n; ++i) {
    if (bucket(i) != 0) return i;
  }
  return std::nullopt;
}

std::vector<uint32_t> ReadOnlyBitSet::iter() const {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < num_buckets(); ++i) {
    TinySet t{bucket(i)};
    while (!t.is_empty()) {
      const uint32_t el = i * 64 + t.pop_lowest();
      if (el < max_value_) out.push_back(el);
    }
  }
  return out;
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  QUORVA_CHECK(a.max_value() == b.max_value() && a.num_buckets() == b.num_buckets(),
               "intersect_bitsets of bitsets of different sizes");
  std::vector<uint8_t> out(a.data().len());
  for (uint32_t i = 0; i < a.num_buckets(); ++i) {
    const uint64_t w = a.bucket(i) & b.bucket(i);
    std::memcpy(out.data() + 8 * size_t{i}, &w, 8);
  }
  return ReadOnlyBitSet(OwnedBytes(std::move(out)), a.max_value());
}

}  // namespace quorva::lumivar
