#pragma once
// A finished HNSW graph: its parameters, links and entry points, saved as "graph.bin" beside
// "links.bin", and the layered search (greedy descent through the upper levels, then best-first
// search on level 0 with the search's filter applied point by point).
//
// "graph.bin": u64 m, u64 m0, u64 ef_construct, the primary entry points (u64 count, then point
// u32 and level u64 each), then the extra entry points as a bounded queue (count, points, bound).
// The older layout began with u64 max_level and held every point's lists inline; it is read and
// converted into the two current files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "vector_engine/common/entry_point.h"
#include "vector_engine/segment/index/hnsw_index/graph_links.h"
#include "vector_engine/segment/index/hnsw_index/point_scorer.h"
#include "vector_engine/segment/index/visited_pool.h"

namespace quorva::segment {

using brenix_common::EntryPoint;
using brenix_common::FixedLengthPriorityQueue;

class EntryPoints {
 public:
  explicit EntryPoints(size_t extra_capacity) : extra_(extra_capacity) {}
  EntryPoints(std::vector<EntryPoint> primary, FixedLengthPriorityQueue<EntryPoint> extra)
      : primary_(std::move(primary)), extra_(std::move(extra)) {}

  // Registers a newly linked point; the entry point it should be linked from, if any.
  std::optional<EntryPoint> new_point(PointOffsetType point_id, uint64_t level,
                                      const std::function<bool(PointOffsetType)>& checker);
  std::optional<EntryPoint> get_entry_point(
      const std::function<bool(PointOffsetType)>& checker) const;

  const std::vector<EntryPoint>& primary() const { return primary_; }
  std::vector<EntryPoint>& primary() { return primary_; }
  const FixedLengthPriorityQueue<EntryPoint>& extra() const { return extra_; }

 private:
  std::vector<EntryPoint> primary_;
  FixedLengthPriorityQueue<EntryPoint> extra_;
};

// The best points of one search so far (at most ef) and the points still to expand.
class SearchContext {
 public:
  SearchContext(ScoredPointOffset entry, size_t ef) : nearest(ef) {
    nearest.push(entry);
    candidates.push(entry);
  }
  void process_candidate(ScoredPointOffset scored) {
    if (nearest.size() == nearest.length() && !(*nearest.top() < scored)) return;
    nearest.push(scored);
    candidates.push(scored);
  }
  ScoreType lower_bound() const {
    return nearest.empty() ? std::numeric_limits<ScoreType>::lowest() : nearest.top()->score;
  }

  FixedLengthPriorityQueue<ScoredPointOffset> nearest;
  std::priority_queue<ScoredPointOffset> candidates;
};

class GraphLayers {
 public:
  GraphLayers(uint64_t m, uint64_t m0, uint64_t ef_construct, GraphLinks links,
              EntryPoints entry_points);

  // Loads "graph.bin" and "links.bin" (converting the older layout; see the header). Checks the
  // entry points against the links; a damaged pair is refused with a service error.
  static std::unique_ptr<GraphLayers> load(const std::filesystem::path& graph_path,
                                           const std::filesystem::path& links_path, bool mmap);
  void save(const std::filesystem::path& graph_path) const;
  std::vector<uint8_t> serialize() const;

  // At most `top` points, best first; the level-0 search keeps max(ef, top) points.
  std::vector<ScoredPointOffset> search(size_t top, size_t ef, FilteredScorer& scorer,
                                        std::span<const PointOffsetType> custom_entry_points) const;
  std::optional<EntryPoint> get_entry_point(
      const FilteredScorer& scorer, std::span<const PointOffsetType> custom_entry_points) const;

  size_t num_points() const { return links_.num_points(); }
  size_t point_level(PointOffsetType p) const { return links_.point_level(p); }
  const GraphLinks& links() const { return links_; }
  const EntryPoints& entry_points() const { return entry_points_; }
  uint64_t m() const { return m_; }
  uint64_t m0() const { return m0_; }
  uint64_t ef_construct() const { return ef_construct_; }

 private:
  uint64_t m_;
  uint64_t m0_;
  uint64_t ef_construct_;
  GraphLinks links_;
  EntryPoints entry_points_;
  mutable VisitedPool visited_pool_;
};

}  // namespace quorva::segment
