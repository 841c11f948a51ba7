#pragma once
// BM25 scoring of a term (or a group of terms) of one field: K1 = 1.2, B = 0.75.
//   idf(n, N) = ln(1 + (N - n + 0.5) / (n + 0.5))
//   weight = idf * (K1 + 1), times a boost
//   score(norm id, tf) = weight * tf / (tf + K1 * (1 - B + B * fieldnorm(id) / average))
// All per-term work (the idf and the 256 length norms) is done once per weight.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lumivar/schema/term.h"

namespace quorva::lumivar {

struct Explanation {
  float value = 0;
  std::string label;
  std::vector<Explanation> details;
  std::vector<std::string> notes;
  Explanation(std::string l, float v) : value(v), label(std::move(l)) {}
  void add_detail(Explanation e) { details.push_back(std::move(e)); }
  void add_note(std::string n) { notes.push_back(std::move(n)); }
};

// Corpus statistics for BM25.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual uint64_t total_num_tokens(Field field) const = 0;
  virtual uint64_t total_num_docs() const = 0;
  virtual uint64_t doc_freq(const Term& term) const = 0;
};

float idf(uint64_t doc_freq, uint64_t doc_count);

class Bm25Weight {
 public:
  // Requires doc_freq <= doc_count ("{} >= {}").
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t doc_count, float avg_fieldnorm);
  // Terms of one field (at least one): one term's idf, or the sum of several.
  static Bm25Weight for_terms(const Bm25StatisticsProvider& stats, const std::vector<Term>& terms);
  static Bm25Weight from_idf(Explanation idf_explanation, float avg_fieldnorm);

  Bm25Weight boost_by(float boost) const;
  // A copy whose length norms are computed for another average field length (same weight).
  Bm25Weight with_avg_fieldnorm(float avg) const;
  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return weight_ * (tf / (length_norms_[fieldnorm_id] + tf));
  }
  // No document of the term can score more: tf / (tf + K) stays below 1 for every field length
  // and frequency, so the weight itself bounds every score. (The score of the longest field
  // length at the largest frequency is no bound: a short field with a few occurrences scores
  // above it whenever the average field length is small.)
  float upper_bound_score() const { return weight_; }
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float length_norm(uint8_t id) const { return length_norms_[id]; }
  float avg_fieldnorm() const { return avg_fieldnorm_; }

 private:
  Bm25Weight(Explanation e, float w, float avg)
      : idf_explanation_(std::move(e)), weight_(w), avg_fieldnorm_(avg) {}
  Explanation idf_explanation_;
  float weight_;
  std::array<float, 256> length_norms_{};
  float avg_fieldnorm_;
};

}  // namespace quorva::lumivar
