// Built with -ffp-contract=off: every score is evaluated in exactly the order written.
#include "vector_engine/segment/data_types/query.h"

#include <algorithm>
#include <cmath>

namespace quorva::segment {

ScoreType reco_score(ScoreType p, ScoreType n) {
  float m;
  float s;
  if (p > n) {
    m = p;
    s = 0.5f;
  } else {
    m = n;
    s = -0.5f;
  }
  const float denominator = std::fabs(m) + 1.0f;
  const float q = m / denominator;
  const float shifted = q + 1.0f;
  return s * shifted;
}

ScoreType discovery_score(int32_t rank_sum, ScoreType s) {
  const float denominator = std::fabs(s) + 1.0f;
  const float q = s / denominator;
  const float shifted = q + 1.0f;
  const float fraction = shifted * 0.5f;
  return static_cast<float>(rank_sum) + fraction;
}

ScoreType context_loss(ScoreType p, ScoreType n) {
  const float d = p - n;
  float c = d + (-1.1920929e-7f);
  // minNum(c, +0.0): a NaN gives +0.0, a positive value +0.0.
  if (std::isnan(c) || c > 0.0f) c = 0.0f;
  const float denominator = std::fabs(c) + 1.0f;
  return c / denominator;
}

}  // namespace quorva::segment
