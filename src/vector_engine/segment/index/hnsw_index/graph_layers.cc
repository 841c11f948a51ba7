#include "vector_engine/segment/index/hnsw_index/graph_layers.h"

#include <algorithm>

#include "base/log/log.h"
#include "vector_engine/common/bincode.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace fs = std::filesystem;
using brenix_common::BinReader;
using brenix_common::BinWriter;

namespace {

constexpr std::string_view kTarget = "segment::index::hnsw_index::graph_layers";

struct GraphRecord {
  uint64_t m = 0;
  uint64_t m0 = 0;
  uint64_t ef_construct = 0;
  std::vector<EntryPoint> primary;
  std::optional<FixedLengthPriorityQueue<EntryPoint>> extra;
};

void read_entry_points(BinReader& r, GraphRecord& g) {
  const size_t n = r.len(12);
  g.primary.resize(n);
  for (auto& e : g.primary) {
    e.point_id = r.u32();
    e.level = r.u64();
  }
  g.extra = brenix_common::read_entry_point_queue(r);
}

GraphRecord read_current(BinReader& r) {
  GraphRecord g;
  g.m = r.u64();
  g.m0 = r.u64();
  g.ef_construct = r.u64();
  read_entry_points(r, g);
  return g;
}

GraphRecord read_legacy(BinReader& r, LinksLayers& layers) {
  r.u64();  // max_level, recomputed from the links
  GraphRecord g;
  g.m = r.u64();
  g.m0 = r.u64();
  g.ef_construct = r.u64();
  const size_t points = r.len(8);
  if (points > (uint64_t{1} << 32)) throw brenix_common::BinaryError("too many points");
  layers.resize(points);
  for (auto& levels : layers) {
    const size_t count = r.len(8);
    if (count == 0) throw brenix_common::BinaryError("a point without levels");
    levels.resize(count);
    for (auto& list : levels) {
      const size_t links = r.len(4);
      list.resize(links);
      for (auto& l : list) {
        l = r.u32();
        if (l >= points) throw brenix_common::BinaryError("a link beyond the last point");
      }
    }
  }
  read_entry_points(r, g);
  return g;
}

// Every entry point names a point of the links on a level that point has.
void check_entry_points(const GraphRecord& g, const GraphLinks& links) {
  auto check = [&](const EntryPoint& e) {
    if (e.point_id >= links.num_points() || e.level > links.point_level(e.point_id)) {
      throw OperationError::service_error("Damaged HNSW graph file: entry point " +
                                          std::to_string(e.point_id) + " at level " +
                                          std::to_string(e.level) + " is not in the graph");
    }
  };
  for (const auto& e : g.primary) check(e);
  for (const auto& e : g.extra->heap()) check(e);
}

GraphRecord read_graph_file(const fs::path& path,
                            const std::function<GraphRecord(BinReader&)>& decode) {
  try {
    return brenix_common::read_bin<GraphRecord>(path, decode);
  } catch (const brenix_common::FileOperationsError& e) {
    throw OperationError::service_error("Failed to read HNSW graph " + path.string() + ": " +
                                        e.message());
  }
}

}  // namespace

std::optional<EntryPoint> EntryPoints::new_point(
    PointOffsetType point_id, uint64_t level, const std::function<bool(PointOffsetType)>& checker) {
  for (auto& e : primary_) {
    if (!checker(e.point_id)) continue;
    const EntryPoint found = e;
    if (found.level < level) {
      e = EntryPoint{point_id, level};
      extra_.push(found);
    } else {
      extra_.push(EntryPoint{point_id, level});
    }
    return found;
  }
  primary_.push_back(EntryPoint{point_id, level});
  return std::nullopt;
}

std::optional<EntryPoint> EntryPoints::get_entry_point(
    const std::function<bool(PointOffsetType)>& checker) const {
  for (const auto& e : primary_) {
    if (checker(e.point_id)) return e;
  }
  std::optional<EntryPoint> best;
  for (const auto& e : extra_.heap()) {
    if (checker(e.point_id) && (!best || best->level < e.level)) best = e;
  }
  return best;
}

GraphLayers::GraphLayers(uint64_t m, uint64_t m0, uint64_t ef_construct, GraphLinks links,
                         EntryPoints entry_points)
    : m_(m),
      m0_(m0),
      ef_construct_(ef_construct),
      links_(std::move(links)),
      entry_points_(std::move(entry_points)) {}

