#include "vector_engine/segment/index/hnsw_index/hnsw_index.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/log/log.h"
#include "base/thread_pool/thread_pool.h"
#include "base/thread_rng/thread_rng.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/index/hnsw_index/graph_layers_builder.h"
#include "vector_engine/segment/index/query_optimization/estimator.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_scorer.h"

namespace quorva::segment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "segment::index::hnsw_index::hnsw";
// Points linked one by one on the calling thread before the parallel phase.
constexpr size_t kSingleThreadedBuildThreshold = 256;

enum Path : size_t {
  kUnfilteredPlain = 0,
  kUnfilteredHnsw = 1,
  kFilteredSmall = 2,
  kFilteredLarge = 3,
  kFilteredExact = 4,
  kUnfilteredExact = 5,
};

const StopFlag& never_stopped() {
  static const StopFlag flag{false};
  return flag;
}

size_t available_vectors(const VectorStorageEnum& storage) {
  const size_t total = storage.total_vector_count();
  const size_t deleted = storage.deleted_vector_count();
  return total > deleted ? total - deleted : 0;
}

// Keeps the points of the block being linked, other than the point itself.
class BuildConditionChecker final : public FilterContext {
 public:
  BuildConditionChecker(const VisitedListHandle& block, PointOffsetType current)
      : block_(block), current_(current) {}
  bool check(PointOffsetType q) const override { return q != current_ && block_.is_visited(q); }

 private:
  const VisitedListHandle& block_;
  PointOffsetType current_;
};

}  // namespace

HNSWIndex HNSWIndex::open(const fs::path& path, IdTrackerCell id_tracker,
                          VectorStorageCell vector_storage,
                          QuantizedVectorsHandle quantized_vectors, PayloadIndexCell payload_index,
                          const HnswConfig& hnsw_config, bool mmap) {
  convert_errors([&] { fs::create_directories(path); });
  HNSWIndex index;
  index.path_ = path;
  index.mmap_ = mmap;
  {
    auto storage = vector_storage->borrow();
    const size_t dim = storage->vector_dim();
    if (dim == 0) {
      throw OperationError::service_error("HNSW index needs vectors of a dimension above 0");
    }
    const fs::path config_path = HnswGraphConfig::get_config_path(path);
    if (fs::exists(config_path)) {
      index.config_ = HnswGraphConfig::load(config_path);
    } else {
      uint64_t kb_bytes = 0;
      if (__builtin_mul_overflow(hnsw_config.full_scan_threshold, uint64_t{1024}, &kb_bytes)) {
        kb_bytes = std::numeric_limits<uint64_t>::max();
      }
      index.config_ = HnswGraphConfig::make(hnsw_config.m, hnsw_config.ef_construct,
                                            kb_bytes / (dim * 4), hnsw_config.max_indexing_threads,
                                            hnsw_config.payload_m, available_vectors(*storage));
    }
  }
  const fs::path graph_path = path / "graph.bin";
  if (fs::exists(graph_path)) {
    index.graph_ = GraphLayers::load(graph_path, path / "links.bin", mmap);
  }
  for (auto& a : index.telemetry_) a = brenix_common::new_durations_aggregator();
  index.id_tracker_ = std::move(id_tracker);
  index.vector_storage_ = std::move(vector_storage);
  index.quantized_vectors_ = std::move(quantized_vectors);
  index.payload_index_ = std::move(payload_index);
  return index;
}

std::vector<fs::path> HNSWIndex::files() const {
  if (!graph_) return {};
  return {path_ / "graph.bin", path_ / "links.bin"};
}

