#pragma once
// TermList: the terms of one document of the memory index, immutable once built and shared by
// every copy of the index that holds the document: its distinct term ids (ascending, Elias-Fano
// with rank), running occurrence counts (Elias-Fano), the positions of all occurrences in (term
// id, position) order (directly addressable codes, counted but not read back) and a 16-bit
// binary fuse filter over the term ids that turns most non-matching documents away before the
// sequences are touched.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/succinct/binary_fuse.h"
#include "base/succinct/dac.h"
#include "base/succinct/elias_fano.h"
#include "lumivar/query/bm25.h"

namespace quorva::search {

// A token's position in its field; filter-field terms have position 0.
using FieldPosition = uint32_t;

// The most distinct terms that a prepared memory query holds.
inline constexpr size_t MAX_UNIQUE_QUERY_TERMS = 64;

// A query prepared against one memory index (built by the memory index from a search's terms):
// the ids of its terms that the index holds, strictly ascending, at most 64; one BM25 weight per
// search term, in ascending order of the search terms' ids; bit j of `filter_term_mask` set when
// term_ids[j] is a filter term (every one must be present), of `search_term_mask` when it is a
// search term (at least one must be present, and those present are scored).
struct PreparedMemoryPostingListQuery {
  std::vector<uint32_t> term_ids;
  std::vector<lumivar::Bm25Weight> weights;
  uint64_t filter_term_mask = 0;
  uint64_t search_term_mask = 0;
};

// The encoded sizes of a set of term lists, in bytes.
struct TermListBytes {
  uint64_t filter = 0;  // 2 bytes per fingerprint
  uint64_t term_ids = 0;
  uint64_t cumulative_freqs = 0;
  uint64_t positions = 0;

  uint64_t total() const { return filter + term_ids + cumulative_freqs + positions; }
  TermListBytes& operator+=(const TermListBytes& o);
  // Subtracting more than was added is a broken invariant of the caller.
  TermListBytes& operator-=(const TermListBytes& o);
  friend bool operator==(const TermListBytes&, const TermListBytes&) = default;
};

struct NonemptyTermList {
  succinct::EliasFano term_ids;
  succinct::EliasFano cumulative_freqs;
  succinct::DacVector positions;
  succinct::BinaryFuse16 term_filter;
};

class TermList {
 public:
  // The empty list.
  TermList() = default;
  // The list of one document's (term id, position) pairs, one per token occurrence, in any
  // order. An `Error` when a structure cannot be built (nothing is built then).
  static TermList create(std::vector<std::pair<uint32_t, FieldPosition>> pairs);

  bool empty() const { return list_ == nullptr; }

  // The distinct term ids, ascending.
  class TermIter {
   public:
    bool done() const { return !it_ || it_->done(); }
    uint32_t value() const { return static_cast<uint32_t>(it_->value()); }
    void next() { it_->next(); }

   private:
    friend class TermList;
    std::optional<succinct::EliasFano::Iterator> it_;
  };
  // Each distinct term's number of occurrences, in the order of `iter_terms`.
  class FreqIter {
   public:
    bool done() const { return !it_ || it_->done(); }
    uint32_t value() const { return static_cast<uint32_t>(it_->value() - prev_); }
    void next() {
      prev_ = it_->value();
      it_->next();
    }

   private:
    friend class TermList;
    std::optional<succinct::EliasFano::Iterator> it_;
    uint64_t prev_ = 0;
  };
  TermIter iter_terms() const;
  FreqIter iter_freqs() const;

  // Whether the document holds every filter term of the query and at least one search term.
  bool matches2(const PreparedMemoryPostingListQuery& query) const;
  // The match, and the BM25 score of the search terms present for a document of
  // `document_length` search-field tokens (no meaning without a match).
  std::pair<bool, float> matches2_with_score(const PreparedMemoryPostingListQuery& query,
                                             uint32_t document_length) const;

  TermListBytes bytes() const;

 private:
  // The pre-checks on the filter: false when the document certainly lacks a filter term or every
  // search term.
  bool may_match(const PreparedMemoryPostingListQuery& query) const;
  // Calls f(j, rank) for every query term j that the list holds, ascending; returns the mask of
  // those j.
  template <class F>
  uint64_t walk(const PreparedMemoryPostingListQuery& query, F&& f) const;

  std::shared_ptr<const NonemptyTermList> list_;
};

}  // namespace quorva::search
