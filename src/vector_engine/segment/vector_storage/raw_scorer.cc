#include "vector_engine/segment/vector_storage/raw_scorer.h"

#include "base/log/log.h"
#include "vector_engine/segment/vector_storage/query_scorer.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

namespace {

template <typename Metric, typename Storage>
std::unique_ptr<RawScorer> dense_scorer(QueryVector query, const Storage& storage,
                                        BitSlice point_deleted, BitSlice vec_deleted,
                                        const StopFlag& stop) {
  auto to_dense = [](Vector v) { return into_dense(std::move(v)); };
  switch (query.kind()) {
    case QueryVector::Kind::kNearest:
      return raw_scorer_from_query_scorer(
          MetricQueryScorer<Metric, Storage>(into_dense(std::move(query.nearest())), storage),
          point_deleted, vec_deleted, stop);
    case QueryVector::Kind::kRecommend: {
      using Q = RecoQuery<DenseVector>;
      Q q = std::move(query.recommend()).template transform<DenseVector>(to_dense);
      return raw_scorer_from_query_scorer(
          CustomQueryScorer<Metric, Storage, Q>(std::move(q), storage), point_deleted, vec_deleted,
          stop);
    }
    case QueryVector::Kind::kDiscovery: {
      using Q = DiscoveryQuery<DenseVector>;
      Q q = std::move(query.discovery()).template transform<DenseVector>(to_dense);
      return raw_scorer_from_query_scorer(
          CustomQueryScorer<Metric, Storage, Q>(std::move(q), storage), point_deleted, vec_deleted,
          stop);
    }
    case QueryVector::Kind::kContext:
      break;
  }
  using Q = ContextQuery<DenseVector>;
  Q q = std::move(query.context()).template transform<DenseVector>(to_dense);
  return raw_scorer_from_query_scorer(CustomQueryScorer<Metric, Storage, Q>(std::move(q), storage),
                                      point_deleted, vec_deleted, stop);
}

template <typename Storage>
std::unique_ptr<RawScorer> dense_scorer_for(QueryVector query, const Storage& storage,
                                            BitSlice point_deleted, const StopFlag& stop) {
  const BitSlice vec_deleted = storage.deleted_vector_bitslice();
  return with_metric(storage.distance(), [&](auto metric) {
    using M = decltype(metric);
    return dense_scorer<M, Storage>(std::move(query), storage, point_deleted, vec_deleted, stop);
  });
}

std::unique_ptr<RawScorer> sparse_scorer(QueryVector query,
                                         const SimpleSparseVectorStorage& storage,
                                         BitSlice point_deleted, const StopFlag& stop) {
  const BitSlice vec_deleted = storage.deleted_vector_bitslice();
  auto to_sparse = [](Vector v) { return into_sparse(std::move(v)); };
  switch (query.kind()) {
    case QueryVector::Kind::kNearest:
      throw OperationError::service_error("Raw scorer must not be used for nearest queries");
    case QueryVector::Kind::kRecommend: {
      using Q = RecoQuery<SparseVector>;
      Q q = std::move(query.recommend()).template transform<SparseVector>(to_sparse);
      return raw_scorer_from_query_scorer(SparseCustomQueryScorer<Q>(std::move(q), storage),
                                          point_deleted, vec_deleted, stop);
    }
    case QueryVector::Kind::kDiscovery: {
      using Q = DiscoveryQuery<SparseVector>;
      Q q = std::move(query.discovery()).template transform<SparseVector>(to_sparse);
      return raw_scorer_from_query_scorer(SparseCustomQueryScorer<Q>(std::move(q), storage),
                                          point_deleted, vec_deleted, stop);
    }
    case QueryVector::Kind::kContext:
      break;
  }
  using Q = ContextQuery<SparseVector>;
  Q q = std::move(query.context()).template transform<SparseVector>(to_sparse);
  return raw_scorer_from_query_scorer(SparseCustomQueryScorer<Q>(std::move(q), storage),
                                      point_deleted, vec_deleted, stop);
}

}  // namespace

std::unique_ptr<RawScorer> new_stoppable_raw_scorer(QueryVector query,
                                                    const VectorStorageEnum& storage,
                                                    BitSlice point_deleted, const StopFlag& stop) {
  switch (storage.kind()) {
    case VectorStorageEnum::Kind::kSimpleDense:
      return dense_scorer_for(std::move(query), *storage.simple_dense(), point_deleted, stop);
    case VectorStorageEnum::Kind::kMemmapDense: {
      const auto& s = *storage.memmap_dense();
      if (s.has_async_reader()) {
        log::warn("segment::vector_storage::raw_scorer",
                  "async raw scorer is only supported on Linux");
      }
      return dense_scorer_for(std::move(query), s, point_deleted, stop);
    }
    case VectorStorageEnum::Kind::kAppendableMmapDense:
      return dense_scorer_for(std::move(query), *storage.appendable_dense(), point_deleted, stop);
    case VectorStorageEnum::Kind::kSimpleSparse:
      break;
  }
  return sparse_scorer(std::move(query), *storage.simple_sparse(), point_deleted, stop);
}

}  // namespace quorva::segment
