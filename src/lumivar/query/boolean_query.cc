#include "lumivar/query/boolean_query.h"

#include <algorithm>
#include <charconv>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "lumivar/query/intersection.h"
#include "lumivar/query/union.h"

namespace quorva::lumivar {

const char* occur_debug_name(Occur o) {
  switch (o) {
    case Occur::kShould:
      return "Should";
    case Occur::kMust:
      return "Must";
    case Occur::kMustNot:
      return "MustNot";
  }
  return "Should";
}

// --- Boolean query

WeightPtr BooleanQuery::weight(const EnableScoring& scoring) const {
  std::vector<std::pair<Occur, WeightPtr>> weights;
  weights.reserve(clauses_.size());
  for (const auto& [occur, query] : clauses_) weights.emplace_back(occur, query->weight(scoring));
  return std::make_unique<BooleanWeight>(std::move(weights), scoring.is_scoring_enabled());
}

void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& clause : clauses_) clause.second->query_terms(visitor);
}

QueryPtr BooleanQuery::box_clone() const {
  std::vector<std::pair<Occur, QueryPtr>> clauses;
  for (const auto& [occur, query] : clauses_) clauses.emplace_back(occur, query->box_clone());
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

std::string BooleanQuery::debug_string() const {
  std::string s = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (i > 0) s += ", ";
    s += "(";
    s += occur_debug_name(clauses_[i].first);
    s += ", " + clauses_[i].second->debug_string() + ")";
  }
  return s + "] }";
}

// --- Grouping the clauses of one segment

namespace {

GroupScorer boxed(ScorerPtr s) {
  GroupScorer g;
  g.boxed = std::move(s);
  return g;
}

template <class A>
ScorerPtr box_group_scorer(GroupScorer g) {
  if (g.is_terms()) return Union<TermScorer, A>::build(std::move(g.terms));
  return std::move(g.boxed);
}

template <class A>
GroupScorer scorer_union(std::vector<ScorerPtr> scorers) {
  QUORVA_CHECK(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return boxed(std::move(scorers[0]));
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(), [](const ScorerPtr& s) {
    return dynamic_cast<TermScorer*>(s.get()) != nullptr;
  });
  if (!all_terms) return boxed(Union<ScorerPtr, A>::build(std::move(scorers)));
  std::vector<TermScorer> terms;
  terms.reserve(scorers.size());
  for (ScorerPtr& s : scorers) terms.push_back(std::move(*static_cast<TermScorer*>(s.get())));
  if (std::all_of(terms.begin(), terms.end(), [](TermScorer& t) { return t.reads_freqs(); })) {
    GroupScorer g;
    g.terms = std::move(terms);
    return g;
  }
  return boxed(Union<TermScorer, A>::build(std::move(terms)));
}

}  // namespace

template <class A>
GroupScorer BooleanWeight::complex_scorer(const SegmentReader& reader, float boost) const {
  std::vector<ScorerPtr> should, must, must_not;
  for (const auto& [occur, weight] : weights_) {
    ScorerPtr s = weight->scorer(reader, boost);
    switch (occur) {
      case Occur::kShould:
        should.push_back(std::move(s));
        break;
      case Occur::kMust:
        must.push_back(std::move(s));
        break;
      case Occur::kMustNot:
        must_not.push_back(std::move(s));
        break;
    }
  }
  std::optional<GroupScorer> should_group;
  if (!should.empty()) should_group = scorer_union<A>(std::move(should));
  ScorerPtr exclude;
  if (!must_not.empty())
    exclude =
        box_group_scorer<DoNothingCombiner>(scorer_union<DoNothingCombiner>(std::move(must_not)));
  ScorerPtr must_scorer;
  if (!must.empty()) must_scorer = intersect_scorers(std::move(must));

  GroupScorer positive;
  if (must_scorer && should_group) {
    if (scoring_) {
      positive = boxed(std::make_unique<RequiredOptionalScorer<A>>(
          std::move(must_scorer), box_group_scorer<A>(std::move(*should_group))));
    } else {
      positive = boxed(std::move(must_scorer));
    }
  } else if (must_scorer) {
    positive = boxed(std::move(must_scorer));
  } else if (should_group) {
    positive = std::move(*should_group);
  } else {
    return boxed(std::make_unique<EmptyScorer>());
  }
  if (exclude)
    return boxed(
        std::make_unique<Exclude>(box_group_scorer<A>(std::move(positive)), std::move(exclude)));
  return positive;
}

ScorerPtr BooleanWeight::scorer(const SegmentReader& reader, float boost) const {
  if (weights_.empty()) return std::make_unique<EmptyScorer>();
  if (weights_.size() == 1) {
    if (weights_[0].first == Occur::kMustNot) return std::make_unique<EmptyScorer>();
    return weights_[0].second->scorer(reader, boost);
  }
  if (scoring_)
    return box_group_scorer<SumWithCoordsCombiner>(
        complex_scorer<SumWithCoordsCombiner>(reader, boost));
  return box_group_scorer<DoNothingCombiner>(complex_scorer<DoNothingCombiner>(reader, boost));
}

void BooleanWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                     const PruningCallback& callback) const {
  GroupScorer g = complex_scorer<SumWithCoordsCombiner>(reader, 1.0f);
  if (g.is_terms()) {
    block_wand(std::move(g.terms), threshold, callback);
  } else {
    for_each_above_threshold(*g.boxed, threshold, callback);
  }
}

