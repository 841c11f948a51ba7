#include "vector_engine/segment/index/hnsw_index/graph_links.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderSize = 64;

void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

[[noreturn]] void damaged(const std::string& what) {
  throw OperationError::service_error("Damaged HNSW links file: " + what);
}

// a * b + c without wrapping; false on overflow.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
  uint64_t prod;
  if (__builtin_mul_overflow(a, b, &prod)) return false;
  return !__builtin_add_overflow(prod, c, &out);
}

}  // namespace

GraphLinksConverter::GraphLinksConverter(LinksLayers edges) : edges_(std::move(edges)) {
  const size_t n = edges_.size();
  point_by_order_.resize(n);
  std::iota(point_by_order_.begin(), point_by_order_.end(), 0);
  std::stable_sort(
      point_by_order_.begin(), point_by_order_.end(),
      [&](PointOffsetType a, PointOffsetType b) { return edges_[a].size() > edges_[b].size(); });
  order_of_point_.resize(n);
  for (size_t i = 0; i < n; ++i) order_of_point_[point_by_order_[i]] = static_cast<uint32_t>(i);
  for (const auto& levels : edges_) {
    offset_count_ += levels.size();
    for (const auto& list : levels) link_count_ += list.size();
  }
  level_count_ = n == 0 ? 0 : edges_[point_by_order_[0]].size();
}

uint64_t GraphLinksConverter::data_size() const {
  const uint64_t padding = (edges_.size() + link_count_) % 2 == 1 ? 4 : 0;
  return kHeaderSize + 8 * level_count_ + 4 * (edges_.size() + link_count_) + padding +
         8 * offset_count_;
}

void GraphLinksConverter::serialize_to(std::span<uint8_t> out) const {
  const uint64_t n = edges_.size();
  const uint64_t padding = (n + link_count_) % 2 == 1 ? 4 : 0;
  uint8_t* base = out.data();
  put_u64(base + 0, n);
  put_u64(base + 8, level_count_);
  put_u64(base + 16, link_count_);
  put_u64(base + 24, offset_count_);
  put_u64(base + 32, padding);
  uint8_t* level_starts = base + kHeaderSize;
  uint8_t* order = level_starts + 8 * level_count_;
  if (n > 0) std::memcpy(order, order_of_point_.data(), 4 * n);
  uint8_t* links = order + 4 * n;
  uint8_t* offsets = links + 4 * link_count_ + padding;
  uint64_t link_pos = 0;
  uint64_t e = 1;
  put_u64(offsets, 0);
  auto append = [&](const std::vector<PointOffsetType>& list) {
    if (!list.empty()) std::memcpy(links + 4 * link_pos, list.data(), 4 * list.size());
    link_pos += list.size();
    put_u64(offsets + 8 * e, link_pos);
    ++e;
  };
  if (level_count_ > 0) {
    put_u64(level_starts, e - 1);
    for (const auto& levels : edges_) append(levels[0]);
  }
  for (uint64_t l = 1; l < level_count_; ++l) {
    put_u64(level_starts + 8 * l, e - 1);
    for (PointOffsetType p : point_by_order_) {
      if (edges_[p].size() <= l) break;
      append(edges_[p][l]);
    }
  }
}

void GraphLinksConverter::save_as(const fs::path& path) {
  path_ = path;
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  convert_errors([&] {
    const uint64_t size = data_size();
    brenix_common::create_and_ensure_length(tmp, size);
    {
      auto map = brenix_common::open_write_mmap(tmp);
      std::memset(map->data(), 0, map->size());
      serialize_to(std::span<uint8_t>(map->data(), map->size()));
      map->flush();
    }
    fs::rename(tmp, path);
  });
}

GraphLinks GraphLinks::load_from_memory(std::span<const uint8_t> image) {
  GraphLinks g;
  g.owned_.resize((image.size() + 7) / 8);
  if (!image.empty()) std::memcpy(g.owned_.data(), image.data(), image.size());
  g.attach(reinterpret_cast<const uint8_t*>(g.owned_.data()), image.size());
  return g;
}

GraphLinks GraphLinks::load_from_file(const fs::path& path, bool mmap) {
  if (!fs::exists(path)) {
    throw OperationError::service_error("Links file does not exists: \"" + path.string() + "\"");
  }
  brenix_common::MmapPtr map = convert_errors([&] { return brenix_common::open_read_mmap(path); });
  if (!mmap) return load_from_memory(std::span<const uint8_t>(map->data(), map->size()));
  GraphLinks g;
  g.attach(map->data(), map->size());
  g.mmap_ = std::move(map);
  return g;
}

