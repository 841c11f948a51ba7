#pragma once
// The query of one vector search, and the three example-based query kinds.
//
// `QueryVector` is `Nearest` (one vector), `Recommend`, `Discovery` or `Context`. The example
// kinds are generic over their vector type: engine vectors inside a QueryVector, dense lists for
// the dense storages, sparse vectors for the sparse storage, encoded queries for quantized codes.
// `transform` converts every vector in the kind's own order (recommendation: positives then
// negatives; discovery: the target, then each pair's positive and negative; context: each pair's
// positive and negative) and stops at the first conversion that throws: no partial query is left.
// `score_by` evaluates the similarity of every example once, in the same order, and combines them
// into one score.
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/segment/data_types/vectors.h"

namespace quorva::segment {

using brenix_common::ScoreType;

// The IEEE 754 total order key of a float: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline int32_t total_order_key(float f) {
  const auto bits = static_cast<int32_t>(std::bit_cast<uint32_t>(f));
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// The recommendation score of the best positive and best negative similarities (negative
// infinity for an empty list).
ScoreType reco_score(ScoreType best_positive, ScoreType best_negative);
// The discovery score of a rank sum and the target's similarity.
ScoreType discovery_score(int32_t rank_sum, ScoreType target_similarity);
// The context loss of one pair.
ScoreType context_loss(ScoreType positive, ScoreType negative);

template <typename T>
struct RecoQuery {
  std::vector<T> positives;
  std::vector<T> negatives;

  template <typename F>
  ScoreType score_by(F&& sim) const {
    auto best = [&](const std::vector<T>& list) {
      float b = -std::numeric_limits<float>::infinity();
      bool first = true;
      for (const T& v : list) {
        const float s = sim(v);
        if (first || total_order_key(s) >= total_order_key(b)) b = s;
        first = false;
      }
      return b;
    };
    const float p = best(positives);
    const float n = best(negatives);
    return reco_score(p, n);
  }

  template <typename U, typename F>
  RecoQuery<U> transform(F&& conv) && {
    RecoQuery<U> out;
    out.positives.reserve(positives.size());
    for (T& v : positives) out.positives.push_back(conv(std::move(v)));
    out.negatives.reserve(negatives.size());
    for (T& v : negatives) out.negatives.push_back(conv(std::move(v)));
    return out;
  }

  friend bool operator==(const RecoQuery&, const RecoQuery&) = default;
};

template <typename T>
struct ContextPair {
  T positive;
  T negative;

  // 1 when sim(positive) is greater than sim(negative) by the total order, -1 when smaller, 0
  // when bit-identical.
  template <typename F>
  int32_t rank_by(F&& sim) const {
    const int32_t p = total_order_key(sim(positive));
    const int32_t n = total_order_key(sim(negative));
    return p < n ? -1 : (p > n ? 1 : 0);
  }

  template <typename U, typename F>
  ContextPair<U> transform(F&& conv) && {
    U p = conv(std::move(positive));
    U n = conv(std::move(negative));
    return ContextPair<U>{std::move(p), std::move(n)};
  }

  friend bool operator==(const ContextPair&, const ContextPair&) = default;
};

template <typename T>
struct DiscoveryQuery {
  T target;
  std::vector<ContextPair<T>> pairs;

  template <typename F>
  ScoreType score_by(F&& sim) const {
    int32_t rank = 0;
    for (const auto& pair : pairs) rank += pair.rank_by(sim);
    return discovery_score(rank, sim(target));
  }

  template <typename U, typename F>
  DiscoveryQuery<U> transform(F&& conv) && {
    U t = conv(std::move(target));
    DiscoveryQuery<U> out{std::move(t), {}};
    out.pairs.reserve(pairs.size());
    for (auto& pair : pairs) out.pairs.push_back(std::move(pair).template transform<U>(conv));
    return out;
  }

  // The target, then each pair's positive and negative.
  template <typename F>
  void for_each(F&& f) const {
    f(target);
    for (const auto& p : pairs) {
      f(p.positive);
      f(p.negative);
    }
  }

  friend bool operator==(const DiscoveryQuery&, const DiscoveryQuery&) = default;
};

template <typename T>
struct ContextQuery {
  std::vector<ContextPair<T>> pairs;

  template <typename F>
  ScoreType score_by(F&& sim) const {
    float total = -0.0f;
    for (const auto& pair : pairs) {
      const float p = sim(pair.positive);
      const float n = sim(pair.negative);
      total = total + context_loss(p, n);
    }
    return total;
  }

  template <typename U, typename F>
  ContextQuery<U> transform(F&& conv) && {
    ContextQuery<U> out;
    out.pairs.reserve(pairs.size());
    for (auto& pair : pairs) out.pairs.push_back(std::move(pair).template transform<U>(conv));
    return out;
  }

  friend bool operator==(const ContextQuery&, const ContextQuery&) = default;
};

// Every vector of a query of engine vectors, in conversion order.
template <typename F>
void for_each_vector(const RecoQuery<Vector>& q, F&& f) {
  for (const auto& v : q.positives) f(v);
  for (const auto& v : q.negatives) f(v);
}
template <typename F>
void for_each_vector(const DiscoveryQuery<Vector>& q, F&& f) {
  q.for_each(f);
}
template <typename F>
void for_each_vector(const ContextQuery<Vector>& q, F&& f) {
  for (const auto& p : q.pairs) {
    f(p.positive);
    f(p.negative);
  }
}

class QueryVector {
 public:
  enum class Kind : uint8_t { kNearest = 0, kRecommend = 1, kDiscovery = 2, kContext = 3 };
  QueryVector(Vector nearest) : v_(std::move(nearest)) {}      // NOLINT
  QueryVector(RecoQuery<Vector> q) : v_(std::move(q)) {}       // NOLINT
  QueryVector(DiscoveryQuery<Vector> q) : v_(std::move(q)) {}  // NOLINT
  QueryVector(ContextQuery<Vector> q) : v_(std::move(q)) {}    // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Vector& nearest() const { return std::get<0>(v_); }
  Vector& nearest() { return std::get<0>(v_); }
  const RecoQuery<Vector>& recommend() const { return std::get<1>(v_); }
  RecoQuery<Vector>& recommend() { return std::get<1>(v_); }
  const DiscoveryQuery<Vector>& discovery() const { return std::get<2>(v_); }
  DiscoveryQuery<Vector>& discovery() { return std::get<2>(v_); }
  const ContextQuery<Vector>& context() const { return std::get<3>(v_); }
  ContextQuery<Vector>& context() { return std::get<3>(v_); }

  // Every vector the query carries, in check order.
  template <typename F>
  void for_each_vector(F&& f) const {
    switch (kind()) {
      case Kind::kNearest:
        f(nearest());
        return;
      case Kind::kRecommend:
        segment::for_each_vector(recommend(), f);
        return;
      case Kind::kDiscovery:
        segment::for_each_vector(discovery(), f);
        return;
      case Kind::kContext:
        segment::for_each_vector(context(), f);
        return;
    }
  }

  friend bool operator==(const QueryVector&, const QueryVector&) = default;

 private:
  std::variant<Vector, RecoQuery<Vector>, DiscoveryQuery<Vector>, ContextQuery<Vector>> v_;
};

}  // namespace quorva::segment
