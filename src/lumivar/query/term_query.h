#pragma once
// The single-term query: `TermQuery` binds to a `TermWeight` (the term's BM25 weight from corpus
// statistics), which opens a `TermScorer` per segment over the term's postings and the field's
// norms. The term scorer also exposes its postings blocks for block-max pruning.
#include <memory>
#include <optional>
#include <string>

#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/postings/segment_postings.h"
#include "lumivar/query/weight.h"

namespace quorva::lumivar {

class TermScorer final : public Scorer {
 public:
  // `segment_avg_fieldnorm`: the average field length the segment's postings were written with,
  // for which their blocks' stored best pairs hold; none when they do not bound this weight's
  // scores (the segment keeps no norms for the field, or scoring is off).
  TermScorer(SegmentPostings postings, FieldNormReader norms, Bm25Weight weight,
             std::optional<float> segment_avg_fieldnorm);

  uint32_t advance() override { return postings_.advance(); }
  uint32_t seek(uint32_t target) override { return postings_.seek(target); }
  uint32_t doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  float score() override {
    return weight_.score(norms_.norm_id(postings_.doc()), postings_.term_freq());
  }

  uint32_t term_freq() const { return postings_.term_freq(); }
  uint8_t fieldnorm_id() const { return norms_.norm_id(postings_.doc()); }
  // Whether the postings decode term frequencies (the field records them and they were asked for).
  bool reads_freqs() { return postings_.block_cursor().freq_mode() == FreqMode::kReadFreqs; }
  float max_score() const { return weight_.upper_bound_score(); }
  // An upper bound of the scores of the current block.
  float block_max_score() {
    const Bm25Weight* pair =
        use_stored_pairs_ ? (pair_weight_ ? &*pair_weight_ : &weight_) : nullptr;
    return postings_.block_cursor().block_max_score(norms_, weight_, pair, pair_scale_);
  }
  // The last document of the current block, `kDocEnd` past the last full block.
  uint32_t block_last_doc() { return postings_.block_cursor().skip_reader().last_doc_in_block(); }
  // Moves the skip reader to the block holding `target` without decoding it; the next `seek`
  // decodes it.
  void skip_blocks_to(uint32_t target) { postings_.block_cursor().skip_to(target); }

  const Bm25Weight& weight() const { return weight_; }
  Explanation explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }

 private:
  SegmentPostings postings_;
  FieldNormReader norms_;
  Bm25Weight weight_;
  bool use_stored_pairs_ = false;
  // Set when the segment's average differs from the weight's.
  std::optional<Bm25Weight> pair_weight_;
  float pair_scale_ = 1.0f;
};

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, IndexRecordOption option, Bm25Weight weight, bool scoring)
      : term_(std::move(term)), option_(option), bm25_(std::move(weight)), scoring_(scoring) {}

  TermScorer specialized_scorer(const SegmentReader& reader, float boost) const;
  ScorerPtr scorer(const SegmentReader& reader, float boost) const override;
  Explanation explain(const SegmentReader& reader, uint32_t doc) const override;
  uint32_t count(const SegmentReader& reader) const override;
  void for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const override;
  void for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const override;
  void for_each_pruning(float threshold, const SegmentReader& reader,
                        const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  const Bm25Weight& bm25() const { return bm25_; }

 private:
  Term term_;
  IndexRecordOption option_;
  Bm25Weight bm25_;
  bool scoring_;
};

class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}

  // `SchemaError` "Field \"name\" is not indexed." for a field that is not indexed.
  TermWeight specialized_weight(const EnableScoring& scoring) const;
  WeightPtr weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }
  QueryPtr box_clone() const override { return std::make_unique<TermQuery>(term_, option_); }
  // "TermQuery(Term(type=Str, field=0, \"abc\"))"
  std::string debug_string() const override { return "TermQuery(" + term_.debug_string() + ")"; }

  const Term& term() const { return term_; }

 private:
  Term term_;
  IndexRecordOption option_;
};

// Runs a single term scorer under a threshold, skipping whole blocks whose maximum is below it.
void block_wand_single_scorer(TermScorer& scorer, float threshold, const PruningCallback& callback);

}  // namespace quorva::lumivar
