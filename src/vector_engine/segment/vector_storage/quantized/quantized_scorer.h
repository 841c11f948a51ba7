#pragma once
// Scorers over a storage's quantized copy: the query is preprocessed for the storage's distance
// and encoded once with the copy's own query encoding; every stored point is then scored from its
// code. Nearest queries also compare two stored points (graph linking); example-based queries
// combine one quantized score per example by the query's own rule.
#include <memory>

#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/types/distance.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_vectors.h"
#include "vector_engine/segment/vector_storage/query_scorer.h"
#include "vector_engine/segment/vector_storage/raw_scorer.h"

namespace quorva::segment {

inline constexpr const char* kQuantizedCustomScoreInternal =
    "not implemented: Custom scorer compares against multiple vectors, not just one";

template <typename Encoding>
class QuantizedQueryScorer {
 public:
  QuantizedQueryScorer(DenseVector query, const Encoding& encoding, Distance distance)
      : query_(encoding.encode_query(preprocess_vector(distance, std::move(query)))),
        encoding_(&encoding) {}

  ScoreType score_stored(PointOffsetType p) const { return encoding_->score_point(query_, p); }
  // score_stored of each of `count` offsets: lets a full scan take the batched path, which turns
  // away scores below the current top before they reach the queue.
  void score_stored_batch(const PointOffsetType* ids, size_t count, ScoreType* out) const {
    for (size_t i = 0; i < count; ++i) out[i] = encoding_->score_point(query_, ids[i]);
  }
  ScoreType score_internal(PointOffsetType a, PointOffsetType b) const {
    return encoding_->score_internal(a, b);
  }

 private:
  decltype(std::declval<const Encoding&>().encode_query(std::span<const float>())) query_;
  const Encoding* encoding_;
};

// `Query` is RecoQuery, DiscoveryQuery or ContextQuery of dense vectors.
template <typename Encoding, template <typename> class Query>
class QuantizedCustomQueryScorer {
 public:
  using Encoded = decltype(std::declval<const Encoding&>().encode_query(std::span<const float>()));

  QuantizedCustomQueryScorer(Query<DenseVector> query, const Encoding& encoding, Distance distance)
      : query_(std::move(query).template transform<Encoded>([&](DenseVector v) {
          return encoding.encode_query(preprocess_vector(distance, std::move(v)));
        })),
        encoding_(&encoding) {}

  ScoreType score_stored(PointOffsetType p) const {
    return query_.score_by(
        [&](const Encoded& example) { return encoding_->score_point(example, p); });
  }
  ScoreType score_internal(PointOffsetType, PointOffsetType) const {
    throw OperationError::service_error(kQuantizedCustomScoreInternal);
  }

 private:
  Query<Encoded> query_;
  const Encoding* encoding_;
};

// The raw scorer of `query` over the quantized copy, with the segment's deleted points and the
// storage's deleted vectors left out. Throws OperationError WrongSparse or WrongMulti when a query
// vector is not dense (the first such vector's error). The copy, the bit sets and the flag must
// outlive the scorer.
std::unique_ptr<RawScorer> build_quantized_raw_scorer(QueryVector query,
                                                      const QuantizedVectors& quantized,
                                                      BitSlice point_deleted,
                                                      BitSlice vector_deleted,
                                                      const StopFlag& stop);

}  // namespace quorva::segment
