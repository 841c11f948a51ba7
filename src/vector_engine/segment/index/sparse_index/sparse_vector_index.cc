#include "vector_engine/segment/index/sparse_index/sparse_vector_index.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json/json.h"
#include "base/log/log.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment {

namespace fs = std::filesystem;
namespace jf = json_fields;
using brenix_common::ScopeDurationMeasurer;

namespace {

constexpr std::string_view kTarget = "segment::index::sparse_index";

OperationError cancelled() { return OperationError::cancelled("process cancelled by service"); }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

json::Value read_json_file(const fs::path& path) {
  const std::string text = brenix_common::read_file(path);
  return jf::parse(text);
}

// Live: the storage does not mark the vector deleted (beyond its bits: not deleted) and the id
// tracker does not mark the point deleted (beyond its bits: deleted).
struct LiveCheck {
  BitSlice vector_deleted;
  BitSlice point_deleted;
  bool operator()(PointOffsetType p) const {
    return !vector_deleted.get_or(p, false) && !point_deleted.get_or(p, true);
  }
};

// The estimate of a filter narrowed to the points that have a vector.
CardinalityEstimation adjust_to_available_vectors(CardinalityEstimation e,
                                                  const VectorStorageEnum& storage,
                                                  const IdTracker& tracker) {
  const size_t total = storage.total_vector_count();
  const size_t deleted = storage.deleted_vector_count();
  const uint64_t vectors = total > deleted ? total - deleted : 0;
  const uint64_t points = tracker.available_point_count();
  if (vectors == 0 || points == 0) {
    e.min = e.expected = e.max = 0;
    return e;
  }
  const uint64_t missing = points > vectors ? points - vectors : 0;
  e.min = e.min > missing ? e.min - missing : 0;
  e.max = std::min({e.max, vectors, points});
  const double ratio = std::min(1.0, static_cast<double>(vectors) / static_cast<double>(points));
  e.expected = static_cast<uint64_t>(std::round(static_cast<double>(e.expected) * ratio));
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration and tracker files

SparseIndexConfig load_sparse_index_config(const fs::path& path) {
  return convert_errors([&] { return read_sparse_index_config(read_json_file(path)); });
}

void save_sparse_index_config(const SparseIndexConfig& config, const fs::path& path) {
  std::string out;
  json::Writer w(out);
  write_json(w, config);
  convert_errors([&] { brenix_common::atomic_save_json(path, out); });
}

IndicesTracker IndicesTracker::open(const fs::path& directory, size_t posting_count) {
  const fs::path path = directory / kIndicesTrackerFile;
  IndicesTracker t;
  if (!file_exists(path)) {
    for (size_t i = 0; i < posting_count; ++i) {
      t.map.emplace(static_cast<DimId>(i), static_cast<DimId>(i));
    }
    return t;
  }
  convert_errors([&] {
    const json::Value v = read_json_file(path);
    const auto& members =
        jf::object(jf::required(jf::object(v, "struct IndicesTracker"), "map"), "a map");
    for (const auto& [key, value] : members) {
      DimId dim = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), dim);
      if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
        throw OperationError::service_error("Invalid sparse dimension id `" + std::string(key) +
                                            "` in " + path.string());
      }
      const uint64_t internal = jf::u64(value);
      if (internal > UINT32_MAX) {
        throw OperationError::service_error("Invalid internal dimension id in " + path.string());
      }
      t.map[dim] = static_cast<DimId>(internal);
    }
  });
  return t;
}

void IndicesTracker::save(const fs::path& directory) const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("map").begin_object();
  for (const auto& [dim, internal] : map) w.key(std::to_string(dim)).uint64(internal);
  w.end_object().end_object();
  convert_errors([&] { brenix_common::atomic_save_json(directory / kIndicesTrackerFile, out); });
}

void IndicesTracker::register_indices(const SparseVector& vector) {
  for (const DimId index : vector.indices) {
    map.try_emplace(index, static_cast<DimId>(map.size()));
  }
}

SparseVector IndicesTracker::remap_vector(SparseVector vector) const {
  DimId unknown = static_cast<DimId>(map.size());
  for (DimId& index : vector.indices) {
    const auto it = map.find(index);
    index = it != map.end() ? it->second : ++unknown;
  }
  vector.sort_by_indices();
  return vector;
}

VectorIndexSearchesTelemetry SparseSearchesTelemetry::get_telemetry_data(bool detailed) const {
  std::lock_guard l1(unfiltered_plain->mutex);
  std::lock_guard l2(filtered_plain->mutex);
  std::lock_guard l3(small_cardinality->mutex);
  std::lock_guard l4(filtered_sparse->mutex);
  std::lock_guard l5(unfiltered_sparse->mutex);
  VectorIndexSearchesTelemetry t;
  t.unfiltered_plain = unfiltered_plain->aggregator.get_statistics(detailed);
  t.filtered_plain = filtered_plain->aggregator.get_statistics(detailed);
  t.filtered_small_cardinality = small_cardinality->aggregator.get_statistics(detailed);
  t.filtered_sparse = filtered_sparse->aggregator.get_statistics(detailed);
  t.unfiltered_sparse = unfiltered_sparse->aggregator.get_statistics(detailed);
  return t;
}

