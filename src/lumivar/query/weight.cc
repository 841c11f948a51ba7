#include "lumivar/query/weight.h"

#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback) {
  for (uint32_t d = scorer.doc(); d != kDocEnd; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_docset(DocSet& docs, const DocCallback& callback) {
  for (uint32_t d = docs.doc(); d != kDocEnd; d = docs.advance()) callback(d);
}

void for_each_above_threshold(Scorer& scorer, float threshold, const PruningCallback& callback) {
  for (uint32_t d = scorer.doc(); d != kDocEnd; d = scorer.advance()) {
    const float s = scorer.score();
    if (s > threshold) threshold = callback(d, s);
  }
}

uint32_t Weight::count(const SegmentReader& reader) const {
  ScorerPtr s = scorer(reader, 1.0f);
  if (const auto& alive = reader.alive_bitset()) return s->count(*alive);
  return s->count_including_deleted();
}

void Weight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  ScorerPtr s = scorer(reader, 1.0f);
  for_each_scorer(*s, callback);
}

void Weight::for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const {
  ScorerPtr s = scorer(reader, 1.0f);
  for_each_docset(*s, callback);
}

void Weight::for_each_pruning(float threshold, const SegmentReader& reader,
                              const PruningCallback& callback) const {
  ScorerPtr s = scorer(reader, 1.0f);
  for_each_above_threshold(*s, threshold, callback);
}

Explanation Query::explain(const Searcher& searcher, DocAddress address) const {
  const WeightPtr w = weight(EnableScoring::enabled_from_searcher(searcher));
  return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

uint64_t Query::count(const Searcher& searcher) const {
  const WeightPtr w = weight(EnableScoring::disabled(searcher.schema(), &searcher));
  uint64_t n = 0;
  for (const SegmentReader& r : searcher.segment_readers()) n += w->count(r);
  return n;
}

void throw_does_not_match(uint32_t doc) {
  throw_invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

}  // namespace quorva::lumivar