VectorIndexSearchesTelemetry HNSWIndex::get_telemetry_data(bool detailed) const {
  std::lock_guard l0(telemetry_[kUnfilteredPlain]->mutex);
  std::lock_guard l1(telemetry_[kUnfilteredHnsw]->mutex);
  std::lock_guard l2(telemetry_[kFilteredSmall]->mutex);
  std::lock_guard l3(telemetry_[kFilteredLarge]->mutex);
  std::lock_guard l4(telemetry_[kFilteredExact]->mutex);
  std::lock_guard l5(telemetry_[kUnfilteredExact]->mutex);
  VectorIndexSearchesTelemetry t;
  t.unfiltered_plain = telemetry_[kUnfilteredPlain]->aggregator.get_statistics(detailed);
  t.unfiltered_hnsw = telemetry_[kUnfilteredHnsw]->aggregator.get_statistics(detailed);
  t.filtered_small_cardinality = telemetry_[kFilteredSmall]->aggregator.get_statistics(detailed);
  t.filtered_large_cardinality = telemetry_[kFilteredLarge]->aggregator.get_statistics(detailed);
  t.filtered_exact = telemetry_[kFilteredExact]->aggregator.get_statistics(detailed);
  t.unfiltered_exact = telemetry_[kUnfilteredExact]->aggregator.get_statistics(detailed);
  return t;
}

void HNSWIndex::build_index(std::shared_ptr<brenix_common::CpuPermit> permit,
                            const StopFlag& stopped) {
  auto tracker = id_tracker_->borrow();
  auto storage = vector_storage_->borrow();
  const size_t total = storage->total_vector_count();
  const BitSlice deleted = storage->deleted_vector_bitslice();
  const BitSlice point_deleted = (*tracker)->deleted_point_bitslice();
  size_t threads = permit ? permit->num_cpus() : 0;
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  log::debug(kTarget, "building HNSW for {} vectors with {} CPUs", total, threads);

  const uint64_t threshold = config_.full_scan_threshold;
  const size_t entry_points_num =
      threshold == 0 ? 1 : std::max<size_t>(1, (total / threshold) * 10);
  GraphLayersBuilder builder(total, config_.m, config_.m0, config_.ef_construct, entry_points_num,
                             true, true);
  std::unique_ptr<thread_pool::ThreadPool> pool;
  try {
    pool = thread_pool::ThreadPool::build(threads, "hnsw-build-{}");
  } catch (const std::exception& e) {
    throw OperationError::service_error(e.what());
  }

  const std::vector<PointOffsetType> ids = (*tracker)->iter_ids_excluding(deleted);
  auto& rng = thread_rng::thread_rng();
  for (PointOffsetType p : ids) {
    check_process_stopped(stopped);
    builder.set_levels(p, builder.random_level(rng));
  }

  // Links one point with a scorer whose query is its own stored vector, scored on the quantized
  // codes when there are any.
  const QuantizedVectors* quantized_vectors = quantized();
  auto link = [&](GraphLayersBuilder& b, PointOffsetType p, const FilterContext* filter) {
    check_process_stopped(stopped);
    QueryVector query(storage->get_vector(p).to_owned());
    auto raw =
        quantized_vectors != nullptr
            ? build_quantized_raw_scorer(std::move(query), *quantized_vectors, point_deleted,
                                         deleted, stopped)
            : new_stoppable_raw_scorer(std::move(query), *storage, point_deleted, never_stopped());
    FilteredScorer scorer(*raw, filter);
    b.link_new_point(p, scorer);
  };
  auto link_all = [&](GraphLayersBuilder& b, const std::vector<PointOffsetType>& points,
                      auto&& filter_for) {
    const size_t head = std::min(points.size(), kSingleThreadedBuildThreshold);
    for (size_t i = 0; i < head; ++i) {
      auto f = filter_for(points[i]);
      link(b, points[i], f.get());
    }
    if (points.size() > head) {
      pool->for_each(points.size() - head, [&](size_t i) {
        auto f = filter_for(points[head + i]);
        link(b, points[head + i], f.get());
      });
    }
  };
  auto no_filter = [](PointOffsetType) { return std::unique_ptr<FilterContext>(); };

  size_t main_count = 0;
  if (config_.m != 0) {
    link_all(builder, ids, no_filter);
    log::debug(kTarget, "finish main graph");
    main_count = ids.size();
  } else {
    log::debug(kTarget, "skip building main HNSW graph");
  }

  VisitedPool block_pool;
  VisitedListHandle block_list = block_pool.get(total);
  const uint64_t start = block_list.generation();
  size_t indexed = main_count;
  const uint64_t payload_m = config_.payload_m.value_or(config_.m);
  if (payload_m == 0) {
    log::debug(kTarget, "skip building additional HNSW links");
  } else {
    auto payload_index = payload_index_->borrow();
    const size_t connectivity =
        std::max<size_t>(1, static_cast<size_t>(builder.get_average_connectivity_on_level(0)));
    const auto fields = (*payload_index)->config().indexed_fields;
    for (const auto& [field, schema] : fields) {
      (void)schema;
      log::debug(kTarget, "building additional index for field {}", field.to_string());
      const uint64_t block_limit =
          config_.m != 0 ? (total / connectivity) * 4 : std::numeric_limits<uint64_t>::max();
      for (const PayloadBlockCondition& block :
           (*payload_index)->payload_blocks(field, config_.full_scan_threshold)) {
        check_process_stopped(stopped);
        if (block.cardinality > block_limit) continue;
        GraphLayersBuilder sub(total, payload_m, config_.payload_m0.value_or(config_.m0),
                               config_.ef_construct, 1, true, false);
        block_list.next_iteration();
        Filter filter;
        Condition c;
        c.kind = Condition::Kind::kField;
        c.field = block.condition;
        filter.must = std::vector<Condition>{std::move(c)};
        std::vector<PointOffsetType> points = (*payload_index)->query_points(filter);
        std::erase_if(points,
                      [&](PointOffsetType p) { return p < deleted.size() && deleted.get(p); });
        for (PointOffsetType p : points) block_list.mark(p);
        if (graph_) {
          for (PointOffsetType p : points) {
            if (p < graph_->num_points()) sub.set_levels(p, graph_->point_level(p));
          }
        }
        link_all(sub, points, [&](PointOffsetType p) {
          return std::unique_ptr<FilterContext>(new BuildConditionChecker(block_list, p));
        });
        builder.merge_from_other(std::move(sub));
      }
    }
    indexed = std::max(main_count, block_list.count_marked_since(start));
  }
  config_.indexed_vector_count = indexed;
  graph_ = builder.into_graph_layers(path_ / "links.bin", mmap_);
  log::debug(kTarget, "finish additional payload field indexing");
  config_.save(HnswGraphConfig::get_config_path(path_));
  graph_->save(path_ / "graph.bin");
  pool.reset();
  permit.reset();
}

