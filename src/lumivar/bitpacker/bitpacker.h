#pragma once
// Bit packing: a stream of unsigned integers of one width w. Value k occupies stream bits k*w to
// k*w + w - 1, least significant bit first; the stream is stored as 64-bit little-endian words,
// the last partial word as just its first ceil(bits / 8) bytes. No padding, no length.
//
// Widths are at most 56 or exactly 64 (`bit_width` raises 57..63 to 64), so that a value plus
// its bit offset within a byte always fits one 64-bit load.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "lumivar/common/writer.h"

namespace quorva::lumivar {

// The significant bits of `v` (0 for 0), with 57..63 raised to 64.
inline uint8_t bit_width(uint64_t v) {
  const int w = 64 - std::countl_zero(v);
  return static_cast<uint8_t>(w > 56 ? 64 : w);
}

class BitPacker {
 public:
  // Appends the low `w` bits of `v` (v must be below 2^w; it is not masked).
  void write(uint64_t v, uint8_t w, std::vector<uint8_t>& out) { write_impl(v, w, out); }
  void write(uint64_t v, uint8_t w, Write& out) { write_impl(v, w, out); }
  // Writes the partial word and resets. Writes nothing when no bits are pending.
  void close(std::vector<uint8_t>& out) { close_impl(out); }
  void close(Write& out) { close_impl(out); }

 private:
  static void emit(std::vector<uint8_t>& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
  static void emit(Write& out, const uint8_t* p, size_t n) { out.write_all(p, n); }

  template <typename Out>
  void write_impl(uint64_t v, uint8_t w, Out& out) {
    const unsigned total = pending_bits_ + w;
    if (total <= 64) {
      if (w != 0) pending_ |= v << pending_bits_;
      pending_bits_ = total;
      if (total == 64) {
        flush_word(out);
        pending_ = 0;
        pending_bits_ = 0;
      }
      return;
    }
    pending_ |= v << pending_bits_;
    flush_word(out);
    pending_ = v >> (64 - pending_bits_);
    pending_bits_ = total - 64;
  }
  template <typename Out>
  void flush_word(Out& out) {
    uint8_t b[8];
    std::memcpy(b, &pending_, 8);
    emit(out, b, 8);
  }
  template <typename Out>
  void close_impl(Out& out) {
    if (pending_bits_ > 0) {
      uint8_t b[8];
      std::memcpy(b, &pending_, 8);
      emit(out, b, (pending_bits_ + 7) / 8);
    }
    pending_ = 0;
    pending_bits_ = 0;
  }

  uint64_t pending_ = 0;
  unsigned pending_bits_ = 0;
};

class BitUnpacker {
 public:
  BitUnpacker() = default;
  // Widths of 57 to 63 or above 64 end the process ("assertion failed: num_bits <= 7 * 8 ||
  // num_bits == 64"); readers of files check the width with `is_valid_width` first.
  explicit BitUnpacker(uint8_t num_bits);
  static bool is_valid_width(uint64_t w) { return w <= 56 || w == 64; }

  // The value at `idx`. The bit address is computed in 64 bits, so arrays past 2^32 bits read
  // right. Bytes past the end of `data` read as zeros: never out of bounds.
  uint64_t get(uint64_t idx, std::span<const uint8_t> data) const {
    if (num_bits_ == 0) return 0;
    const uint64_t addr = idx * num_bits_;
    const uint64_t byte = addr >> 3;
    const unsigned shift = static_cast<unsigned>(addr & 7);
    uint64_t word;
    if (byte + 8 <= data.size()) {
      std::memcpy(&word, data.data() + byte, 8);
    } else {
      word = get_slow_path(byte, data);
    }
    return (word >> shift) & mask_;
  }

  uint8_t num_bits() const { return num_bits_; }

 private:
  static uint64_t get_slow_path(uint64_t byte, std::span<const uint8_t> data) {
    uint8_t buf[8] = {};
    if (byte < data.size()) std::memcpy(buf, data.data() + byte, data.size() - byte);
    uint64_t w;
    std::memcpy(&w, buf, 8);
    return w;
  }
  uint8_t num_bits_ = 0;
  uint64_t mask_ = 0;
};

// A growable array of u64 held bit-packed by blocks of 128 values, each block at the width its
// range needs. Memory only; `get` of a packed block always takes the fast path thanks to the 8
// zero bytes kept after the packed data.
class BlockedBitpacker {
 public:
  BlockedBitpacker();
  void add(uint64_t v) {
    pending_.push_back(v);
    if (pending_.size() == 128) flush();
  }
  void flush();
  uint64_t get(size_t idx) const;
  size_t len() const { return blocks_.size() * 128 + pending_.size(); }
  // Every value in index order.
  template <typename F>
  void for_each(F&& f) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const BitUnpacker unpacker(static_cast<uint8_t>(blocks_[b].offset_and_width >> 56));
      const uint64_t offset = blocks_[b].offset_and_width & ((uint64_t{1} << 56) - 1);
      const std::span<const uint8_t> data(packed_.data() + offset, packed_.size() - offset);
      for (size_t i = 0; i < 128; ++i) f(unpacker.get(i, data) + blocks_[b].base);
    }
    for (uint64_t v : pending_) f(v);
  }
  // Bytes held (packed data, block entries and pending values).
  size_t mem_usage() const;

 private:
  struct BlockEntry {
    uint64_t offset_and_width;
    uint64_t base;
  };
  std::vector<uint8_t> packed_;
  std::vector<uint64_t> pending_;
  std::vector<BlockEntry> blocks_;
};

}  // namespace quorva::lumivar
