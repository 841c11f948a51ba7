#include "lumivar/bitpacker/bitpacker.h"

#include <algorithm>

#include "base/error/panic.h"

namespace quorva::lumivar {

BitUnpacker::BitUnpacker(uint8_t num_bits) : num_bits_(num_bits) {
  QUORVA_CHECK(is_valid_width(num_bits), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

BlockedBitpacker::BlockedBitpacker() : packed_(8, 0) { pending_.reserve(128); }

void BlockedBitpacker::flush() {
  if (pending_.empty()) return;
  const auto [mn, mx] = std::minmax_element(pending_.begin(), pending_.end());
  const uint64_t min = *mn;
  const uint8_t width = bit_width(*mx - min);
  packed_.resize(packed_.size() - 8);
  const uint64_t offset = packed_.size();
  BitPacker packer;
  for (uint64_t v : pending_) packer.write(v - min, width, packed_);
  packer.close(packed_);
  blocks_.push_back({offset | (uint64_t{width} << 56), min});
  pending_.clear();
  packed_.resize(packed_.size() + 8, 0);
}

uint64_t BlockedBitpacker::get(size_t idx) const {
  const size_t block = idx / 128;
  const size_t pos = idx % 128;
  if (block < blocks_.size()) {
    const BitUnpacker unpacker(static_cast<uint8_t>(blocks_[block].offset_and_width >> 56));
    const uint64_t offset = blocks_[block].offset_and_width & ((uint64_t{1} << 56) - 1);
    return unpacker.get(pos, std::span<const uint8_t>(packed_.data() + offset, packed_.size() - offset)) +
           blocks_[block].base;
  }
  QUORVA_CHECK(pos < pending_.size(), "BlockedBitpacker index out of range");
  return pending_[pos];
}

size_t BlockedBitpacker::mem_usage() const {
  return packed_.capacity() + pending_.capacity() * 8 + blocks_.capacity() * sizeof(BlockEntry);
}

}  // namespace quorva::lumivar
