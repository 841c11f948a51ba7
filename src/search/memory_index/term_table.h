#pragma once
// TermTable: the terms of a memory index, interned once each with a reference count (one per
// occurrence held by the index) and addressed by a 32-bit id, the index of the term's slot. A
// radix tree maps term bytes to ids and serves fuzzy lookups of search-field terms. Freed ids are
// reused, the most recently freed first.
//
// Copying a table is cheap: the copy shares its storage until one side writes. One writer at a
// time; copies may be read and dropped on other threads. A broken contract of the caller (an
// unknown id, releasing more than was taken, a distance above 2) stops the process.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumivar/schema/term.h"
#include "persistent_slab/slab.h"
#include "search/levenshtein_dfa.h"
#include "search/memory_index/art.h"
#include "search/memory_index/small_slice.h"

namespace quorva::search {

struct TermEntry {
  SmallSlice term;
  uint32_t refcount = 0;
};

// The five bytes that begin every string term of the search field (field id 3): its big-endian
// field id and the type code `s`.
std::string_view term_string_metadata_bits();

// One match of a fuzzy lookup.
struct FuzzyTermMatch {
  uint32_t term_id;
  uint8_t distance;
  std::string term;  // the whole term's bytes, header included
};

// The search-field terms that an automaton accepts, computed as they are pulled. The table must
// not change while the sequence is in use.
class FuzzyTerms {
 public:
  std::optional<FuzzyTermMatch> next();

 private:
  friend class TermTable;
  explicit FuzzyTerms(ArtIntersection<uint32_t, LevenshteinDfa> inner) : inner_(std::move(inner)) {}
  ArtIntersection<uint32_t, LevenshteinDfa> inner_;
};

class TermTable {
 public:
  // Interns one occurrence of the term and returns its id.
  uint32_t incref(const lumivar::Term& term) { return incref(bytes_of(term)); }
  uint32_t incref(std::string_view term);
  // Releases `count` occurrences of term `id`; the last release removes the term.
  void decref(uint32_t id, uint32_t count);
  // The search-field terms within `max_distance` (at most 2) of the term's text, or beginning
  // with such a word when `prefix`. The term's own field is not looked at. An `Error` when the
  // term is not a string term with UTF-8 text.
  FuzzyTerms get_fuzzy(const lumivar::Term& term, uint8_t max_distance, bool prefix) const {
    return get_fuzzy(bytes_of(term), max_distance, prefix);
  }
  FuzzyTerms get_fuzzy(std::string_view term, uint8_t max_distance, bool prefix) const;

  // The id of an interned term.
  std::optional<uint32_t> lookup(std::string_view term) const;
  std::optional<uint32_t> lookup(const lumivar::Term& term) const { return lookup(bytes_of(term)); }
  // The entry of id, or null.
  const TermEntry* get(uint32_t id) const { return slab_.get(id); }

  uint64_t num_terms() const { return slab_.len(); }
  bool empty() const { return slab_.is_empty(); }
  // The estimated memory use: 48 bytes per term, plus its length and 16 for a term of 16 bytes
  // or more (kept in a shared buffer).
  uint64_t size() const { return size_; }

  static std::string_view bytes_of(const lumivar::Term& term) {
    auto b = term.serialized();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  persistent_slab::Slab<TermEntry> slab_;
  Art<uint32_t> art_;
  uint64_t size_ = 0;
};

}  // namespace quorva::search