GraphLinks GraphLinks::from_converter(GraphLinksConverter converter, bool mmap) {
  if (mmap) {
    if (!converter.path()) {
      throw OperationError::service_error(
          "HNSW links Data needs to be saved to file before it can be loaded as mmap");
    }
    const fs::path path = *converter.path();
    return load_from_file(path, true);
  }
  std::vector<uint8_t> image(converter.data_size(), 0);
  converter.serialize_to(image);
  return load_from_memory(image);
}

void GraphLinks::attach(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) damaged("shorter than its header");
  point_count_ = get_u64(data + 0);
  level_count_ = get_u64(data + 8);
  link_count_ = get_u64(data + 16);
  offset_count_ = get_u64(data + 24);
  const uint64_t padding = get_u64(data + 32);
  uint64_t expected = 0;
  uint64_t ids = 0;
  if (__builtin_add_overflow(point_count_, link_count_, &ids) ||
      !mul_add(level_count_, 8, kHeaderSize, expected) || !mul_add(ids, 4, expected, expected) ||
      __builtin_add_overflow(expected, padding, &expected) ||
      !mul_add(offset_count_, 8, expected, expected)) {
    damaged("header counts overflow");
  }
  if (expected != size) {
    damaged("length " + std::to_string(size) + " does not match its header (" +
            std::to_string(expected) + " bytes)");
  }
  if (padding != (ids % 2 == 1 ? 4u : 0u)) damaged("wrong padding");
  if (point_count_ > (uint64_t{1} << 32)) damaged("too many points");
  if (offset_count_ == 0) damaged("no offsets");
  if ((point_count_ == 0) != (level_count_ == 0)) damaged("level count does not fit the points");

  const uint8_t* p = data + kHeaderSize;
  level_starts_.resize(level_count_);
  for (uint64_t l = 0; l < level_count_; ++l) level_starts_[l] = get_u64(p + 8 * l);
  p += 8 * level_count_;
  order_of_point_ = reinterpret_cast<const uint32_t*>(p);
  p += 4 * point_count_;
  links_ = reinterpret_cast<const PointOffsetType*>(p);
  p += 4 * link_count_ + padding;
  offsets_ = reinterpret_cast<const uint64_t*>(p);

  // Offsets run from 0 up to the link count without going back.
  if (offsets_[0] != 0) damaged("offsets do not start at 0");
  for (uint64_t e = 1; e < offset_count_; ++e) {
    if (offsets_[e] < offsets_[e - 1]) damaged("offsets go back");
  }
  if (offsets_[offset_count_ - 1] != link_count_) damaged("offsets do not end at the link count");
  // Level 0 holds one entry per point; each higher level at most as many as the one below.
  const uint64_t entries = offset_count_ - 1;
  if (level_count_ > 0 && level_starts_[0] != 0) damaged("level 0 does not start at 0");
  uint64_t below = point_count_;
  for (uint64_t l = 0; l < level_count_; ++l) {
    const uint64_t end = l + 1 < level_count_ ? level_starts_[l + 1] : entries;
    if (level_starts_[l] > end || end > entries) damaged("level starts out of range");
    const uint64_t count = end - level_starts_[l];
    if ((l == 0 && count != point_count_) || count > below || count == 0) {
      damaged("level " + std::to_string(l) + " has a wrong number of entries");
    }
    below = count;
  }
  if (level_count_ == 0 && entries != 0) damaged("entries without points");
  std::vector<bool> seen(point_count_, false);
  for (uint64_t i = 0; i < point_count_; ++i) {
    const uint32_t r = order_of_point_[i];
    if (r >= point_count_ || seen[r]) damaged("the level order is not a permutation");
    seen[r] = true;
  }
  // Every link names a point that lives on the level of its list, so that following it never
  // leaves the level's entries.
  for (uint64_t l = 0; l < level_count_; ++l) {
    const uint64_t end = l + 1 < level_count_ ? level_starts_[l + 1] : entries;
    const uint64_t count = end - level_starts_[l];
    for (uint64_t i = offsets_[level_starts_[l]]; i < offsets_[end]; ++i) {
      if (links_[i] >= point_count_) damaged("a link points beyond the last point");
      if (l > 0 && order_of_point_[links_[i]] >= count) {
        damaged("a link on level " + std::to_string(l) + " names a point below that level");
      }
    }
  }
}

size_t GraphLinks::point_level(PointOffsetType point) const {
  const uint64_t r = order_of_point_[point];
  for (uint64_t l = 1; l < level_count_; ++l) {
    const uint64_t end = l + 1 < level_count_ ? level_starts_[l + 1] : offset_count_ - 1;
    if (level_starts_[l] + r >= end) return l - 1;
  }
  return level_count_ == 0 ? 0 : level_count_ - 1;
}

}  // namespace quorva::segment
