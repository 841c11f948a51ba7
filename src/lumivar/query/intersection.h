#pragma once
// `Intersection`: the documents of all its children (AND), scored as the sum of their scores.
// The two rarest children (by size hint) drive the walk; they are term scorers held inline when
// both are term scorers. `Exclude`: the documents of one doc set that another does not hold.
// `RequiredOptionalScorer`: the documents of a required scorer, with the score of an optional
// one added where it also holds the document.
#include <memory>
#include <vector>

#include "lumivar/query/scorer.h"

namespace quorva::lumivar {

// An empty scorer for no scorer, the scorer itself for one, else the intersection, positioned on
// the first common document.
ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers);

template <class L>
class Intersection final : public Scorer {
 public:
  Intersection(L left, L right, std::vector<ScorerPtr> others)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {}
  Intersection(const Intersection&) = delete;
  Intersection& operator=(const Intersection&) = delete;

  uint32_t advance() override {
    auto& left = deref(left_);
    auto& right = deref(right_);
    uint32_t candidate = left.advance();
    for (;;) {
      for (;;) {
        const uint32_t r = right.seek(candidate);
        candidate = left.seek(r);
        if (candidate == r) break;
      }
      bool restart = false;
      for (ScorerPtr& o : others_) {
        const uint32_t s = o->seek(candidate);
        if (s > candidate) {
          candidate = left.seek(s);
          restart = true;
          break;
        }
      }
      if (!restart) return candidate;
    }
  }

  uint32_t seek(uint32_t target) override {
    deref(left_).seek(target);
    // The children in order, gathered once (the intersection does not move once built).
    if (all_.empty()) {
      all_.reserve(2 + others_.size());
      all_.push_back(&deref(left_));
      all_.push_back(&deref(right_));
      for (ScorerPtr& o : others_) all_.push_back(o.get());
    }
    return align_to_common_doc(std::span<DocSet*>(all_));
  }

  uint32_t doc() const override { return deref(left_).doc(); }
  uint32_t size_hint() const override { return deref(left_).size_hint(); }
  float score() override {
    float s = deref(left_).score() + deref(right_).score();
    for (ScorerPtr& o : others_) s += o->score();
    return s;
  }

 private:
  L left_;
  L right_;
  std::vector<ScorerPtr> others_;
  std::vector<DocSet*> all_;
};

class Exclude final : public Scorer {
 public:
  Exclude(ScorerPtr underlying, ScorerPtr excluding);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return underlying_->doc(); }
  uint32_t size_hint() const override { return underlying_->size_hint(); }
  float score() override { return underlying_->score(); }

 private:
  bool excluded(uint32_t d) { return excluding_->doc() <= d && excluding_->seek(d) == d; }
  ScorerPtr underlying_;
  ScorerPtr excluding_;
};

template <class A>
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(ScorerPtr required, ScorerPtr optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  uint32_t advance() override {
    cached_ = false;
    return required_->advance();
  }
  uint32_t seek(uint32_t target) override {
    cached_ = false;
    return required_->seek(target);
  }
  uint32_t doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  float score() override {
    if (cached_) return score_;
    const uint32_t d = doc();
    A acc{};
    acc.add(*required_);
    if (optional_->doc() <= d && optional_->seek(d) == d) acc.add(*optional_);
    score_ = acc.value();
    cached_ = true;
    return score_;
  }

 private:
  ScorerPtr required_;
  ScorerPtr optional_;
  bool cached_ = false;
  float score_ = 0.0f;
};

}  // namespace quorva::lumivar
