#pragma once
// Internal point offsets, scores and the scored point of every vector search.
//
// Scores are similarities: larger is better everywhere in the engine. Scored points compare by
// score only, under a total order in which NaN is greater than every number and equal to every
// other NaN (negative and positive zero are equal); the offset never breaks ties.
#include <cmath>
#include <compare>
#include <cstdint>

namespace quorva::brenix_common {

// The internal offset of a point in one segment: it indexes every storage, flag set and index.
using PointOffsetType = uint32_t;
// A 32-bit similarity score.
using ScoreType = float;

// The total order of scores used by the top-k queues.
inline std::weak_ordering compare_scores(ScoreType a, ScoreType b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) {
    if (a_nan && b_nan) return std::weak_ordering::equivalent;
    return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

struct ScoredPointOffset {
  PointOffsetType idx = 0;
  ScoreType score = 0.0f;

  // By score only (see above).
  friend std::weak_ordering operator<=>(const ScoredPointOffset& a, const ScoredPointOffset& b) {
    return compare_scores(a.score, b.score);
  }
  friend bool operator==(const ScoredPointOffset& a, const ScoredPointOffset& b) {
    return compare_scores(a.score, b.score) == 0;
  }
};

}  // namespace quorva::brenix_common
