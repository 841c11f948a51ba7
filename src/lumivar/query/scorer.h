#pragma once
// `Scorer`: a doc set that also scores its current document, and the generic pieces built on
// doc sets: the empty scorer, the doc set over a stored bitset, the score accumulators of unions
// and of required-plus-optional scorers, and the alignment of several doc sets on one document.
//
// Scorers have one owner. Combinators own their children, either boxed (`ScorerPtr`) or, for
// term scorers, inline; a boxed scorer is recognised as a `TermScorer` by `dynamic_cast`.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "lumivar/common/bitset.h"
#include "lumivar/query/docset.h"

namespace quorva::lumivar {

class Scorer : public DocSet {
 public:
  // The score of the current document (asked only while it is not `kDocEnd`).
  virtual float score() = 0;
};

using ScorerPtr = std::unique_ptr<Scorer>;

class EmptyScorer final : public Scorer {
 public:
  uint32_t advance() override { return kDocEnd; }
  uint32_t seek(uint32_t) override { return kDocEnd; }
  size_t fill_buffer(std::span<uint32_t>) override { return 0; }
  uint32_t doc() const override { return kDocEnd; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  float score() override { return 0.0f; }
};

// Accumulators: `add` reads a scorer's current score, `value` is the result, `reset` starts over.
struct DoNothingCombiner {
  template <class S>
  void add(S&) {}
  void reset() {}
  float value() const { return 1.0f; }
};

struct SumWithCoordsCombiner {
  float sum = 0.0f;
  template <class S>
  void add(S& s) {
    sum += s.score();
  }
  void reset() { sum = 0.0f; }
  float value() const { return sum; }
};

// The documents of a stored bitset, in increasing order.
class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(ReadOnlyBitSet bits);
  uint32_t advance() override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(bits_.len()); }

 private:
  ReadOnlyBitSet bits_;
  uint32_t word_ = 0;
  TinySet current_;
  uint32_t doc_ = 0;
};

// The element behind a child of a combinator: boxed scorers and inline values alike.
template <class S>
inline S& deref(S& s) {
  return s;
}
template <class S>
inline S& deref(std::unique_ptr<S>& s) {
  return *s;
}
template <class S>
inline const S& deref(const std::unique_ptr<S>& s) {
  return *s;
}

// Seeks every doc set to the first document they all hold (`kDocEnd` when one runs out); the list
// is not empty.
template <class D>
uint32_t align_to_common_doc(std::span<D*> sets) {
  uint32_t candidate = 0;
  for (D* d : sets) candidate = std::max(candidate, d->doc());
  for (;;) {
    bool restart = false;
    for (D* d : sets) {
      const uint32_t r = d->seek(candidate);
      if (r > candidate) {
        candidate = d->doc();
        restart = true;
        break;
      }
    }
    if (!restart) return candidate;
  }
}

}  // namespace quorva::lumivar
