#pragma once
// The compressed static function of the id tracker file: maps each of a fixed list of 16-byte ids
// to its position in the list, in b bits per cell and about 1.23 cells per id, without storing
// the ids. Any other id maps to an arbitrary value, which callers filter out by comparing the id
// stored at that position.
//
// Layout of the serialized form (all integers little-endian):
//   W        varint   number of 64-bit words of the cell array
//   cells    8 x W    the cell array
//   s0 s1 s2 1 each   the three hash seeds
//   L        varint   segment length: the array holds 3L cells, one segment of L per seed
//   b        1        cell width in bits (below 64)
// Cell p occupies bits [p*b, p*b + b) of the array read as one little-endian bit string.
// An id's value is cell(p0) ^ cell(p1) ^ cell(p2) with p_j = j*L + hi64(h(s_j) * L).
//
// Varint: 1 to 9 bytes; bytes one to eight carry 7 bits each, low group first, 0x80 set when
// another byte follows; a ninth byte carries the top 8 bits whole.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/id_tracker/large_buffer.h"
#include "common/id_tracker/segment_file_io.h"

namespace quorva::common::id_tracker {

using QuorvaId = std::array<uint8_t, 16>;

size_t varint_len(uint64_t v);
void append_varint(std::vector<uint8_t>& out, uint64_t v);

class CsfMap {
 public:
  // The fixed map of trackers with fewer than two ids: three zero words, L = 1, seeds 0, and a
  // stored width of 1 (every id evaluates to 0).
  static CsfMap trivial();

  // Builds the map giving ids[i] the value i in `bits` bits (ids.size() <= 2^bits). Returns
  // nothing when no seed triple peels (always so when an id occurs twice).
  static std::optional<CsfMap> build(std::span<const QuorvaId> ids, uint8_t bits);

  // Reads the serialized form from `reader`, which has `section_len` bytes left in the map's
  // section. Every size is checked against the section (and the cells against the array) before
  // anything is allocated, so a damaged file fails with an error instead of a huge allocation or
  // a read out of bounds.
  static CsfMap read(BufferedFileReader& reader, uint64_t section_len);

  uint64_t get(const QuorvaId& id) const;

  size_t serialized_len() const;
  void serialize(std::vector<uint8_t>& out) const;

  uint64_t num_words() const { return num_words_; }
  uint64_t segment_len() const { return segment_len_; }
  uint8_t bits() const { return bits_; }
  const std::array<uint8_t, 3>& seeds() const { return seeds_; }

 private:
  CsfMap(uint64_t num_words, std::array<uint8_t, 3> seeds, uint64_t segment_len, uint8_t bits);
  void set_seed_prefixes();
  uint64_t cell(uint64_t p) const;

  // num_words_ words plus zero padding (padded_len), so that a cell read may always load two.
  LargeBuffer storage_;
  uint64_t* words_ = nullptr;
  uint64_t num_words_ = 0;
  std::array<uint8_t, 3> seeds_{};
  uint64_t segment_len_ = 0;
  uint8_t bits_ = 0;
  uint64_t mask_ = 0;
  // mum(P0 ^ s_j, P1) ^ P0 for each seed: the part of the hash that does not depend on the id.
  std::array<uint64_t, 3> seed_prefix_{};
};

}  // namespace quorva::common::id_tracker
