#pragma once
// Reading a term's postings and positions (the layout of serializer.h).
//
// `BlockSegmentPostings` decodes whole blocks of 128 and skips over blocks through the skip
// entries alone; `SegmentPostings` is the document cursor over it; `PositionReader` decodes a
// term's positions block by block on demand. Damaged bytes are reported as `IoError`s of kind
// invalid data; nothing is ever read outside the term's bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/ownedbytes/owned_bytes.h"
#include "lumivar/postings/alive_bitset.h"
#include "lumivar/query/bm25.h"
#include "lumivar/query/docset.h"
#include "lumivar/schema/field_type.h"

namespace quorva::lumivar {

struct BlockDecoder {
  std::array<uint32_t, 128> output;
  size_t output_len = 0;

  explicit BlockDecoder(uint32_t fill) { output.fill(fill); }
  // n VInt deltas summed from `base`; every output first set to `padding`. Returns the bytes read.
  size_t uncompress_vint_sorted(std::span<const uint8_t> data, uint32_t base, size_t n,
                                uint32_t padding);
  size_t uncompress_vint_unsorted(std::span<const uint8_t> data, size_t n, uint32_t padding);
  // Values until the bytes end or 128 are read.
  size_t uncompress_vint_unsorted_until_end(std::span<const uint8_t> data);
};

enum class FreqMode { kReadFreqs, kSkipFreqs, kNoFreqs };

struct BlockInfo {
  bool full = false;
  uint8_t doc_bits = 0;
  uint8_t tf_bits = 0;
  uint32_t tf_sum = 0;
  // Whether the skip entry holds the block's best (field-norm id, term frequency) pair: postings
  // without frequencies have none.
  bool has_block_wand = false;
  uint8_t block_wand_fieldnorm_id = 0;
  uint32_t block_wand_term_freq = 0;
  uint32_t tail_num_docs = 0;
};

class SkipReader {
 public:
  SkipReader() = default;
  SkipReader(OwnedBytes skip_data, uint32_t doc_freq, IndexRecordOption option);
  void advance();
  uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  const BlockInfo& block_info() const { return info_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }

 private:
  void read_block_info();
  uint32_t last_doc_in_block_ = kEndOfPostings;
  uint32_t last_doc_in_previous_block_ = 0;
  OwnedBytes data_;
  IndexRecordOption option_ = IndexRecordOption::kBasic;
  BlockInfo info_;
  uint64_t byte_offset_ = 0;
  uint32_t remaining_docs_ = 0;
  uint64_t position_offset_ = 0;
};

class BlockSegmentPostings {
 public:
  // The term's postings bytes, the field's record option and the caller's.
  static BlockSegmentPostings open(uint32_t doc_freq, OwnedBytes bytes, IndexRecordOption stored,
                                   IndexRecordOption requested);
  static BlockSegmentPostings empty();

  void load_block();
  void advance();
  void seek(uint32_t target);
  // Moves the skip reader to the block whose last document is at or after `target` without
  // decoding it (the next `load_block` or `seek` does).
  void skip_to(uint32_t target);
  // All 128 entries (padded with kEndOfPostings).
  const std::array<uint32_t, 128>& docs() const { return docs_.output; }
  size_t block_len() const { return docs_.output_len; }
  const std::array<uint32_t, 128>& freqs() const { return freqs_.output; }
  uint32_t doc_freq() const { return doc_freq_; }
  uint64_t position_offset() const { return skip_.position_offset(); }
  FreqMode freq_mode() const { return freq_mode_; }
  const SkipReader& skip_reader() const { return skip_; }
  // An upper bound of `weight`'s scores in the current block. A block's stored best pair was
  // chosen for the field lengths of the segment that wrote it: `pair_weight` scores it (the
  // weight with that segment's average field length) and `pair_scale` lifts that score to a bound
  // under `weight`'s own average. Without a pair weight stored pairs are not used: the block's
  // decoded documents, or the weight's bound when it is not decoded, give the value.
  float block_max_score(const FieldNormReader& norms, const Bm25Weight& weight,
                        const Bm25Weight* pair_weight, float pair_scale);
  // The stored pairs scored with `weight` itself (the averages are the same).
  float block_max_score(const FieldNormReader& norms, const Bm25Weight& weight) {
    return block_max_score(norms, weight, &weight, 1.0f);
  }

 private:
  BlockDecoder docs_{kEndOfPostings};
  std::optional<uint64_t> loaded_offset_;
  BlockDecoder freqs_{1};
  FreqMode freq_mode_ = FreqMode::kNoFreqs;
  std::optional<float> block_max_score_;
  uint32_t doc_freq_ = 0;
  OwnedBytes data_;
  SkipReader skip_;
};

class PositionReader {
 public:
  // Over a term's positions range.
  explicit PositionReader(OwnedBytes bytes);
  // Fills `out` with the deltas from index `first` on.
  void read(uint64_t first, std::span<uint32_t> out);
  // More positions than this cannot lie in the range: 128 per bit-packed block, then a tail of
  // fewer than 128.
  uint64_t max_positions() const { return 128 * (uint64_t{initial_widths_.size()} + 1); }

 private:
  void restart();
  void advance_num_blocks(uint64_t k);
  void load_block(uint64_t j);
  std::span<const uint8_t> widths_;
  std::span<const uint8_t> bytes_;
  OwnedBytes original_;
  std::span<const uint8_t> initial_widths_;
  std::span<const uint8_t> initial_bytes_;
  BlockDecoder block_{0};
  uint64_t block_offset_ = ~uint64_t{0} >> 1;
  uint64_t anchor_ = 0;
};

class SegmentPostings final : public DocSet {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}
  static SegmentPostings empty() {
    return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt);
  }

  uint32_t doc() const override { return block_.docs()[cur_]; }
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t size_hint() const override { return block_.doc_freq(); }
  uint32_t term_freq() const { return block_.freqs()[cur_]; }
  uint32_t doc_freq() const { return block_.doc_freq(); }
  // The current document's positions plus `offset`; empty without positions.
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  void positions(std::vector<uint32_t>& out) { positions_with_offset(0, out); }
  // Alive documents from the current one to the end, without moving this cursor.
  uint32_t doc_freq_given_deletes(const AliveBitSet& alive) const;
  BlockSegmentPostings& block_cursor() { return block_; }

 private:
  BlockSegmentPostings block_;
  size_t cur_ = 0;
  std::optional<PositionReader> positions_;
};

}  // namespace quorva::lumivar