void BooleanWeight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  ScorerPtr s =
      box_group_scorer<SumWithCoordsCombiner>(complex_scorer<SumWithCoordsCombiner>(reader, 1.0f));
  for_each_scorer(*s, callback);
}

void BooleanWeight::for_each_no_score(const SegmentReader& reader,
                                      const DocCallback& callback) const {
  ScorerPtr s =
      box_group_scorer<SumWithCoordsCombiner>(complex_scorer<DoNothingCombiner>(reader, 1.0f));
  for_each_docset(*s, callback);
}

Explanation BooleanWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  ScorerPtr s = scorer(reader, 1.0f);
  if (s->seek(doc) != doc) throw_does_not_match(doc);
  if (!scoring_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. Sum of ...", s->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::kMustNot) continue;
    try {
      e.add_detail(weight->explain(reader, doc));
    } catch (const errors::Error&) {
      // A clause that does not match the document is left out.
    }
  }
  return e;
}

// --- Boost

namespace {

std::string shortest_float(float f) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

}  // namespace

WeightPtr BoostQuery::weight(const EnableScoring& scoring) const {
  WeightPtr inner = query_->weight(scoring);
  if (!scoring.is_scoring_enabled()) return inner;
  return std::make_unique<BoostWeight>(std::move(inner), boost_);
}

std::string BoostQuery::debug_string() const {
  return "Boost(query=" + query_->debug_string() + ", boost=" + shortest_float(boost_) + ")";
}

Explanation BoostWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  ScorerPtr s = scorer(reader, 1.0f);
  if (s->seek(doc) != doc) throw_does_not_match(doc);
  Explanation e("Boost x" + shortest_float(boost_) + " of ...", s->score());
  e.add_detail(weight_->explain(reader, doc));
  return e;
}

// --- Block-max WAND

namespace {

struct WandEntry {
  TermScorer* scorer;
  float max_score;
  uint32_t doc() const { return scorer->doc(); }
};

void bubble_forward(std::vector<WandEntry>& list, size_t i) {
  while (i + 1 < list.size() && list[i + 1].doc() < list[i].doc()) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

// A stable insertion sort: the list is short and nearly sorted, and nothing is allocated.
void sort_by_doc(std::vector<WandEntry>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    const WandEntry e = list[i];
    const uint32_t d = e.doc();
    size_t j = i;
    while (j > 0 && list[j - 1].doc() > d) {
      list[j] = list[j - 1];
      --j;
    }
    list[j] = e;
  }
}

// Moves on the pivot entry with the largest max score, past the smallest last doc of the pivot
// entries' current blocks (or to the first doc after them, when that is lower).
void skip_past_low_blocks(std::vector<WandEntry>& list, size_t pivot_len) {
  size_t candidate = pivot_len - 1;
  float best = list[candidate].max_score;
  uint32_t target = list[candidate].scorer->block_last_doc();
  for (size_t i = pivot_len - 1; i-- > 0;) {
    target = std::min(target, list[i].scorer->block_last_doc());
    if (list[i].max_score > best) {
      best = list[i].max_score;
      candidate = i;
    }
  }
  if (target != kDocEnd) ++target;
  for (size_t i = pivot_len; i < list.size(); ++i) target = std::min(target, list[i].doc());
  list[candidate].scorer->seek(target);
  bubble_forward(list, candidate);
}

}  // namespace

void block_wand(std::vector<TermScorer> scorers, float threshold, const PruningCallback& callback) {
  std::vector<WandEntry> list;
  list.reserve(scorers.size());
  for (TermScorer& s : scorers) list.push_back(WandEntry{&s, s.max_score()});
  sort_by_doc(list);
  while (!list.empty()) {
    // The pivot: the first entry at which the summed max scores exceed the threshold.
    float sum = 0.0f;
    size_t before = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      sum += list[i].max_score;
      if (sum > threshold) {
        before = i;
        break;
      }
    }
    if (before == list.size()) return;
    const uint32_t pivot_doc = list[before].doc();
    if (pivot_doc == kDocEnd) return;
    size_t pivot_len = before + 1;
    while (pivot_len < list.size() && list[pivot_len].doc() == pivot_doc) ++pivot_len;

    // The bound of the current blocks around the pivot.
    float block_sum = 0.0f;
    for (size_t i = 0; i < pivot_len; ++i) {
      list[i].scorer->skip_blocks_to(pivot_doc);
      block_sum += list[i].scorer->block_max_score();
    }
    if (!(block_sum > threshold)) {
      skip_past_low_blocks(list, pivot_len);
      continue;
    }

    // Align the entries before the pivot on it.
    bool realigned = false;
    for (size_t i = before; i-- > 0;) {
      const uint32_t d = list[i].scorer->seek(pivot_doc);
      if (d != pivot_doc) {
        if (d == kDocEnd) {
          list[i] = list.back();
          list.pop_back();
        }
        bubble_forward(list, i);
        realigned = true;
        break;
      }
    }
    if (realigned) continue;

    float score = 0.0f;
    for (size_t i = 0; i < pivot_len; ++i) score += list[i].scorer->score();
    if (score > threshold) threshold = callback(pivot_doc, score);

    for (size_t i = 0; i < pivot_len; ++i) list[i].scorer->advance();
    for (size_t i = 0; i < list.size();) {
      if (list[i].doc() == kDocEnd) {
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
    sort_by_doc(list);
  }
}

}  // namespace quorva::lumivar