std::vector<std::vector<ScoredPointOffset>> HNSWIndex::search(
    std::span<const QueryVector* const> vectors, const Filter* filter, size_t top,
    const SearchParams* params, const StopFlag& stop) const {
  const bool exact = params != nullptr && params->exact;
  size_t path;
  std::function<std::vector<std::vector<ScoredPointOffset>>()> run;
  auto plain_unfiltered = [&] {
    auto storage = vector_storage_->borrow();
    auto tracker = id_tracker_->borrow();
    const BitSlice point_deleted = (*tracker)->deleted_point_bitslice();
    std::vector<std::vector<ScoredPointOffset>> out;
    for (const QueryVector* q : vectors) {
      out.push_back(new_stoppable_raw_scorer(*q, *storage, point_deleted, stop)->peek_top_all(top));
    }
    return out;
  };
  if (filter == nullptr) {
    if (exact) {
      path = kUnfilteredExact;
      run = plain_unfiltered;
    } else {
      const size_t available = available_vectors(*vector_storage_->borrow());
      if (available >= config_.full_scan_threshold) {
        path = kUnfilteredHnsw;
        run = [&] { return search_vectors_with_graph(vectors, nullptr, top, params, stop); };
      } else {
        path = kUnfilteredPlain;
        run = plain_unfiltered;
      }
    }
  } else if (exact) {
    // An exact filtered search never scores on quantized codes.
    path = kFilteredExact;
    run = [&] {
      SearchParams exact_params = *params;
      exact_params.quantization = QuantizationSearchParams{true, false, std::nullopt};
      return search_vectors_plain(vectors, *filter, top, &exact_params, stop);
    };
  } else {
    auto payload_index = payload_index_->borrow();
    auto storage = vector_storage_->borrow();
    auto tracker = id_tracker_->borrow();
    const uint64_t available = available_vectors(*storage);
    const CardinalityEstimation estimate = (*payload_index)->estimate_cardinality(*filter);
    const uint64_t points = (*tracker)->available_point_count();
    uint64_t min = 0;
    uint64_t max = 0;
    if (available != 0 && points != 0) {
      const uint64_t missing = points > available ? points - available : 0;
      min = estimate.min > missing ? estimate.min - missing : 0;
      max = std::min({estimate.max, available, points});
    }
    const uint64_t threshold = config_.full_scan_threshold;
    bool graph;
    if (max < threshold) {
      graph = false;
    } else if (min > threshold) {
      graph = true;
    } else {
      auto context = (*payload_index)->struct_filtered_context(*filter);
      const BitSlice deleted = storage->deleted_vector_bitslice();
      const std::vector<PointOffsetType> sample = (*tracker)->sample_ids(&deleted);
      graph = sample_check_cardinality(
          sample, [&](PointOffsetType p) { return context->check(p); }, threshold, available);
    }
    if (graph) {
      path = kFilteredLarge;
      run = [&] { return search_vectors_with_graph(vectors, filter, top, params, stop); };
    } else {
      path = kFilteredSmall;
      run = [&] { return search_vectors_plain(vectors, *filter, top, params, stop); };
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto record = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::lock_guard lock(telemetry_[path]->mutex);
    telemetry_[path]->aggregator.add_operation_result(
        true, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  };
  try {
    auto result = run();
    record();
    return result;
  } catch (...) {
    record();
    throw;
  }
}

bool HNSWIndex::quantized_search(const SearchParams* params) const {
  if (quantized() == nullptr) return false;
  return !(params != nullptr && params->quantization && params->quantization->ignore);
}

size_t HNSWIndex::oversampled_top(size_t top, const SearchParams* params) const {
  if (quantized() == nullptr || params == nullptr || !params->quantization) return top;
  const QuantizationSearchParams& q = *params->quantization;
  if (q.ignore || !q.oversampling || !(*q.oversampling > 1.0)) return top;
  const double wanted = *q.oversampling * static_cast<double>(top);
  // Truncated; a factor too large for any list asks for every candidate.
  return wanted >= static_cast<double>(std::numeric_limits<size_t>::max())
             ? std::numeric_limits<size_t>::max()
             : static_cast<size_t>(wanted);
}

std::unique_ptr<RawScorer> HNSWIndex::construct_search_scorer(const QueryVector& vector,
                                                              const VectorStorageEnum& storage,
                                                              BitSlice point_deleted,
                                                              const SearchParams* params,
                                                              const StopFlag& stop) const {
  if (quantized_search(params)) {
    return build_quantized_raw_scorer(vector, *quantized(), point_deleted,
                                      storage.deleted_vector_bitslice(), stop);
  }
  return new_stoppable_raw_scorer(vector, storage, point_deleted, stop);
}

std::vector<ScoredPointOffset> HNSWIndex::postprocess_search_result(
    std::vector<ScoredPointOffset> results, const QueryVector& vector, const SearchParams* params,
    size_t top, const StopFlag& stop) const {
  bool rescore = false;
  if (quantized_search(params)) {
    const std::optional<bool> asked =
        params != nullptr && params->quantization ? params->quantization->rescore : std::nullopt;
    // Binary codes are rescored unless asked not to; scalar and product codes only when asked.
    rescore = asked.value_or(quantized()->encoding().index() >= 4);
  }
  if (rescore) {
    auto tracker = id_tracker_->borrow();
    auto storage = vector_storage_->borrow();
    auto raw =
        new_stoppable_raw_scorer(vector, *storage, (*tracker)->deleted_point_bitslice(), stop);
    std::vector<PointOffsetType> offsets;
    offsets.reserve(results.size());
    for (const auto& r : results) offsets.push_back(r.idx);
    SpanOffsetIterator it(offsets);
    results = raw->score_points_unfiltered(it);
    std::sort(results.begin(), results.end());
    std::reverse(results.begin(), results.end());
  }
  if (results.size() > top) results.resize(top);
  return results;
}

std::vector<std::vector<ScoredPointOffset>> HNSWIndex::search_vectors_plain(
    std::span<const QueryVector* const> vectors, const Filter& filter, size_t top,
    const SearchParams* params, const StopFlag& stop) const {
  auto payload_index = payload_index_->borrow();
  const std::vector<PointOffsetType> points = (*payload_index)->query_points(filter);
  std::vector<std::vector<ScoredPointOffset>> out;
  for (const QueryVector* q : vectors) {
    std::vector<ScoredPointOffset> candidates;
    {
      auto tracker = id_tracker_->borrow();
      auto storage = vector_storage_->borrow();
      auto scorer =
          construct_search_scorer(*q, *storage, (*tracker)->deleted_point_bitslice(), params, stop);
      SpanOffsetIterator it(points);
      candidates = scorer->peek_top_iter(it, oversampled_top(top, params));
    }
    out.push_back(postprocess_search_result(std::move(candidates), *q, params, top, stop));
  }
  return out;
}

std::vector<std::vector<ScoredPointOffset>> HNSWIndex::search_vectors_with_graph(
    std::span<const QueryVector* const> vectors, const Filter* filter, size_t top,
    const SearchParams* params, const StopFlag& stop) const {
  std::vector<std::vector<ScoredPointOffset>> out;
  for (const QueryVector* q : vectors) {
    if (q->kind() == QueryVector::Kind::kDiscovery) {
      // First the context alone for 10 points, then the whole query from there.
      ContextQuery<Vector> context;
      context.pairs = q->discovery().pairs;
      const auto first =
          search_with_graph(QueryVector(std::move(context)), filter, 10, params, {}, stop);
      std::vector<PointOffsetType> entries;
      for (const auto& s : first) entries.push_back(s.idx);
      out.push_back(search_with_graph(*q, filter, top, params, entries, stop));
    } else {
      out.push_back(search_with_graph(*q, filter, top, params, {}, stop));
    }
  }
  return out;
}

std::vector<ScoredPointOffset> HNSWIndex::search_with_graph(
    const QueryVector& vector, const Filter* filter, size_t top, const SearchParams* params,
    std::span<const PointOffsetType> entry_points, const StopFlag& stop) const {
  const size_t ef = params != nullptr && params->hnsw_ef ? *params->hnsw_ef : config_.ef;
  std::vector<ScoredPointOffset> found;
  {
    auto tracker = id_tracker_->borrow();
    auto payload_index = payload_index_->borrow();
    auto storage = vector_storage_->borrow();
    auto raw = construct_search_scorer(vector, *storage, (*tracker)->deleted_point_bitslice(),
                                       params, stop);
    const size_t wanted = oversampled_top(top, params);
    std::unique_ptr<StructFilterContext> context;
    if (filter != nullptr) context = (*payload_index)->struct_filtered_context(*filter);
    FilteredScorer scorer(*raw, context.get());
    if (!graph_ || std::max(ef, wanted) == 0) return {};
    found = graph_->search(wanted, ef, scorer, entry_points);
  }
  return postprocess_search_result(std::move(found), vector, params, top, stop);
}

}  // namespace quorva::segment
