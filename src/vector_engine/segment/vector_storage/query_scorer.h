#pragma once
// Query scorers: the strategy a raw scorer delegates every score to. `MetricQueryScorer` scores a
// nearest-neighbour query under one metric; `CustomQueryScorer` an example-based query over a
// dense storage; `SparseCustomQueryScorer` one over the sparse storage. Each is compiled per
// metric and storage so that the similarity is reached by direct calls.
#include <span>
#include <string>
#include <vector>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/spaces/metric.h"
#include "vector_engine/segment/vector_storage/common.h"
#include "vector_engine/segment/vector_storage/simple_sparse_vector_storage.h"

namespace quorva::segment {

inline constexpr const char* kCustomScoreInternal =
    "not implemented: Custom scorer can compare against multiple vectors, not just one";

template <typename Metric, typename Storage>
class MetricQueryScorer {
 public:
  MetricQueryScorer(DenseVector query, const Storage& storage)
      : query_(Metric::preprocess(std::move(query))),
        storage_(&storage),
        dim_(storage.vector_dim()) {}

  ScoreType score_stored(PointOffsetType p) const {
    return Metric::similarity(query_, std::span<const float>(storage_->get_dense(p), dim_));
  }
  // score_stored of each of `count` offsets (at most kScoreBatch), with the same bits.
  void score_stored_batch(const PointOffsetType* ids, size_t count, ScoreType* out) const {
    const float* vectors[kScoreBatch];
    for (size_t i = 0; i < count; ++i) vectors[i] = storage_->get_dense(ids[i]);
    Metric::similarity_batch(query_, vectors, count, out);
  }
  ScoreType score(std::span<const float> v) const { return Metric::similarity(query_, v); }
  ScoreType score_internal(PointOffsetType a, PointOffsetType b) const {
    return Metric::similarity(std::span<const float>(storage_->get_dense(a), dim_),
                              std::span<const float>(storage_->get_dense(b), dim_));
  }
  const DenseVector& query() const { return query_; }

 private:
  DenseVector query_;
  const Storage* storage_;
  size_t dim_;
};

template <typename Metric, typename Storage, typename Query>
class CustomQueryScorer {
 public:
  CustomQueryScorer(Query query, const Storage& storage)
      : query_(std::move(query).template transform<DenseVector>(
            [](DenseVector v) { return Metric::preprocess(std::move(v)); })),
        storage_(&storage),
        dim_(storage.vector_dim()) {}

  ScoreType score_stored(PointOffsetType p) const {
    return score(std::span<const float>(storage_->get_dense(p), dim_));
  }
  ScoreType score(std::span<const float> v) const {
    return query_.score_by(
        [&](const DenseVector& example) { return Metric::similarity(example, v); });
  }
  ScoreType score_internal(PointOffsetType, PointOffsetType) const {
    throw OperationError::service_error(kCustomScoreInternal);
  }
  const Query& query() const { return query_; }

 private:
  Query query_;
  const Storage* storage_;
  size_t dim_;
};

template <typename Query>
class SparseCustomQueryScorer {
 public:
  SparseCustomQueryScorer(Query query, const SimpleSparseVectorStorage& storage)
      : query_(std::move(query).template transform<SparseVector>([](SparseVector v) {
          v.sort_by_indices();
          return v;
        })),
        storage_(&storage) {}

  // A stored vector that cannot be read is a broken storage: "Failed to get sparse vector: {}".
  ScoreType score_stored(PointOffsetType p) const {
    SparseVector stored;
    try {
      stored = storage_->get_sparse(p);
    } catch (const OperationError& e) {
      throw OperationError::service_error("Failed to get sparse vector: " + e.display());
    }
    return score(stored);
  }
  ScoreType score(const SparseVector& v) const {
    return query_.score_by([&](const SparseVector& example) { return v.score(example); });
  }
  ScoreType score_internal(PointOffsetType, PointOffsetType) const {
    throw OperationError::service_error(kCustomScoreInternal);
  }
  const Query& query() const { return query_; }

 private:
  Query query_;
  const SimpleSparseVectorStorage* storage_;
};

}  // namespace quorva::segment
