#include "lumivar/query/bm25.h"

#include <cmath>

#include "base/error/panic.h"
#include "lumivar/fieldnorm/fieldnorm.h"

namespace quorva::lumivar {

namespace {
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
}  // namespace

float idf(uint64_t n, uint64_t N) {
  const float x = (static_cast<float>(N - n) + 0.5f) / (static_cast<float>(n) + 0.5f);
  return std::log(1.0f + x);
}

namespace {

void compute_length_norms(float avg, std::array<float, 256>& norms) {
  for (int i = 0; i < 256; ++i) {
    const float len = static_cast<float>(decode_norm(static_cast<uint8_t>(i)));
    norms[static_cast<size_t>(i)] = ((len * kB) / avg + (1.0f - kB)) * kK1;
  }
}

}  // namespace

Bm25Weight Bm25Weight::from_idf(Explanation e, float avg) {
  const float w = e.value * (1.0f + kK1);
  Bm25Weight b(std::move(e), w, avg);
  compute_length_norms(avg, b.length_norms_);
  return b;
}

Bm25Weight Bm25Weight::with_avg_fieldnorm(float avg) const {
  Bm25Weight b = *this;
  b.avg_fieldnorm_ = avg;
  compute_length_norms(avg, b.length_norms_);
  return b;
}

Bm25Weight Bm25Weight::for_one_term(uint64_t n, uint64_t N, float avg) {
  QUORVA_CHECK(n <= N, std::to_string(N) + " >= " + std::to_string(n));
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf(n, N));
  e.add_detail(Explanation("n, number of docs containing this term", static_cast<float>(n)));
  e.add_detail(Explanation("N, total number of docs", static_cast<float>(N)));
  return from_idf(std::move(e), avg);
}

Bm25Weight Bm25Weight::for_terms(const Bm25StatisticsProvider& stats,
                                 const std::vector<Term>& terms) {
  QUORVA_CHECK(!terms.empty(), "Bm25 requires at least one term");
  const Field field = terms[0].field();
  for (const Term& t : terms)
    QUORVA_CHECK(t.field() == field, "All terms must belong to the same field.");
  const uint64_t tokens = stats.total_num_tokens(field);
  const uint64_t docs = stats.total_num_docs();
  const float avg = static_cast<float>(tokens) / static_cast<float>(docs);
  if (terms.size() == 1) return for_one_term(stats.doc_freq(terms[0]), docs, avg);
  float sum = 0.0f;
  for (const Term& t : terms) sum += idf(stats.doc_freq(t), docs);
  return from_idf(Explanation("idf", sum), avg);
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight b = *this;
  b.weight_ = weight_ * boost;
  return b;
}

Explanation Bm25Weight::explain(uint8_t id, uint32_t term_freq) const {
  const float t = static_cast<float>(term_freq);
  const float norm = length_norms_[id];
  const float factor = t / (t + norm);
  Explanation e("TermQuery, product of...", weight_ * factor);
  e.add_detail(Explanation("(K1+1)", kK1 + 1.0f));
  e.add_detail(idf_explanation_);
  Explanation f("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  f.add_detail(Explanation("freq, occurrences of term within document", t));
  f.add_detail(Explanation("k1, term saturation parameter", kK1));
  f.add_detail(Explanation("b, length normalization parameter", kB));
  f.add_detail(Explanation("dl, length of field", static_cast<float>(decode_norm(id))));
  f.add_detail(Explanation("avgdl, average length of field", avg_fieldnorm_));
  e.add_detail(std::move(f));
  return e;
}

}  // namespace quorva::lumivar
