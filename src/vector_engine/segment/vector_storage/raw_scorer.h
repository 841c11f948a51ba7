#pragma once
// The raw scorer: the one object through which the vector indexes score stored vectors against
// one query. It binds a query scorer (the prepared query and the storage) to the point-deletion
// flags of the segment, the vector-deletion flags of the storage and a caller-owned stop flag.
//
// An offset is live when it is beyond the vector-deletion flags or clear there, and within the
// point-deletion flags and clear there (the vector flags are read first). Stopping is never an
// error: scans end early with the best of what they scored.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vector_engine/common/fixed_length_priority_queue.h"
#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/vector_storage/common.h"

namespace quorva::segment {

using brenix_common::ScoredPointOffset;

// The offsets a caller hands to a scan, pulled one at a time.
class OffsetIterator {
 public:
  virtual ~OffsetIterator() = default;
  // The next offset, or none at the end.
  virtual std::optional<PointOffsetType> next() = 0;
};

class SpanOffsetIterator final : public OffsetIterator {
 public:
  explicit SpanOffsetIterator(std::span<const PointOffsetType> ids) : ids_(ids) {}
  std::optional<PointOffsetType> next() override {
    if (pos_ >= ids_.size()) return std::nullopt;
    return ids_[pos_++];
  }

 private:
  std::span<const PointOffsetType> ids_;
  size_t pos_ = 0;
};

class RawScorer {
 public:
  virtual ~RawScorer() = default;
  // The live points' scores, written from the start of `scores` in the order of `points`, until
  // the buffer is full; 0 (and an untouched buffer) when the stop flag is set on entry.
  virtual size_t score_points(std::span<const PointOffsetType> points,
                              std::span<ScoredPointOffset> scores) const = 0;
  // Every offset the iterator yields, scored, without deletion checks; empty when stopped.
  virtual std::vector<ScoredPointOffset> score_points_unfiltered(OffsetIterator& points) const = 0;
  virtual bool check_vector(PointOffsetType point) const = 0;
  // No deletion check.
  virtual ScoreType score_point(PointOffsetType point) const = 0;
  // One stored vector against another; throws a ServiceError for example-based queries.
  virtual ScoreType score_internal(PointOffsetType a, PointOffsetType b) const = 0;
  // The best `top` live offsets the iterator yields, best first.
  virtual std::vector<ScoredPointOffset> peek_top_iter(OffsetIterator& points,
                                                       size_t top) const = 0;
  // The best `top` live offsets below the length of the point-deletion flags, best first.
  virtual std::vector<ScoredPointOffset> peek_top_all(size_t top) const = 0;
};

// At most `top` of the stream, best first; nothing is pulled when top is 0. `next` gives the next
// scored candidate or none.
template <typename Next>
std::vector<ScoredPointOffset> peek_top_largest_iterable(Next&& next, size_t top) {
  if (top == 0) return {};
  brenix_common::FixedLengthPriorityQueue<ScoredPointOffset> queue(top);
  while (auto item = next()) queue.push(*item);
  return std::move(queue).into_sorted_vec();
}

// The raw scorer over any query scorer: `score_stored(p)` and `score_internal(a, b)`.
template <typename QueryScorer>
class RawScorerImpl final : public RawScorer {
 public:
  RawScorerImpl(QueryScorer scorer, BitSlice point_deleted, BitSlice vec_deleted,
                const StopFlag& stop)
      : scorer_(std::move(scorer)),
        point_deleted_(point_deleted),
        vec_deleted_(vec_deleted),
        stop_(stop) {}

  bool check_vector(PointOffsetType p) const override { return live(p); }

  size_t score_points(std::span<const PointOffsetType> points,
                      std::span<ScoredPointOffset> scores) const override {
    if (is_stopped(stop_)) return 0;
    if constexpr (kBatched) {
      // A graph step scores a point's neighbours: batched, their vectors are fetched ahead.
      size_t c = 0;
      size_t next = 0;
      PointOffsetType ids[kScoreBatch];
      ScoreType batch[kScoreBatch];
      while (next < points.size() && c < scores.size()) {
        size_t k = 0;
        const size_t room = std::min(kScoreBatch, scores.size() - c);
        for (; next < points.size() && k < room; ++next) {
          if (live(points[next])) ids[k++] = points[next];
        }
        scorer_.score_stored_batch(ids, k, batch);
        for (size_t i = 0; i < k; ++i) scores[c++] = ScoredPointOffset{ids[i], batch[i]};
      }
      return c;
    }
    size_t c = 0;
    for (PointOffsetType p : points) {
      if (!live(p)) continue;
      scores[c] = ScoredPointOffset{p, scorer_.score_stored(p)};
      if (++c == scores.size()) return c;
    }
    return c;
  }

