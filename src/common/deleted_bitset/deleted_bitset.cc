#include "common/deleted_bitset/deleted_bitset.h"

#include <fmt/format.h>

#include <bit>
#include <limits>

namespace quorva::common::deleted_bitset {

using id_tracker::condition_failed;

namespace {

uint64_t words_for(uint64_t num_bits) { return num_bits / 64 + (num_bits % 64 != 0 ? 1 : 0); }

// Mask of the bits of the last word that belong to a set of `num_bits` bits.
uint64_t last_word_mask(uint64_t num_bits) {
  return num_bits % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (num_bits % 64)) - 1;
}

}  // namespace

DeletedBitset::DeletedBitset(uint64_t num_bits)
    : words_(words_for(num_bits), 0), num_bits_(num_bits) {}

void DeletedBitset::delete_offset(uint32_t offset) {
  if (offset >= num_bits_) {
    throw errors::Error(
        fmt::format("Cannot delete offset {}: the bitset covers {} offsets", offset, num_bits_));
  }
  uint64_t bit = uint64_t{1} << (offset & 63);
  uint64_t& word = words_[offset >> 6];
  if (word & bit) throw errors::Error(fmt::format("Trying to delete {} twice", offset));
  word |= bit;
  num_deleted_++;
}

void DeletedBitset::undelete_offset(uint32_t offset) {
  if (offset >= num_bits_) {
    throw errors::Error(
        fmt::format("Cannot undelete offset {}: the bitset covers {} offsets", offset, num_bits_));
  }
  uint64_t bit = uint64_t{1} << (offset & 63);
  uint64_t& word = words_[offset >> 6];
  if (word & bit) {
    word &= ~bit;
    num_deleted_--;
  }
}

uint64_t DeletedBitset::count_ones() const {
  uint64_t n = 0;
  size_t full = num_bits_ / 64;
  for (size_t i = 0; i < full; ++i) n += std::popcount(words_[i]);
  if (num_bits_ % 64 != 0) n += std::popcount(words_[full] & last_word_mask(num_bits_));
  return n;
}

void DeletedBitset::resize(uint64_t num_bits) {
  if (num_bits_ % 64 != 0) words_[num_bits_ / 64] &= last_word_mask(num_bits_);
  words_.resize(words_for(num_bits), 0);
  num_bits_ = num_bits;
  if (num_bits_ % 64 != 0) words_[num_bits_ / 64] &= last_word_mask(num_bits_);
  // Growing keeps every set bit; shrinking may drop some.
  num_deleted_ = count_ones();
}

void DeletedBitset::check_invariants() {
  uint64_t ones = count_ones();
  if (num_deleted_ != ones) {
    throw condition_failed("self.num_deleted == self.deleted.count_ones()", num_deleted_, ones);
  }
  if (num_bits_ % 64 != 0) words_[num_bits_ / 64] &= last_word_mask(num_bits_);
}

void DeletedBitset::prepare_write(uint32_t& num_bits, uint32_t& num_deleted) {
  check_invariants();
  uint64_t expected_blocks = words_for(num_bits_);
  if (words_.size() != expected_blocks) {
    throw condition_failed("self.deleted.as_raw_slice().len() == expected_blocks", words_.size(),
                           expected_blocks);
  }
  if (num_bits_ > std::numeric_limits<uint32_t>::max()) {
    throw id_tracker::integer_conversion_error();
  }
  num_bits = static_cast<uint32_t>(num_bits_);
  num_deleted = static_cast<uint32_t>(num_deleted_);  // at most num_bits by the invariant
}

void DeletedBitset::write(std::vector<uint8_t>& out) {
  uint32_t num_bits, num_deleted;
  prepare_write(num_bits, num_deleted);
  out.reserve(out.size() + 9 + 8 * words_.size());
  out.push_back(DELETED_BITSET_VERSION);
  for (uint32_t v : {num_bits, num_deleted}) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  for (uint64_t w : words_) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
}

void DeletedBitset::write(id_tracker::BufferedFileWriter& writer) {
  uint32_t num_bits, num_deleted;
  prepare_write(num_bits, num_deleted);
  writer.write_u8(DELETED_BITSET_VERSION);
  writer.write_u32_le(num_bits);
  writer.write_u32_le(num_deleted);
  for (uint64_t w : words_) writer.write_u64_le(w);
  writer.flush();
}

void DeletedBitset::write_to_path(const std::filesystem::path& path) {
  // Checked first so that a bitset that cannot be written never creates a temporary file.
  uint32_t num_bits, num_deleted;
  prepare_write(num_bits, num_deleted);
  id_tracker::write_file_atomically(path, [&](id_tracker::BufferedFileWriter& w) { write(w); });
}

DeletedBitset DeletedBitset::load_from_path(const std::filesystem::path& path) {
  id_tracker::BufferedFileReader reader(path);
  const uint64_t file_len = reader.file_len();
  uint8_t version = reader.read_u8();
  if (version != DELETED_BITSET_VERSION) {
    throw condition_failed("reader.read_u8()? == DELETED_BITSET_VERSION", version,
                           DELETED_BITSET_VERSION);
  }
  uint32_t num_bits = reader.read_u32_le();
  uint32_t num_deleted = reader.read_u32_le();
  if (num_deleted > num_bits) {
    throw condition_failed("num_deleted <= num_bits", num_deleted, num_bits);
  }
  uint64_t num_words = words_for(num_bits);
  uint64_t expected_len = 8 * num_words + 9;
  if (expected_len != file_len) {
    throw condition_failed("expected_len == file_len", expected_len, file_len);
  }
  DeletedBitset out;
  out.words_.resize(num_words);
  // One read for the whole block.
  reader.read_exact(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.words_.data()), 8 * num_words));
  if constexpr (std::endian::native != std::endian::little) {
    for (uint64_t& w : out.words_) w = __builtin_bswap64(w);
  }
  out.num_bits_ = num_bits;
  uint64_t ones = out.count_ones();
  if (ones != num_deleted) {
    throw condition_failed("deleted.count_ones() == num_deleted", ones, num_deleted);
  }
  out.num_deleted_ = ones;
  return out;
}

}  // namespace quorva::common::deleted_bitset
