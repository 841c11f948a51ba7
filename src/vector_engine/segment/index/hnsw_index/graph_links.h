#pragma once
// The links of a finished HNSW graph in one compact read-only layout ("links.bin"):
//
//   0   u64 point_count, u64 level_count, u64 link_count, u64 offset_count, u64 offsets_padding
//   40  24 unused bytes (zero)
//   64  level_count x u64 level_starts
//       point_count x u32 order_of_point (position of each point in the level order)
//       link_count x u32 links (all neighbour lists back to back)
//       offsets_padding zero bytes (4 when point_count + link_count is odd), then
//       offset_count x u64 offsets (list boundaries: entry e spans links[offsets[e], offsets[e+1]))
//
// Level 0 lists points in offset order; level l >= 1 lists the points that reach it in level order
// (most levels first), entry level_starts[l] + order_of_point[p]. Files come from shared storage,
// so a loaded layout is checked whole: sizes, offsets, the order, every link. A damaged file is
// refused with a service error instead of being searched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vector_engine/common/mmap_ops.h"
#include "vector_engine/common/scored_point_offset.h"

namespace quorva::segment {

using brenix_common::PointOffsetType;

// The builder's lists: per point (by offset), per level from 0, the neighbour list.
using LinksLayers = std::vector<std::vector<std::vector<PointOffsetType>>>;

class GraphLinksConverter {
 public:
  explicit GraphLinksConverter(LinksLayers edges);

  // Exact size of the file.
  uint64_t data_size() const;
  // Writes the layout into `out` (zero-filled, exactly data_size() bytes).
  void serialize_to(std::span<uint8_t> out) const;
  // Writes the layout to `path` through "<stem>.tmp" and a rename; remembers the path.
  void save_as(const std::filesystem::path& path);
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  LinksLayers edges_;
  std::vector<uint32_t> order_of_point_;
  std::vector<PointOffsetType> point_by_order_;
  uint64_t link_count_ = 0;
  uint64_t offset_count_ = 1;
  uint64_t level_count_ = 0;
  std::optional<std::filesystem::path> path_;
};

// One read form over both holdings: a copy in memory (the in-memory form) or the file's map.
class GraphLinks {
 public:
  // Reads the file, copying it into memory (`mmap` false) or mapping it in place.
  static GraphLinks load_from_file(const std::filesystem::path& path, bool mmap);
  // A complete file image, copied.
  static GraphLinks load_from_memory(std::span<const uint8_t> image);
  // The in-memory form serializes the converter; the mapped form needs it saved first.
  static GraphLinks from_converter(GraphLinksConverter converter, bool mmap);

  bool is_mmap() const { return mmap_ != nullptr; }
  size_t num_points() const { return point_count_; }
  uint64_t level_count() const { return level_count_; }
  // Top level of a point (level count - 1).
  size_t point_level(PointOffsetType point) const;
  std::span<const PointOffsetType> point_links(PointOffsetType point, size_t level) const {
    const uint64_t entry = level == 0 ? point : level_starts_[level] + order_of_point_[point];
    return {links_ + offsets_[entry], links_ + offsets_[entry + 1]};
  }

 private:
  GraphLinks() = default;
  // Checks the layout over `data` and sets the views; throws a service error naming the fault.
  void attach(const uint8_t* data, size_t size);

  std::vector<uint64_t> owned_;  // the in-memory copy (8-byte aligned)
  brenix_common::MmapPtr mmap_;
  uint64_t point_count_ = 0;
  uint64_t level_count_ = 0;
  uint64_t link_count_ = 0;
  uint64_t offset_count_ = 0;
  std::vector<uint64_t> level_starts_;
  const uint32_t* order_of_point_ = nullptr;
  const PointOffsetType* links_ = nullptr;
  const uint64_t* offsets_ = nullptr;
};

}  // namespace quorva::segment
