#pragma once
// A graph entry point (an offset and its level, ordered by level only) and the stored form of a
// bounded queue of them: the count as u64, the kept points in heap order (offset u32, level u64),
// then the bound as u64, little-endian.
#include <cstdint>
#include <vector>

#include "vector_engine/common/bincode.h"
#include "vector_engine/common/fixed_length_priority_queue.h"
#include "vector_engine/common/scored_point_offset.h"

namespace quorva::brenix_common {

struct EntryPoint {
  PointOffsetType point_id = 0;
  uint64_t level = 0;
  friend bool operator<(const EntryPoint& a, const EntryPoint& b) { return a.level < b.level; }
};

inline void write_entry_point_queue(BinWriter& w, const FixedLengthPriorityQueue<EntryPoint>& q) {
  w.len(q.heap().size());
  for (const auto& e : q.heap()) {
    w.u32(e.point_id);
    w.u64(e.level);
  }
  w.len(q.length());
}

// Refuses a count that cannot fit the bytes left, a bound of 0 and more points than the bound.
inline FixedLengthPriorityQueue<EntryPoint> read_entry_point_queue(BinReader& r) {
  const size_t n = r.len(12);
  std::vector<EntryPoint> heap(n);
  for (auto& e : heap) {
    e.point_id = r.u32();
    e.level = r.u64();
  }
  const uint64_t length = r.u64();
  if (length == 0 || length < n) throw BinaryError("invalid bound of an entry point queue");
  return FixedLengthPriorityQueue<EntryPoint>::from_parts(std::move(heap), static_cast<size_t>(length));
}

}  // namespace quorva::brenix_common
