#pragma once
// `TermInfo`: a term's document frequency and the byte ranges of its postings and positions.
// `TermInfoStore`: the term infos of a field, by ordinal, in blocks of 256: each block has a
// 39-byte entry (offset of its packed data, the first term's info in full, three widths) and the
// other terms bit-packed relative to the first.
//
// Store layout: u64 L (bytes of the block entries), u64 term count, the entries, the packed data.
#include <cstdint>
#include <vector>

#include "lumivar/common/file_slice.h"
#include "lumivar/common/writer.h"

namespace quorva::lumivar {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end > start ? end - start : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct TermInfo {
  uint32_t doc_freq = 0;
  ByteRange postings_range;
  ByteRange positions_range;
  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(256); }
  void write_term_info(const TermInfo& info);
  void serialize(Write& out);
  uint64_t term_count() const { return term_count_; }

 private:
  void flush_block();
  std::vector<uint8_t> entries_;
  std::vector<uint8_t> packed_;
  std::vector<TermInfo> pending_;
  uint64_t term_count_ = 0;
};

class TermInfoStore {
 public:
  TermInfoStore() = default;
  // A store too short for its header or whose entry length runs past it: `IoError` of kind
  // invalid data.
  static TermInfoStore open(const FileSlice& store);
  // The info of `ordinal` < num_terms; an ordinal beyond, or a damaged block, is an `IoError` of
  // kind invalid data.
  TermInfo get(uint64_t ordinal) const;
  uint64_t num_terms() const { return term_count_; }

 private:
  uint64_t term_count_ = 0;
  OwnedBytes entries_;
  OwnedBytes packed_;
};

}  // namespace quorva::lumivar