std::vector<uint8_t> GraphLayers::serialize() const {
  std::vector<uint8_t> out;
  BinWriter w(out);
  w.u64(m_);
  w.u64(m0_);
  w.u64(ef_construct_);
  w.len(entry_points_.primary().size());
  for (const auto& e : entry_points_.primary()) {
    w.u32(e.point_id);
    w.u64(e.level);
  }
  brenix_common::write_entry_point_queue(w, entry_points_.extra());
  return out;
}

void GraphLayers::save(const fs::path& graph_path) const {
  const std::vector<uint8_t> bytes = serialize();
  convert_errors([&] { brenix_common::atomic_save_bin(graph_path, bytes); });
}

std::unique_ptr<GraphLayers> GraphLayers::load(const fs::path& graph_path,
                                               const fs::path& links_path, bool mmap) {
  std::optional<OperationError> first_error;
  if (fs::exists(links_path)) {
    try {
      GraphRecord g = read_graph_file(graph_path, read_current);
      GraphLinks links = GraphLinks::load_from_file(links_path, mmap);
      check_entry_points(g, links);
      return std::make_unique<GraphLayers>(g.m, g.m0, g.ef_construct, std::move(links),
                                           EntryPoints(std::move(g.primary), std::move(*g.extra)));
    } catch (const OperationError& e) {
      first_error = e;
    }
  } else {
    first_error = OperationError::service_error("Links file does not exists: \"" +
                                                links_path.string() + "\"");
  }
  // The older layout, or one whose conversion stopped between writing "links.bin" and rewriting
  // "graph.bin": convert (again).
  LinksLayers layers;
  GraphRecord g;
  try {
    g = read_graph_file(graph_path, [&](BinReader& r) { return read_legacy(r, layers); });
  } catch (const OperationError&) {
    throw *first_error;
  }
  log::debug(kTarget, "Converting legacy graph to new format");
  GraphLinksConverter converter(std::move(layers));
  converter.save_as(links_path);
  GraphLinks links = GraphLinks::from_converter(std::move(converter), mmap);
  check_entry_points(g, links);
  auto graph =
      std::make_unique<GraphLayers>(g.m, g.m0, g.ef_construct, std::move(links),
                                    EntryPoints(std::move(g.primary), std::move(*g.extra)));
  graph->save(graph_path);
  return graph;
}

std::optional<EntryPoint> GraphLayers::get_entry_point(
    const FilteredScorer& scorer, std::span<const PointOffsetType> custom_entry_points) const {
  std::optional<EntryPoint> best;
  for (PointOffsetType p : custom_entry_points) {
    if (p >= num_points() || !scorer.check_vector(p)) continue;
    const uint64_t level = point_level(p);
    if (!best || best->level <= level) best = EntryPoint{p, level};
  }
  if (best) return best;
  return entry_points_.get_entry_point([&](PointOffsetType p) { return scorer.check_vector(p); });
}

std::vector<ScoredPointOffset> GraphLayers::search(
    size_t top, size_t ef, FilteredScorer& scorer,
    std::span<const PointOffsetType> custom_entry_points) const {
  const std::optional<EntryPoint> entry = get_entry_point(scorer, custom_entry_points);
  if (!entry) return {};
  ScoredPointOffset current{entry->point_id, scorer.score_point(entry->point_id)};
  std::vector<PointOffsetType> ids;
  for (size_t level = entry->level; level >= 1; --level) {
    bool changed = true;
    while (changed) {
      changed = false;
      const auto list = links_.point_links(current.idx, level);
      ids.assign(list.begin(), list.end());
      for (const ScoredPointOffset& s : scorer.score_points(ids, m_)) {
        if (s.score > current.score) {
          current = s;
          changed = true;
        }
      }
    }
  }
  VisitedListHandle visited = visited_pool_.get(num_points());
  visited.mark(current.idx);
  SearchContext ctx(current, std::max(ef, top));
  while (!ctx.candidates.empty()) {
    const ScoredPointOffset candidate = ctx.candidates.top();
    if (candidate.score < ctx.lower_bound()) break;
    ctx.candidates.pop();
    ids.clear();
    for (PointOffsetType p : links_.point_links(candidate.idx, 0)) {
      if (!visited.is_visited(p)) ids.push_back(p);
    }
    for (const ScoredPointOffset& s : scorer.score_points(ids, m0_)) {
      ctx.process_candidate(s);
      visited.mark(s.idx);
    }
  }
  std::vector<ScoredPointOffset> result = std::move(ctx.nearest).into_sorted_vec();
  if (result.size() > top) result.resize(top);
  return result;
}

}  // namespace quorva::segment
