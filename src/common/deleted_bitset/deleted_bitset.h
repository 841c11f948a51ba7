#pragma once
// Which offsets of a vector search segment have been deleted since it was built: one bit per
// offset (bit i is bit i mod 64 of word i / 64, least significant first), and the number of set
// bits. Written beside the segment as the deleted bitset file and uploaded again after later
// deletions. Not synchronised: its owner serialises changes.
//
// Deleted bitset file (integers little-endian):
//   version      1        DELETED_BITSET_VERSION (1)
//   num_bits     u32      number of offsets covered
//   num_deleted  u32      number of set bits
//   words        8 x ceil(num_bits / 64)
// Bits of the last word at num_bits and above are written as 0 and ignored when read.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/id_tracker/segment_file_io.h"

namespace quorva::common::deleted_bitset {

inline constexpr uint8_t DELETED_BITSET_VERSION = 1;

class DeletedBitset {
 public:
  // A bitset of `num_bits` offsets, none deleted.
  explicit DeletedBitset(uint64_t num_bits = 0);

  // The offset's bit; an offset at or beyond the length counts as deleted.
  bool is_deleted(uint32_t offset) const {
    if (offset >= num_bits_) return true;
    return (words_[offset >> 6] >> (offset & 63)) & 1;
  }

  // Marks the offset deleted. Fails, changing nothing, with "Trying to delete {} twice" when it
  // already is, and with "Cannot delete offset {}: the bitset covers {} offsets" when it lies at
  // or beyond the length. (`delete` is reserved in C++.)
  void delete_offset(uint32_t offset);
  // Clears the offset's bit again (nothing when it is clear): a segment still being built may
  // bring a deleted point back. An offset at or beyond the length fails
  // ("Cannot undelete offset {}: the bitset covers {} offsets").
  void undelete_offset(uint32_t offset);

  // Grows to `num_bits` offsets; the added ones are not deleted, whatever the last word held
  // past the old length. Shrinking drops the offsets at and past `num_bits` and the deletions
  // among them, so that the count keeps matching the set bits.
  void resize(uint64_t num_bits);

  // Fails with "Condition failed: `self.num_deleted == self.deleted.count_ones()` (<num_deleted>
  // vs <set bits>)" unless the count matches; then clears the bits past the length.
  void check_invariants();

  // Appends the file's bytes to `out`. Every check runs before anything is appended.
  void write(std::vector<uint8_t>& out);
  // Writes the file's bytes into `writer` and flushes its buffer.
  void write(id_tracker::BufferedFileWriter& writer);
  // Writes the file at `path` through a temporary file, synced and renamed into place: a failure
  // leaves whatever was at `path` before.
  void write_to_path(const std::filesystem::path& path);

  // Reads and checks a deleted bitset file. Failures, in this order:
  // "Condition failed: `reader.read_u8()? == DELETED_BITSET_VERSION` (<byte> vs 1)",
  // "Condition failed: `num_deleted <= num_bits` (<num_deleted> vs <num_bits>)",
  // "Condition failed: `expected_len == file_len` (<expected> vs <length>)" (before allocating),
  // "Condition failed: `deleted.count_ones() == num_deleted` (<set bits> vs <num_deleted>)";
  // IO errors as they are.
  static DeletedBitset load_from_path(const std::filesystem::path& path);

  uint64_t len() const { return num_bits_; }
  uint64_t num_deleted() const { return num_deleted_; }
  // The backing words (the last may hold bits past the length until `check_invariants`).
  const std::vector<uint64_t>& words() const { return words_; }

 private:
  // Set bits among the first num_bits_ bits.
  uint64_t count_ones() const;
  // The header and the checks of a write.
  void prepare_write(uint32_t& num_bits, uint32_t& num_deleted);

  std::vector<uint64_t> words_;
  uint64_t num_bits_ = 0;
  uint64_t num_deleted_ = 0;
};

}  // namespace quorva::common::deleted_bitset
