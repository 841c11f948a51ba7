#include "common/id_tracker/memory_id_tracker.h"

#include <bit>
#include <limits>

namespace quorva::common::id_tracker {

void MemoryIdTracker::insert(uint32_t offset, const QuorvaId& id) {
  auto [it, inserted] = by_offset_.try_emplace(offset, id);
  if (!inserted && it->second != id) {
    auto old = by_id_.find(it->second);
    if (old != by_id_.end() && old->second == offset) by_id_.erase(old);
    it->second = id;
  }
  by_id_.insert_or_assign(id, offset);
}

std::optional<uint32_t> MemoryIdTracker::index_id(const QuorvaId& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<QuorvaId> MemoryIdTracker::quorva_id(uint32_t offset) const {
  auto it = by_offset_.find(offset);
  if (it == by_offset_.end()) return std::nullopt;
  return it->second;
}

void MemoryIdTracker::check_invariants() const {
  if (by_offset_.empty()) return;
  if (static_cast<uint64_t>(by_offset_.rbegin()->first) != by_offset_.size() - 1) {
    throw errors::Error("Non-contiguous offsets");
  }
}

MemoryIdTracker::Encoded MemoryIdTracker::encode() const {
  check_invariants();
  const uint64_t count = by_offset_.size();
  if (count > std::numeric_limits<uint32_t>::max()) throw integer_conversion_error();
  std::optional<CsfMap> map;
  if (count < 2) {
    map = CsfMap::trivial();
  } else {
    std::vector<QuorvaId> ids;
    ids.reserve(count);
    for (const auto& [offset, id] : by_offset_) ids.push_back(id);
    auto bits = static_cast<uint8_t>(std::bit_width(count - 1));
    map = CsfMap::build(ids, bits);
    if (!map) throw errors::Error("Failed to create CsfMap");
  }
  uint64_t map_len = map->serialized_len();
  if (map_len > std::numeric_limits<uint32_t>::max()) throw integer_conversion_error();
  Encoded out;
  out.header.push_back(ID_TABLE_VERSION);
  for (uint64_t v : {count, map_len}) {
    for (int k = 0; k < 4; ++k) out.header.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  map->serialize(out.map);
  return out;
}

void MemoryIdTracker::write_id_tracker(BufferedFileWriter& writer) const {
  Encoded e = encode();
  writer.write(e.header);
  for (const auto& [offset, id] : by_offset_) writer.write(id);
  writer.write(e.map);
  writer.flush();
}

std::vector<uint8_t> MemoryIdTracker::to_bytes() const {
  Encoded e = encode();
  std::vector<uint8_t> out = std::move(e.header);
  out.reserve(out.size() + 16 * by_offset_.size() + e.map.size());
  for (const auto& [offset, id] : by_offset_) out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), e.map.begin(), e.map.end());
  return out;
}

void MemoryIdTracker::write_id_tracker_to_path(const std::filesystem::path& path) const {
  // Encode first so that a tracker that cannot be written never creates a temporary file.
  Encoded e = encode();
  write_file_atomically(path, [&](BufferedFileWriter& writer) {
    writer.write(e.header);
    for (const auto& [offset, id] : by_offset_) writer.write(id);
    writer.write(e.map);
  });
}

}  // namespace quorva::common::id_tracker
