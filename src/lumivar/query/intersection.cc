#include "lumivar/query/intersection.h"

#include <algorithm>

#include "lumivar/query/term_query.h"

namespace quorva::lumivar {

ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  std::stable_sort(scorers.begin(), scorers.end(), [](const ScorerPtr& a, const ScorerPtr& b) {
    return a->size_hint() < b->size_hint();
  });
  std::vector<Scorer*> all;
  for (ScorerPtr& s : scorers) all.push_back(s.get());
  if (align_to_common_doc(std::span<Scorer*>(all)) == kDocEnd)
    return std::make_unique<EmptyScorer>();
  std::vector<ScorerPtr> others;
  for (size_t i = 2; i < scorers.size(); ++i) others.push_back(std::move(scorers[i]));
  auto* left = dynamic_cast<TermScorer*>(scorers[0].get());
  auto* right = dynamic_cast<TermScorer*>(scorers[1].get());
  if (left && right) {
    return std::make_unique<Intersection<TermScorer>>(std::move(*left), std::move(*right),
                                                      std::move(others));
  }
  return std::make_unique<Intersection<ScorerPtr>>(std::move(scorers[0]), std::move(scorers[1]),
                                                   std::move(others));
}

Exclude::Exclude(ScorerPtr underlying, ScorerPtr excluding)
    : underlying_(std::move(underlying)), excluding_(std::move(excluding)) {
  while (underlying_->doc() != kDocEnd && excluded(underlying_->doc())) underlying_->advance();
}

uint32_t Exclude::advance() {
  for (;;) {
    const uint32_t d = underlying_->advance();
    if (d == kDocEnd) return kDocEnd;
    if (!excluded(d)) return d;
  }
}

uint32_t Exclude::seek(uint32_t target) {
  const uint32_t c = underlying_->seek(target);
  if (c == kDocEnd || !excluded(c)) return c;
  return advance();
}

}  // namespace quorva::lumivar
