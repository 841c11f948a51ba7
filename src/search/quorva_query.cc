#include "search/quorva_query.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/panic.h"
#include "lumivar/query/intersection.h"

namespace quorva::search {

using lumivar::kDocEnd;

std::string AliveDocuments::debug_string() const {
  std::string ids;
  for (uint32_t d : memory_deleted) ids += (ids.empty() ? "" : ", ") + std::to_string(d);
  return fmt::format("AliveDocuments {{ memory_deleted: {{{}}}, num_segment_alive: {} }}", ids,
                     num_segment_alive);
}

AliveDocumentsScorer::AliveDocumentsScorer(const AliveDocuments& alive)
    : bits_(alive.alive_bitset), memory_deleted_(alive.memory_deleted) {
  const uint64_t set = alive.alive_bitset.len();
  size_hint_ =
      set > memory_deleted_.size() ? static_cast<uint32_t>(set - memory_deleted_.size()) : 0;
  doc_ = bits_.doc();
  skip_memory_deleted();
}

uint32_t AliveDocumentsScorer::skip_memory_deleted() {
  while (doc_ != kDocEnd && memory_deleted_.contains(doc_)) doc_ = bits_.advance();
  return doc_;
}

uint32_t AliveDocumentsScorer::advance() {
  if (doc_ == kDocEnd) return doc_;
  doc_ = bits_.advance();
  return skip_memory_deleted();
}

uint32_t AliveDocumentsScorer::seek(uint32_t target) {
  if (doc_ >= target) return doc_;
  doc_ = bits_.seek(target);
  return skip_memory_deleted();
}

namespace {

// Seeks both to their first common document.
uint32_t align(lumivar::Scorer& left, lumivar::Scorer& right) {
  uint32_t target = std::max(left.doc(), right.doc());
  for (;;) {
    const uint32_t l = left.seek(target);
    if (l > target) {
      target = l;
      continue;
    }
    const uint32_t r = right.seek(target);
    if (r > target) {
      target = r;
      continue;
    }
    return target;
  }
}

// The documents of both sides; only the OR side scores.
class QuorvaIntersection final : public lumivar::Scorer {
 public:
  QuorvaIntersection(lumivar::ScorerPtr left, lumivar::ScorerPtr right, bool or_is_left)
      : left_(std::move(left)), right_(std::move(right)), or_is_left_(or_is_left) {}
  uint32_t advance() override {
    if (left_->doc() == kDocEnd) return kDocEnd;
    left_->advance();
    return align(*left_, *right_);
  }
  uint32_t seek(uint32_t target) override {
    left_->seek(target);
    return align(*left_, *right_);
  }
  uint32_t doc() const override { return left_->doc(); }
  uint32_t size_hint() const override { return left_->size_hint(); }
  float score() override { return or_is_left_ ? left_->score() : right_->score(); }

 private:
  lumivar::ScorerPtr left_;
  lumivar::ScorerPtr right_;
  bool or_is_left_;
};

class QuorvaSearchWeight final : public lumivar::Weight {
 public:
  QuorvaSearchWeight(std::vector<lumivar::WeightPtr> and_weights, lumivar::WeightPtr or_weight,
                     AliveDocuments alive)
      : and_weights_(std::move(and_weights)),
        or_weight_(std::move(or_weight)),
        alive_(std::move(alive)) {}

  lumivar::ScorerPtr scorer(const lumivar::SegmentReader& reader, float boost) const override {
    std::vector<lumivar::ScorerPtr> and_part;
    and_part.push_back(std::make_unique<AliveDocumentsScorer>(alive_));
    for (const auto& w : and_weights_) and_part.push_back(w->scorer(reader, boost));
    lumivar::ScorerPtr or_scorer = or_weight_->scorer(reader, boost);
    lumivar::ScorerPtr and_scorer = and_part.size() == 1
                                        ? std::move(and_part.front())
                                        : lumivar::intersect_scorers(std::move(and_part));
    // The cheaper side drives the walk; on a tie the AND side leads.
    const bool or_is_left = or_scorer->size_hint() < and_scorer->size_hint();
    lumivar::ScorerPtr left = or_is_left ? std::move(or_scorer) : std::move(and_scorer);
    lumivar::ScorerPtr right = or_is_left ? std::move(and_scorer) : std::move(or_scorer);
    if (align(*left, *right) == kDocEnd) return std::make_unique<lumivar::EmptyScorer>();
    return std::make_unique<QuorvaIntersection>(std::move(left), std::move(right), or_is_left);
  }