// ---------------------------------------------------------------------------------------------
// The index

template <typename Index>
SparseVectorIndex<Index>::SparseVectorIndex(SparseIndexConfig config, IdTrackerCell id_tracker,
                                            VectorStorageCell vector_storage,
                                            PayloadIndexCell payload_index, fs::path path,
                                            Index inverted_index, IndicesTracker indices_tracker,
                                            bool appendable)
    : config_(config),
      id_tracker_(std::move(id_tracker)),
      vector_storage_(std::move(vector_storage)),
      payload_index_(std::move(payload_index)),
      path_(std::move(path)),
      inverted_index_(std::move(inverted_index)),
      indices_tracker_(std::move(indices_tracker)),
      score_buffers_(std::make_unique<sparse::ScoresMemoryPool>()),
      appendable_(appendable) {}

template <typename Index>
SparseVectorIndex<Index> SparseVectorIndex<Index>::open(
    SparseIndexConfig config, IdTrackerCell id_tracker, VectorStorageCell vector_storage,
    PayloadIndexCell payload_index, const fs::path& path, const StopFlag& stopped) {
  const bool appendable = config.index_type == SparseIndexType::kMutableRam;
  convert_errors([&] { fs::create_directories(path); });
  if (appendable) {
    auto [index, tracker] = build_inverted_index(id_tracker, vector_storage, path, stopped);
    return SparseVectorIndex(config, std::move(id_tracker), std::move(vector_storage),
                             std::move(payload_index), path, std::move(index), std::move(tracker),
                             appendable);
  }
  const fs::path config_path = path / kSparseIndexConfigFile;
  if (file_exists(config_path)) {
    SparseIndexConfig stored = load_sparse_index_config(config_path);
    Index index = convert_errors([&] { return Index::open(path); });
    IndicesTracker tracker = IndicesTracker::open(path, index.posting_count());
    return SparseVectorIndex(stored, std::move(id_tracker), std::move(vector_storage),
                             std::move(payload_index), path, std::move(index), std::move(tracker),
                             appendable);
  }
  Index empty = convert_errors([&] { return Index::from_ram_index(InvertedIndexRam{}, path); });
  return SparseVectorIndex(config, std::move(id_tracker), std::move(vector_storage),
                           std::move(payload_index), path, std::move(empty), IndicesTracker{},
                           appendable);
}

