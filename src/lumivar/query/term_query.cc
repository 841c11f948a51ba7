#include "lumivar/query/term_query.h"

#include "base/error/panic.h"
#include "base/text/quote.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

TermWeight TermQuery::specialized_weight(const EnableScoring& scoring) const {
  const Field field = term_.field();
  QUORVA_CHECK(field.id < scoring.schema().num_fields(),
               "assertion failed: the term's field is in the schema");
  const FieldEntry& entry = scoring.schema().get_field_entry(field);
  if (!entry.is_indexed())
    throw_schema_error("Field " + text::debug_quote(entry.name) + " is not indexed.");
  if (scoring.is_scoring_enabled()) {
    return TermWeight(term_, option_, Bm25Weight::for_terms(scoring.statistics(), {term_}), true);
  }
  return TermWeight(term_, IndexRecordOption::kBasic,
                    Bm25Weight::from_idf(Explanation("<no score>", 1.0f), 1.0f), false);
}

WeightPtr TermQuery::weight(const EnableScoring& scoring) const {
  return std::make_unique<TermWeight>(specialized_weight(scoring));
}

TermScorer::TermScorer(SegmentPostings postings, FieldNormReader norms, Bm25Weight weight,
                       std::optional<float> segment_avg)
    : postings_(std::move(postings)), norms_(std::move(norms)), weight_(std::move(weight)) {
  if (!segment_avg || !(*segment_avg > 0.0f)) return;
  use_stored_pairs_ = true;
  const float avg = weight_.avg_fieldnorm();
  if (*segment_avg == avg) return;
  // A stored pair is the block's best for the segment's average a0. Under another average a1 a
  // document's factor tf / (tf + K) changes by at most max(1, a1 / a0) (K shrinks by at most
  // that ratio when a1 > a0 and grows otherwise), so the pair's score under a0 times that ratio
  // bounds every score of the block; the margin covers the rounding of the float operations.
  pair_weight_ = weight_.with_avg_fieldnorm(*segment_avg);
  if (avg > *segment_avg) pair_scale_ = (avg / *segment_avg) * 1.00001f;
}

TermScorer TermWeight::specialized_scorer(const SegmentReader& reader, float boost) const {
  const Field field = term_.field();
  std::shared_ptr<const InvertedIndexReader> inverted = reader.inverted_index(field);
  std::optional<FieldNormReader> norms;
  if (scoring_) norms = reader.fieldnorms_readers().get_field(field);
  const bool has_norms = norms.has_value();
  if (!norms) norms = FieldNormReader::constant(reader.max_doc(), 1);
  Bm25Weight weight = bm25_.boost_by(boost);
  // The stored block maxima were chosen with the segment's own field norms and average length.
  std::optional<float> segment_avg;
  if (scoring_ && has_norms && reader.max_doc() > 0) {
    segment_avg =
        static_cast<float>(inverted->total_num_tokens()) / static_cast<float>(reader.max_doc());
  }
  if (std::optional<TermInfo> info = inverted->terms().get(term_.value_bytes())) {
    return TermScorer(inverted->read_postings_from_terminfo(*info, option_), std::move(*norms),
                      std::move(weight), segment_avg);
  }
  return TermScorer(SegmentPostings::empty(), std::move(*norms), std::move(weight), segment_avg);
}

ScorerPtr TermWeight::scorer(const SegmentReader& reader, float boost) const {
  return std::make_unique<TermScorer>(specialized_scorer(reader, boost));
}

uint32_t TermWeight::count(const SegmentReader& reader) const {
  if (const auto& alive = reader.alive_bitset())
    return specialized_scorer(reader, 1.0f).count(*alive);
  std::shared_ptr<const InvertedIndexReader> inverted = reader.inverted_index(term_.field());
  const std::optional<TermInfo> info = inverted->terms().get(term_.value_bytes());
  return info ? info->doc_freq : 0;
}

Explanation TermWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  TermScorer s = specialized_scorer(reader, 1.0f);
  if (s.doc() > doc || s.seek(doc) != doc) throw_does_not_match(doc);
  Explanation e = s.explain();
  e.add_note("Term=" + term_.debug_string());
  return e;
}

void TermWeight::for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const {
  TermScorer s = specialized_scorer(reader, 1.0f);
  for_each_scorer(s, callback);
}

void TermWeight::for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const {
  TermScorer s = specialized_scorer(reader, 1.0f);
  for_each_docset(s, callback);
}

void TermWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                  const PruningCallback& callback) const {
  TermScorer s = specialized_scorer(reader, 1.0f);
  block_wand_single_scorer(s, threshold, callback);
}

void block_wand_single_scorer(TermScorer& scorer, float threshold,
                              const PruningCallback& callback) {
  uint32_t doc = scorer.doc();
  for (;;) {
    // Skip the blocks that cannot beat the threshold (one equal to it is still decoded).
    while (scorer.block_max_score() < threshold) {
      const uint32_t last = scorer.block_last_doc();
      if (last == kDocEnd) return;
      doc = last + 1;
      scorer.skip_blocks_to(doc);
    }
    doc = scorer.seek(doc);
    if (doc == kDocEnd) return;
    for (;;) {
      const float s = scorer.score();
      if (s > threshold) threshold = callback(doc, s);
      if (doc == scorer.block_last_doc()) {
        ++doc;
        scorer.skip_blocks_to(doc);
        break;
      }
      doc = scorer.advance();
      if (doc == kDocEnd) return;
    }
  }
}

}  // namespace quorva::lumivar
