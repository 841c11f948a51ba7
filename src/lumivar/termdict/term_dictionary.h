#pragma once
// The term dictionary of one field of a segment (one sub-file of the ".term" composite file):
// the FST from term value bytes to term ordinal, the term-info store, and the store's byte
// length as u64 little-endian.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumivar/common/file_slice.h"
#include "lumivar/common/writer.h"
#include "lumivar/termdict/fst.h"
#include "lumivar/termdict/term_info.h"

namespace quorva::lumivar {

class TermDictionaryBuilder {
 public:
  explicit TermDictionaryBuilder(Write& out) : out_(out), fst_(out) {}
  // Keys in strictly increasing byte order (an `IoError` otherwise); each gets the next ordinal.
  void insert_key(std::span<const uint8_t> key);
  // The info of the key inserted last; keys and infos pair up by ordinal.
  void insert_term_info(const TermInfo& info) { infos_.write_term_info(info); }
  void finish();
  uint64_t num_terms() const { return next_ordinal_; }

 private:
  Write& out_;
  FstBuilder fst_;
  TermInfoStoreWriter infos_;
  uint64_t next_ordinal_ = 0;
};

class TermDictionary {
 public:
  // A sub-file too short for its footer, a store length beyond its bytes, or a damaged FST or
  // store is an `IoError` (of kind invalid data).
  static TermDictionary open(const FileSlice& file);
  // The dictionary of a field without terms.
  static TermDictionary empty();

  std::optional<uint64_t> term_ord(std::span<const uint8_t> key) const { return fst_->get(key); }
  std::optional<TermInfo> get(std::span<const uint8_t> key) const;
  TermInfo term_info_from_ord(uint64_t ord) const { return infos_.get(ord); }
  uint64_t num_terms() const { return infos_.num_terms(); }
  const std::shared_ptr<const Fst>& fst() const { return fst_; }

  // Terms in increasing order (optionally from `ge` and below `lt`), with their ordinals.
  Fst::Stream stream(const std::vector<uint8_t>* ge = nullptr, const std::vector<uint8_t>* lt = nullptr) const {
    return fst_->stream(ge, lt);
  }

 private:
  std::shared_ptr<const Fst> fst_;
  TermInfoStore infos_;
};

// The complete sub-file of an empty dictionary (59 bytes), built on first use.
const FileSlice& empty_term_dict_file();

// Walks the dictionaries of several segments in merged term order.
class TermMerger {
 public:
  // One dictionary per segment, in segment order.
  explicit TermMerger(std::vector<TermDictionary> dictionaries);
  // The next term over all segments; false when every stream is done.
  bool advance();
  const std::vector<uint8_t>& key() const { return key_; }
  // (segment index, ordinal in that segment) of every segment holding the current term, by
  // segment index.
  const std::vector<std::pair<size_t, uint64_t>>& matches() const { return matches_; }

 private:
  std::vector<TermDictionary> dicts_;
  std::vector<Fst::Stream> streams_;
  std::vector<bool> live_;
  std::vector<uint8_t> key_;
  std::vector<std::pair<size_t, uint64_t>> matches_;
  // Min-heap of live streams by current key, then index.
  std::vector<size_t> heap_;
  bool heap_less(size_t a, size_t b) const;
  void sift_down(size_t pos);
  void push(size_t idx);
  size_t pop();
};

}  // namespace quorva::lumivar
