#pragma once
// An HNSW graph under construction. Levels are set for every point first; points are then linked
// concurrently (each exactly once), each with a scorer whose query is its own vector. A point is
// invisible to the searches of other points until it is fully linked (its ready bit).
//
// Locks: the entry points' mutex alone, or one neighbour list's lock alone. The ready flags are
// atomics: a point's links are complete before its flag is set (release) and read after it is
// seen (acquire).
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <vector>

#include "vector_engine/segment/index/hnsw_index/graph_layers.h"

namespace quorva::segment {

class GraphLayersBuilder {
 public:
  GraphLayersBuilder(size_t num_vectors, size_t m, size_t m0, size_t ef_construct,
                     size_t entry_points_num, bool use_heuristic, bool reserve);

  // A top level drawn from `rng`: round(-ln(u) / ln(max(m, 2))), u uniform in (0, 1).
  template <typename Rng>
  size_t random_level(Rng& rng) const {
    for (;;) {
      const uint64_t bits = (uint64_t{rng()} >> 12) | 0x3FF0000000000000ull;
      double u;
      std::memcpy(&u, &bits, 8);
      u -= 1.0;
      if (u == 0.0) continue;  // -ln(0) is infinite: draw again
      return static_cast<size_t>(std::round(-std::log(u) * level_factor_));
    }
  }
  void set_levels(PointOffsetType point_id, size_t level);
  void link_new_point(PointOffsetType point_id, FilteredScorer& scorer);
  void merge_from_other(GraphLayersBuilder&& other);
  float get_average_connectivity_on_level(size_t level) const;
  // Writes "links.bin" at `path` when given; the mapped form needs it.
  std::unique_ptr<GraphLayers> into_graph_layers(const std::optional<std::filesystem::path>& path,
                                                 bool mmap);

  size_t num_points() const { return links_layers_.size(); }
  // The point's list at a level (a copy, taken under its lock).
  std::vector<PointOffsetType> links(PointOffsetType point, size_t level) const;

 private:
  struct Layer {
    mutable std::shared_mutex lock;
    std::vector<PointOffsetType> list;
  };
  using PointLayers = std::vector<std::unique_ptr<Layer>>;

  size_t m_for(size_t level) const { return level == 0 ? m0_ : m_; }
  bool is_ready(PointOffsetType p) const {
    return p < ready_.size() && ready_[p].load(std::memory_order_acquire) != 0;
  }
  // Grows the ready flags (exclusive access only).
  void grow_ready(size_t n);
  SearchContext search_on_level(ScoredPointOffset entry, size_t level, FilteredScorer& scorer,
                                VisitedListHandle& visited) const;
  std::vector<PointOffsetType> select_heuristic(const std::vector<ScoredPointOffset>& sorted,
                                                size_t bound, FilteredScorer& scorer) const;

  std::vector<PointLayers> links_layers_;
  std::atomic<uint64_t> max_level_{0};
  size_t m_;
  size_t m0_;
  size_t ef_construct_;
  double level_factor_;
  bool use_heuristic_;
  std::mutex entry_points_mutex_;
  EntryPoints entry_points_;
  mutable VisitedPool visited_pool_;
  // Set (with release order) once a point is fully linked; read without a lock.
  std::vector<std::atomic<uint8_t>> ready_;
};

}  // namespace quorva::segment
