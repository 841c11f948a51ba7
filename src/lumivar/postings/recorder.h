#pragma once
// Recorders: the per-term records kept as values of the term table while a segment is written.
// Each appends its term's postings to a growable list in the posting arena: document ids
// (absolute, as VInts), then, by kind, term frequencies or positions + 1 closed by a 0.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "lumivar/indexer/doc_id_mapping.h"
#include "lumivar/postings/serializer.h"
#include "lumivar/stacker/expull.h"

namespace quorva::lumivar {

// Scratch space reused for every term a writer serializes.
struct ScratchBuffers {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> u32s;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> docs_with_positions;
};

// Reads the 32-bit VInts of a list.
class VIntCursor {
 public:
  explicit VIntCursor(std::span<const uint8_t> b) : b_(b) {}
  bool at_end() const { return b_.empty(); }
  uint32_t next() {
    uint32_t v = 0;
    for (unsigned shift = 0; !b_.empty(); shift += 7) {
      const uint8_t x = b_[0];
      b_ = b_.subspan(1);
      v |= static_cast<uint32_t>(x & 0x7F) << shift;
      if (x & 0x80) break;
    }
    return v;
  }

 private:
  std::span<const uint8_t> b_;
};

struct DocIdRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;

  void new_doc(uint32_t doc, MemoryArena& a) {
    current_doc = doc;
    ExpUnrolledLinkedListWriter(list, a).write_u32_vint(doc);
  }
  void record_position(uint32_t, MemoryArena&) {}
  void close_doc(MemoryArena&) {}
  uint32_t term_doc_freq() const { return 0; }

  void serialize(const MemoryArena& a, const DocIdMapping* mapping, FieldSerializer& s, ScratchBuffers& sb) const {
    sb.bytes.clear();
    list.read_to_end(a, sb.bytes);
    VIntCursor c(sb.bytes);
    if (!mapping) {
      while (!c.at_end()) s.write_doc(c.next(), 0, {});
      return;
    }
    sb.u32s.clear();
    while (!c.at_end()) sb.u32s.push_back(mapping->get_new_doc_id(c.next()));
    std::sort(sb.u32s.begin(), sb.u32s.end());
    for (uint32_t d : sb.u32s) s.write_doc(d, 0, {});
  }
};
static_assert(sizeof(DocIdRecorder) == 32);

struct TermFrequencyRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t doc_freq = 0;

  void new_doc(uint32_t doc, MemoryArena& a) {
    ++doc_freq;
    current_doc = doc;
    ExpUnrolledLinkedListWriter(list, a).write_u32_vint(doc);
  }
  void record_position(uint32_t, MemoryArena&) { ++current_tf; }
  void close_doc(MemoryArena& a) {
    ExpUnrolledLinkedListWriter(list, a).write_u32_vint(current_tf);
    current_tf = 0;
  }
  uint32_t term_doc_freq() const { return doc_freq; }

  void serialize(const MemoryArena& a, const DocIdMapping* mapping, FieldSerializer& s, ScratchBuffers& sb) const {
    sb.bytes.clear();
    list.read_to_end(a, sb.bytes);
    VIntCursor c(sb.bytes);
    sb.pairs.clear();
    while (!c.at_end()) {
      const uint32_t doc = c.next();
      const uint32_t tf = c.at_end() ? current_tf : c.next();
      if (!mapping) {
        s.write_doc(doc, tf, {});
      } else {
        sb.pairs.emplace_back(mapping->get_new_doc_id(doc), tf);
      }
    }
    if (!mapping) return;
    std::sort(sb.pairs.begin(), sb.pairs.end());
    for (const auto& [d, tf] : sb.pairs) s.write_doc(d, tf, {});
  }
};
static_assert(sizeof(TermFrequencyRecorder) == 40);

struct TfAndPositionRecorder {
  ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t doc_freq = 0;

  void new_doc(uint32_t doc, MemoryArena& a) {
    current_doc = doc;
    ++doc_freq;
    ExpUnrolledLinkedListWriter(list, a).write_u32_vint(doc);
  }
  void record_position(uint32_t pos, MemoryArena& a) { ExpUnrolledLinkedListWriter(list, a).write_u32_vint(pos + 1); }
  void close_doc(MemoryArena& a) { ExpUnrolledLinkedListWriter(list, a).write_u32_vint(0); }
  uint32_t term_doc_freq() const { return doc_freq; }

  void serialize(const MemoryArena& a, const DocIdMapping* mapping, FieldSerializer& s, ScratchBuffers& sb) const {
    sb.bytes.clear();
    list.read_to_end(a, sb.bytes);
    VIntCursor c(sb.bytes);
    std::vector<uint32_t>& positions = sb.u32s;
    size_t collected = 0;
    while (!c.at_end()) {
      const uint32_t doc = c.next();
      positions.clear();
      while (!c.at_end()) {
        const uint32_t v = c.next();
        if (v == 0) break;
        positions.push_back(v - 1);
      }
      // Stored tokens of a pre-tokenized value may go backwards: their positions are written
      // in order rather than as negative deltas.
      if (!std::is_sorted(positions.begin(), positions.end())) std::sort(positions.begin(), positions.end());
      uint32_t prev = 0;
      for (uint32_t& p : positions) {
        const uint32_t d = p - prev;
        prev = p;
        p = d;
      }
      if (!mapping) {
        s.write_doc(doc, static_cast<uint32_t>(positions.size()), positions);
        continue;
      }
      if (collected == sb.docs_with_positions.size()) sb.docs_with_positions.emplace_back();
      auto& slot = sb.docs_with_positions[collected++];
      slot.first = mapping->get_new_doc_id(doc);
      slot.second.assign(positions.begin(), positions.end());
    }
    if (!mapping) return;
    std::sort(sb.docs_with_positions.begin(), sb.docs_with_positions.begin() + static_cast<ptrdiff_t>(collected),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t i = 0; i < collected; ++i) {
      const auto& [d, deltas] = sb.docs_with_positions[i];
      s.write_doc(d, static_cast<uint32_t>(deltas.size()), deltas);
    }
  }
};
static_assert(sizeof(TfAndPositionRecorder) == 36);

}  // namespace quorva::lumivar