template <typename Index>
std::pair<Index, IndicesTracker> SparseVectorIndex<Index>::build_inverted_index(
    const IdTrackerCell& id_tracker, const VectorStorageCell& vector_storage, const fs::path& path,
    const StopFlag& stopped) {
  auto storage = vector_storage->borrow();
  auto tracker = id_tracker->borrow();
  sparse::InvertedIndexBuilder builder;
  IndicesTracker indices;
  for (const PointOffsetType offset :
       (*tracker)->iter_ids_excluding((*storage).deleted_vector_bitslice())) {
    if (stopped.load(std::memory_order_relaxed)) throw cancelled();
    const std::optional<CowVector> stored = (*storage).get_vector_opt(offset);
    if (!stored) {
      log::debug(kTarget, "Sparse vector with id {} is not found", offset);
      continue;
    }
    const VectorRef ref = stored->as_ref();
    if (ref.kind() == VectorKind::kDense) throw OperationError::wrong_sparse();
    if (ref.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
    const SparseVector& v = ref.sparse();
    if (v.indices.empty() && v.values.empty()) continue;
    indices.register_indices(v);
    builder.add(offset, indices.remap_vector(v));
  }
  InvertedIndexRam ram = std::move(builder).build();
  Index index = convert_errors([&] { return Index::from_ram_index(std::move(ram), path); });
  return {std::move(index), std::move(indices)};
}

template <typename Index>
void SparseVectorIndex<Index>::build_index(std::shared_ptr<brenix_common::CpuPermit> permit,
                                           const StopFlag& stopped) {
  auto [index, tracker] = build_inverted_index(id_tracker_, vector_storage_, path_, stopped);
  inverted_index_ = std::move(index);
  indices_tracker_ = std::move(tracker);
  if (!appendable_) {
    indices_tracker_.save(path_);
    if constexpr (std::is_same_v<Index, InvertedIndexRam>) {
      convert_errors([&] { inverted_index_.save(path_); });
    }
  }
  save_sparse_index_config(config_, path_ / kSparseIndexConfigFile);
  permit.reset();
}

template <typename Index>
void SparseVectorIndex<Index>::update_vector(PointOffsetType id, const VectorRef& vector) {
  if (!appendable_) {
    throw OperationError::service_error("Cannot update vector in non-appendable index");
  }
  if (vector.kind() == VectorKind::kDense) throw OperationError::wrong_sparse();
  if (vector.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
  const SparseVector& v = vector.sparse();
  if (v.indices.empty() && v.values.empty()) return;
  indices_tracker_.register_indices(v);
  const SparseVector remapped = indices_tracker_.remap_vector(v);
  convert_errors([&] { inverted_index_.upsert(id, remapped); });
}

template <typename Index>
std::vector<ScoredPointOffset> SparseVectorIndex<Index>::search_sparse(
    const SparseVector& query, const Filter* filter, size_t top, const StopFlag& is_stopped) const {
  auto storage = vector_storage_->borrow();
  auto tracker = id_tracker_->borrow();
  const LiveCheck live{(*storage).deleted_vector_bitslice(), (*tracker)->deleted_point_bitslice()};
  sparse::SearchContext context(indices_tracker_.remap_vector(query), top, inverted_index_,
                                score_buffers_->get(), is_stopped);
  if (filter == nullptr) return context.search(live);
  auto payload_index = payload_index_->borrow();
  const auto filter_context = (*payload_index)->struct_filtered_context(*filter);
  return context.search([&](PointOffsetType p) { return live(p) && filter_context->check(p); });
}

template <typename Index>
std::vector<std::vector<ScoredPointOffset>> SparseVectorIndex<Index>::search(
    std::span<const QueryVector* const> vectors, const Filter* filter, size_t top,
    const SearchParams*, const StopFlag& is_stopped) const {
  std::vector<std::vector<ScoredPointOffset>> results;
  if (vectors.empty()) return results;
  if (top == 0) {
    for (size_t i = 0; i < vectors.size(); ++i) {
      if (is_stopped.load()) throw cancelled();
      results.emplace_back();
    }
    return results;
  }
  // The filter's points, listed once for the whole batch.
  std::optional<std::vector<PointOffsetType>> filtered_points;
  const auto query_points = [&]() -> const std::vector<PointOffsetType>& {
    if (!filtered_points) filtered_points = (*payload_index_->borrow())->query_points(*filter);
    return *filtered_points;
  };
  const uint64_t threshold = config_.full_scan_threshold.value_or(kDefaultSparseFullScanThreshold);

  for (const QueryVector* query : vectors) {
    if (is_stopped.load()) throw cancelled();
    if (query->kind() == QueryVector::Kind::kNearest) {
      const Vector& v = query->nearest();
      if (v.kind() == VectorKind::kDense) throw OperationError::wrong_sparse();
      if (v.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
      if (v.sparse().indices.empty() && v.sparse().values.empty()) {
        results.emplace_back();
        continue;
      }
      SparseVector sorted = v.sparse();
      sorted.sort_by_indices();
      if (filter == nullptr) {
        ScopeDurationMeasurer timer(statistics_.unfiltered_sparse);
        results.push_back(search_sparse(sorted, nullptr, top, is_stopped));
        continue;
      }
      auto storage = vector_storage_->borrow();
      auto tracker = id_tracker_->borrow();
      auto payload_index = payload_index_->borrow();
      const CardinalityEstimation estimate = adjust_to_available_vectors(
          (*payload_index)->estimate_cardinality(*filter), *storage, **tracker);
      if (estimate.max < threshold) {
        ScopeDurationMeasurer timer(statistics_.small_cardinality);
        const LiveCheck live{(*storage).deleted_vector_bitslice(),
                             (*tracker)->deleted_point_bitslice()};
        std::vector<PointOffsetType> offsets;
        for (const PointOffsetType p : query_points()) {
          if (live(p)) offsets.push_back(p);
        }
        sparse::SearchContext context(indices_tracker_.remap_vector(std::move(sorted)), top,
                                      inverted_index_, score_buffers_->get(), is_stopped);
        results.push_back(context.plain_search(offsets));
      } else {
        ScopeDurationMeasurer timer(statistics_.filtered_sparse);
        results.push_back(search_sparse(sorted, filter, top, is_stopped));
      }
      continue;
    }
    ScopeDurationMeasurer timer(filter != nullptr ? statistics_.filtered_plain
                                                  : statistics_.unfiltered_plain);
    auto storage = vector_storage_->borrow();
    auto tracker = id_tracker_->borrow();
    auto scorer = new_stoppable_raw_scorer(*query, *storage, (*tracker)->deleted_point_bitslice(),
                                           is_stopped);
    if (filter != nullptr) {
      SpanOffsetIterator it(query_points());
      results.push_back(scorer->peek_top_iter(it, top));
    } else {
      results.push_back(scorer->peek_top_all(top));
    }
  }
  return results;
}

template <typename Index>
std::vector<fs::path> SparseVectorIndex<Index>::files() const {
  std::vector<fs::path> out;
  if (!file_exists(path_ / kSparseIndexConfigFile)) return out;
  if (file_exists(path_ / kIndicesTrackerFile)) out.push_back(path_ / kIndicesTrackerFile);
  out.push_back(path_ / kSparseIndexConfigFile);
  for (fs::path& p : inverted_index_.files(path_)) out.push_back(std::move(p));
  return out;
}

template class SparseVectorIndex<InvertedIndexRam>;
template class SparseVectorIndex<InvertedIndexMmap>;

}  // namespace quorva::segment
