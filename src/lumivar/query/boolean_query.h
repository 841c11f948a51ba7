#pragma once
// Boolean and boost queries. A `BooleanQuery` joins clauses that must, should or must not match;
// per segment its weight intersects the `Must` scorers, unites the `Should` ones and excludes the
// `MustNot` ones. A pure disjunction of term scorers keeps them inline so that top-k search runs
// block-max WAND over them. A `BoostQuery` multiplies the scores of the query it wraps.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumivar/query/term_query.h"
#include "lumivar/query/weight.h"

namespace quorva::lumivar {

enum class Occur : uint8_t { kShould = 0, kMust = 1, kMustNot = 2 };
// "Should", "Must", "MustNot".
const char* occur_debug_name(Occur o);

class BooleanQuery final : public Query {
 public:
  explicit BooleanQuery(std::vector<std::pair<Occur, QueryPtr>> clauses)
      : clauses_(std::move(clauses)) {}

  WeightPtr weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override;
  QueryPtr box_clone() const override;
  // "BooleanQuery { subqueries: [(Should, TermQuery(...)), ...] }"
  std::string debug_string() const override;

  const std::vector<std::pair<Occur, QueryPtr>>& clauses() const { return clauses_; }

 private:
  std::vector<std::pair<Occur, QueryPtr>> clauses_;
};

// What combining the scorers of one occurrence gives: inline term scorers (for block-max WAND)
// or one boxed scorer.
struct GroupScorer {
  std::vector<TermScorer> terms;
  ScorerPtr boxed;
  bool is_terms() const { return boxed == nullptr; }
};

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, WeightPtr>> weights, bool scoring)
      : weights_(std::move(weights)), scoring_(scoring) {}

  ScorerPtr scorer(const SegmentReader& reader, float boost) const override;
  Explanation explain(const SegmentReader& reader, uint32_t doc) const override;
  void for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const override;
  void for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const override;
  void for_each_pruning(float threshold, const SegmentReader& reader,
                        const PruningCallback& callback) const override;

 private:
  template <class A>
  GroupScorer complex_scorer(const SegmentReader& reader, float boost) const;

  std::vector<std::pair<Occur, WeightPtr>> weights_;
  bool scoring_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(QueryPtr query, float boost) : query_(std::move(query)), boost_(boost) {}

  WeightPtr weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override { query_->query_terms(visitor); }
  QueryPtr box_clone() const override {
    return std::make_unique<BoostQuery>(query_->box_clone(), boost_);
  }
  // "Boost(query=TermQuery(...), boost=2)"
  std::string debug_string() const override;

 private:
  QueryPtr query_;
  float boost_;
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(WeightPtr weight, float boost) : weight_(std::move(weight)), boost_(boost) {}

  ScorerPtr scorer(const SegmentReader& reader, float boost) const override {
    return weight_->scorer(reader, boost * boost_);
  }
  Explanation explain(const SegmentReader& reader, uint32_t doc) const override;
  uint32_t count(const SegmentReader& reader) const override { return weight_->count(reader); }

 private:
  WeightPtr weight_;
  float boost_;
};

// Block-max WAND over term scorers: reports (through the callback, which returns the new
// threshold) every document whose summed score may beat the threshold, skipping documents and
// whole postings blocks that cannot.
void block_wand(std::vector<TermScorer> scorers, float threshold, const PruningCallback& callback);

}  // namespace quorva::lumivar