  lumivar::Explanation explain(const lumivar::SegmentReader& reader, uint32_t doc) const override {
    lumivar::ScorerPtr s = scorer(reader, 1.0f);
    if (s->seek(doc) != doc) lumivar::throw_does_not_match(doc);
    lumivar::Explanation e("QuorvaSearchWeight", s->score());
    try {
      e.add_detail(or_weight_->explain(reader, doc));
    } catch (const std::exception&) {
      // The score stands without its breakdown.
    }
    return e;
  }

 private:
  std::vector<lumivar::WeightPtr> and_weights_;
  lumivar::WeightPtr or_weight_;
  AliveDocuments alive_;
};

std::vector<std::pair<lumivar::Occur, lumivar::QueryPtr>> clone_clauses(
    const lumivar::BooleanQuery& q) {
  std::vector<std::pair<lumivar::Occur, lumivar::QueryPtr>> out;
  for (const auto& [occur, query] : q.clauses()) out.emplace_back(occur, query->box_clone());
  return out;
}

}  // namespace

lumivar::QueryPtr QuorvaSearchQuery::make(std::vector<OrTerm> or_terms,
                                          std::vector<lumivar::Term> and_terms,
                                          AliveDocuments alive) {
  std::vector<std::pair<lumivar::Occur, lumivar::QueryPtr>> clauses;
  for (OrTerm& t : or_terms) {
    clauses.emplace_back(lumivar::Occur::kShould,
                         std::make_unique<lumivar::BoostQuery>(
                             std::make_unique<lumivar::TermQuery>(
                                 std::move(t.term), lumivar::IndexRecordOption::kWithFreqs),
                             t.bm25_boost));
  }
  std::vector<lumivar::TermQuery> and_queries;
  for (lumivar::Term& t : and_terms) {
    and_queries.emplace_back(std::move(t), lumivar::IndexRecordOption::kBasic);
  }
  return lumivar::QueryPtr(new QuorvaSearchQuery(lumivar::BooleanQuery(std::move(clauses)),
                                                 std::move(and_queries), std::move(alive)));
}

lumivar::WeightPtr QuorvaSearchQuery::weight(const lumivar::EnableScoring& scoring) const {
  lumivar::WeightPtr or_weight = or_query_.weight(scoring);
  QUORVA_CHECK(scoring.searcher() != nullptr, "EnableScoring is missing searcher");
  const auto no_scoring = lumivar::EnableScoring::disabled(scoring.schema(), scoring.searcher());
  std::vector<lumivar::WeightPtr> and_weights;
  for (const auto& q : and_queries_) and_weights.push_back(q.weight(no_scoring));
  return std::make_unique<QuorvaSearchWeight>(std::move(and_weights), std::move(or_weight),
                                              alive_documents_);
}

void QuorvaSearchQuery::query_terms(const lumivar::TermVisitor& visitor) const {
  or_query_.query_terms(visitor);
  for (const auto& q : and_queries_) q.query_terms(visitor);
}

lumivar::QueryPtr QuorvaSearchQuery::box_clone() const {
  return lumivar::QueryPtr(new QuorvaSearchQuery(lumivar::BooleanQuery(clone_clauses(or_query_)),
                                                 and_queries_, alive_documents_));
}

std::string QuorvaSearchQuery::debug_string() const {
  std::string ands;
  for (const auto& q : and_queries_) ands += (ands.empty() ? "" : ", ") + q.debug_string();
  return fmt::format("QuorvaSearchQuery {{ or_query: {}, and_queries: [{}], alive_documents: {} }}",
                     or_query_.debug_string(), ands, alive_documents_.debug_string());
}

Bm25StatsProvider::Bm25StatsProvider(const std::vector<OrTerm>& or_terms,
                                     const std::map<uint32_t, uint64_t>& num_terms_by_field,
                                     uint64_t num_documents)
    : num_terms_by_field_(num_terms_by_field), num_documents_(num_documents) {
  for (const OrTerm& t : or_terms) doc_frequencies_[t.term] = t.doc_frequency;
}

uint64_t Bm25StatsProvider::total_num_tokens(lumivar::Field field) const {
  auto it = num_terms_by_field_.find(field.id);
  return it == num_terms_by_field_.end() ? 0 : it->second;
}

uint64_t Bm25StatsProvider::doc_freq(const lumivar::Term& term) const {
  auto it = doc_frequencies_.find(term);
  return it == doc_frequencies_.end() ? 0 : it->second;
}

}  // namespace quorva::search