  std::vector<ScoredPointOffset> score_points_unfiltered(OffsetIterator& points) const override {
    std::vector<ScoredPointOffset> out;
    if (is_stopped(stop_)) return out;
    while (auto p = points.next()) out.push_back(ScoredPointOffset{*p, scorer_.score_stored(*p)});
    return out;
  }

  ScoreType score_point(PointOffsetType p) const override { return scorer_.score_stored(p); }
  ScoreType score_internal(PointOffsetType a, PointOffsetType b) const override {
    return scorer_.score_internal(a, b);
  }

  std::vector<ScoredPointOffset> peek_top_iter(OffsetIterator& points, size_t top) const override {
    if constexpr (kBatched) {
      return top_of_batches(
          [&]() -> std::optional<PointOffsetType> {
            const auto p = points.next();
            if (!p || is_stopped(stop_)) return std::nullopt;
            return p;
          },
          top);
    }
    return peek_top_largest_iterable(
        [&]() -> std::optional<ScoredPointOffset> {
          while (auto p = points.next()) {
            if (is_stopped(stop_)) return std::nullopt;
            if (live(*p)) return ScoredPointOffset{*p, scorer_.score_stored(*p)};
          }
          return std::nullopt;
        },
        top);
  }

  std::vector<ScoredPointOffset> peek_top_all(size_t top) const override {
    const auto n = static_cast<PointOffsetType>(point_deleted_.size());
    if constexpr (kBatched) {
      // The stop flag is read before each offset.
      return top_of_batches(
          [&, p = PointOffsetType{0}]() mutable -> std::optional<PointOffsetType> {
            if (p >= n || is_stopped(stop_)) return std::nullopt;
            return p++;
          },
          top);
    }
    PointOffsetType p = 0;
    return peek_top_largest_iterable(
        [&]() -> std::optional<ScoredPointOffset> {
          for (; p < n; ++p) {
            if (is_stopped(stop_)) return std::nullopt;
            if (live(p)) {
              const PointOffsetType q = p++;
              return ScoredPointOffset{q, scorer_.score_stored(q)};
            }
          }
          return std::nullopt;
        },
        top);
  }

  const QueryScorer& query_scorer() const { return scorer_; }

 private:
  static constexpr bool kBatched =
      requires(const QueryScorer& s, const PointOffsetType* ids, ScoreType* out) {
    s.score_stored_batch(ids, size_t{1}, out);
  };

  // The best `top` of the live offsets that `next` gives until it gives none, scored a batch at a
  // time; a full queue turns away what is not better than its worst before the push.
  template <typename Next>
  std::vector<ScoredPointOffset> top_of_batches(Next&& next, size_t top) const {
    if (top == 0) return {};
    brenix_common::FixedLengthPriorityQueue<ScoredPointOffset> queue(top);
    PointOffsetType ids[kScoreBatch];
    ScoreType scores[kScoreBatch];
    bool done = false;
    while (!done) {
      size_t c = 0;
      while (c < kScoreBatch) {
        const std::optional<PointOffsetType> p = next();
        if (!p) {
          done = true;
          break;
        }
        if (live(*p)) ids[c++] = *p;
      }
      scorer_.score_stored_batch(ids, c, scores);
      for (size_t i = 0; i < c; ++i) {
        const ScoredPointOffset item{ids[i], scores[i]};
        if (queue.size() == top && !(*queue.top() < item)) continue;
        queue.push(item);
      }
    }
    return std::move(queue).into_sorted_vec();
  }

  bool live(PointOffsetType p) const {
    if (p < vec_deleted_.size() && vec_deleted_.get(p)) return false;
    return p < point_deleted_.size() && !point_deleted_.get(p);
  }

  QueryScorer scorer_;
  BitSlice point_deleted_;
  BitSlice vec_deleted_;
  const StopFlag& stop_;
};

// Wraps an already built query scorer (the quantized scorer builder's). Never fails.
template <typename QueryScorer>
std::unique_ptr<RawScorer> raw_scorer_from_query_scorer(QueryScorer scorer, BitSlice point_deleted,
                                                        BitSlice vec_deleted,
                                                        const StopFlag& stop) {
  return std::make_unique<RawScorerImpl<QueryScorer>>(std::move(scorer), point_deleted, vec_deleted,
                                                      stop);
}

class VectorStorageEnum;

// The raw scorer of a query over a storage (not quantized). Throws OperationError: WrongSparse or
// WrongMulti for a query vector of the wrong kind, and the ServiceError "Raw scorer must not be
// used for nearest queries" for a nearest query over sparse vectors.
std::unique_ptr<RawScorer> new_stoppable_raw_scorer(QueryVector query,
                                                    const VectorStorageEnum& storage,
                                                    BitSlice point_deleted, const StopFlag& stop);

}  // namespace quorva::segment
