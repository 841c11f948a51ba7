#include "vector_engine/segment/vector_storage/quantized/quantized_scorer.h"

namespace quorva::segment {

DenseVector preprocess_for(Distance distance, DenseVector v) {
  return with_metric(distance,
                     [&](auto metric) { return decltype(metric)::preprocess(std::move(v)); });
}

namespace {

template <typename Encoding>
std::unique_ptr<RawScorer> scorer_over(QueryVector query, const Encoding& encoding,
                                       Distance distance, BitSlice point_deleted,
                                       BitSlice vector_deleted, const StopFlag& stop) {
  auto to_dense = [](Vector v) { return into_dense(std::move(v)); };
  auto custom = [&]<template <typename> class Q>(Q<DenseVector> q) {
    return raw_scorer_from_query_scorer(
        QuantizedCustomQueryScorer<Encoding, Q>(std::move(q), encoding, distance), point_deleted,
        vector_deleted, stop);
  };
  switch (query.kind()) {
    case QueryVector::Kind::kNearest:
      return raw_scorer_from_query_scorer(
          QuantizedQueryScorer<Encoding>(into_dense(std::move(query.nearest())), encoding,
                                         distance),
          point_deleted, vector_deleted, stop);
    case QueryVector::Kind::kRecommend:
      return custom(std::move(query.recommend()).template transform<DenseVector>(to_dense));
    case QueryVector::Kind::kDiscovery:
      return custom(std::move(query.discovery()).template transform<DenseVector>(to_dense));
    case QueryVector::Kind::kContext:
      break;
  }
  return custom(std::move(query.context()).template transform<DenseVector>(to_dense));
}

}  // namespace

std::unique_ptr<RawScorer> build_quantized_raw_scorer(QueryVector query,
                                                      const QuantizedVectors& quantized,
                                                      BitSlice point_deleted,
                                                      BitSlice vector_deleted,
                                                      const StopFlag& stop) {
  return std::visit(
      [&](const auto& encoding) {
        return scorer_over(std::move(query), encoding, quantized.distance(), point_deleted,
                           vector_deleted, stop);
      },
      quantized.encoding());
}

}  // namespace quorva::segment
