#include "vector_engine/segment/index/hnsw_index/graph_layers_builder.h"

#include <algorithm>

namespace quorva::segment {

GraphLayersBuilder::GraphLayersBuilder(size_t num_vectors, size_t m, size_t m0, size_t ef_construct,
                                       size_t entry_points_num, bool use_heuristic, bool reserve)
    : m_(m),
      m0_(m0),
      ef_construct_(ef_construct),
      level_factor_(1.0 / std::log(static_cast<double>(std::max<size_t>(m, 2)))),
      use_heuristic_(use_heuristic),
      entry_points_(entry_points_num),
      ready_(num_vectors) {
  links_layers_.resize(num_vectors);
  for (auto& levels : links_layers_) {
    levels.push_back(std::make_unique<Layer>());
    if (reserve) levels[0]->list.reserve(m0);
  }
}

void GraphLayersBuilder::set_levels(PointOffsetType point_id, size_t level) {
  if (point_id >= links_layers_.size()) {
    links_layers_.resize(size_t{point_id} + 1);
    grow_ready(size_t{point_id} + 1);
  }
  auto& levels = links_layers_[point_id];
  while (levels.size() <= level) {
    levels.push_back(std::make_unique<Layer>());
    levels.back()->list.reserve(m_);
  }
  uint64_t cur = max_level_.load();
  while (cur < level && !max_level_.compare_exchange_weak(cur, level)) {
  }
}

void GraphLayersBuilder::grow_ready(size_t n) {
  if (n <= ready_.size()) return;
  std::vector<std::atomic<uint8_t>> grown(n);
  for (size_t i = 0; i < ready_.size(); ++i) grown[i].store(ready_[i].load());
  ready_.swap(grown);
}

std::vector<PointOffsetType> GraphLayersBuilder::links(PointOffsetType point, size_t level) const {
  const Layer& layer = *links_layers_[point][level];
  std::shared_lock lock(layer.lock);
  return layer.list;
}

SearchContext GraphLayersBuilder::search_on_level(ScoredPointOffset entry, size_t level,
                                                  FilteredScorer& scorer,
                                                  VisitedListHandle& visited) const {
  visited.mark(entry.idx);
  SearchContext ctx(entry, ef_construct_);
  std::vector<PointOffsetType> ids;
  while (!ctx.candidates.empty()) {
    const ScoredPointOffset candidate = ctx.candidates.top();
    if (candidate.score < ctx.lower_bound()) break;
    ctx.candidates.pop();
    ids.clear();
    {
      const Layer& layer = *links_layers_[candidate.idx][level];
      std::shared_lock list_lock(layer.lock);
      for (PointOffsetType p : layer.list) {
        if (is_ready(p) && !visited.is_visited(p)) ids.push_back(p);
      }
    }
    for (const ScoredPointOffset& s : scorer.score_points(ids, m_for(level))) {
      ctx.process_candidate(s);
      visited.mark(s.idx);
    }
  }
  return ctx;
}

std::vector<PointOffsetType> GraphLayersBuilder::select_heuristic(
    const std::vector<ScoredPointOffset>& sorted, size_t bound, FilteredScorer& scorer) const {
  std::vector<PointOffsetType> selected;
  for (const ScoredPointOffset& c : sorted) {
    if (selected.size() >= bound) break;
    bool keep = true;
    for (PointOffsetType t : selected) {
      if (scorer.score_internal(c.idx, t) > c.score) {
        keep = false;
        break;
      }
    }
    if (keep) selected.push_back(c.idx);
  }
  return selected;
}

void GraphLayersBuilder::link_new_point(PointOffsetType point_id, FilteredScorer& scorer) {
  const size_t level = links_layers_[point_id].size() - 1;
  std::optional<EntryPoint> entry;
  {
    std::lock_guard lock(entry_points_mutex_);
    entry = entry_points_.new_point(point_id, level,
                                    [&](PointOffsetType p) { return scorer.check_vector(p); });
  }
  if (entry) {
    ScoredPointOffset current{entry->point_id, 0};
    std::vector<PointOffsetType> ids;
    if (entry->level > level) {
      current.score = scorer.score_point(entry->point_id);
      for (size_t l = entry->level; l > level; --l) {
        bool changed = true;
        while (changed) {
          changed = false;
          ids.clear();
          {
            const Layer& layer = *links_layers_[current.idx][l];
            std::shared_lock list_lock(layer.lock);
            for (PointOffsetType p : layer.list) {
              if (is_ready(p)) ids.push_back(p);
            }
          }
          for (const ScoredPointOffset& s : scorer.score_points(ids, m_for(l))) {
            if (s.score > current.score) {
              current = s;
              changed = true;
            }
          }
        }
      }
    } else {
      current.score = scorer.score_internal(point_id, entry->point_id);
    }
    for (size_t l = std::min<size_t>(entry->level, level) + 1; l-- > 0;) {
      VisitedListHandle visited = visited_pool_.get(links_layers_.size());
      SearchContext ctx = search_on_level(current, l, scorer, visited);
      std::vector<ScoredPointOffset> nearest = std::move(ctx.nearest).into_sorted_vec();
      if (!nearest.empty()) current = nearest.front();
      const size_t bound = m_for(l);
      if (use_heuristic_) {
        std::vector<PointOffsetType> selected;
        {
          Layer& own = *links_layers_[point_id][l];
          std::unique_lock own_lock(own.lock);
          {
            for (PointOffsetType p : own.list) {
              if (is_ready(p) && !visited.is_visited(p)) {
                nearest.push_back(ScoredPointOffset{p, scorer.score_point(p)});
              }
            }
          }
          std::stable_sort(
              nearest.begin(), nearest.end(),
              [](const ScoredPointOffset& a, const ScoredPointOffset& b) { return b < a; });
          selected = select_heuristic(nearest, bound, scorer);
          own.list = selected;
        }
        for (PointOffsetType o : selected) {
          Layer& other = *links_layers_[o][l];
          std::unique_lock lock(other.lock);
          if (other.list.size() < bound) {
            other.list.push_back(point_id);
            continue;
          }
          std::vector<ScoredPointOffset> candidates;
          candidates.reserve(other.list.size() + 1);
          candidates.push_back(ScoredPointOffset{point_id, scorer.score_internal(point_id, o)});
          for (PointOffsetType x : other.list) {
            candidates.push_back(ScoredPointOffset{x, scorer.score_internal(x, o)});
          }
          std::stable_sort(
              candidates.begin(), candidates.end(),
              [](const ScoredPointOffset& a, const ScoredPointOffset& b) { return b < a; });
          other.list = select_heuristic(candidates, bound, scorer);
        }
      } else {
        auto insert = [&](PointOffsetType owner, PointOffsetType x) {
          Layer& layer = *links_layers_[owner][l];
          std::unique_lock lock(layer.lock);
          auto& list = layer.list;
          const ScoreType s = scorer.score_internal(owner, x);
          size_t pos = 0;
          while (pos < list.size() && !(scorer.score_internal(owner, list[pos]) < s)) ++pos;
          if (list.size() < bound) {
            list.insert(list.begin() + static_cast<ptrdiff_t>(pos), x);
          } else if (pos < list.size()) {
            list.pop_back();
            list.insert(list.begin() + static_cast<ptrdiff_t>(pos), x);
          }
        };
        for (const ScoredPointOffset& c : nearest) {
          if (c.idx == point_id) continue;
          insert(point_id, c.idx);
          insert(c.idx, point_id);
        }
      }
    }
  }
  ready_[point_id].store(1, std::memory_order_release);
}

void GraphLayersBuilder::merge_from_other(GraphLayersBuilder&& other) {
  uint64_t other_max = other.max_level_.load();
  if (other_max > max_level_.load()) max_level_.store(other_max);
  VisitedListHandle visited = visited_pool_.get(links_layers_.size());
  if (other.links_layers_.size() > links_layers_.size()) {
    links_layers_.resize(other.links_layers_.size());
    grow_ready(other.links_layers_.size());
  }
  for (size_t i = 0; i < other.links_layers_.size(); ++i) {
    auto& mine = links_layers_[i];
    auto& theirs = other.links_layers_[i];
    for (size_t j = 0; j < theirs.size(); ++j) {
      if (j < mine.size()) {
        visited.next_iteration();
        auto& list = mine[j]->list;
        for (PointOffsetType p : list) visited.mark(p);
        for (PointOffsetType p : theirs[j]->list) {
          if (!visited.check_and_mark(p)) list.push_back(p);
        }
      } else {
        mine.push_back(std::move(theirs[j]));
      }
    }
  }
  std::lock_guard lock(entry_points_mutex_);
  for (const auto& e : other.entry_points_.primary()) entry_points_.primary().push_back(e);
}

float GraphLayersBuilder::get_average_connectivity_on_level(size_t level) const {
  float sum = 0;
  float count = 0;
  for (const auto& levels : links_layers_) {
    if (levels.size() > level) {
      std::shared_lock lock(levels[level]->lock);
      sum += static_cast<float>(levels[level]->list.size());
      count += 1;
    }
  }
  return count == 0 ? 0.0f : sum / count;
}

std::unique_ptr<GraphLayers> GraphLayersBuilder::into_graph_layers(
    const std::optional<std::filesystem::path>& path, bool mmap) {
  LinksLayers edges(links_layers_.size());
  for (size_t i = 0; i < links_layers_.size(); ++i) {
    for (auto& layer : links_layers_[i]) edges[i].push_back(std::move(layer->list));
  }
  links_layers_.clear();
  GraphLinksConverter converter(std::move(edges));
  if (path) converter.save_as(*path);
  GraphLinks links = GraphLinks::from_converter(std::move(converter), mmap);
  std::lock_guard lock(entry_points_mutex_);
  return std::make_unique<GraphLayers>(m_, m0_, ef_construct_, std::move(links),
                                       std::move(entry_points_));
}

}  // namespace quorva::segment
