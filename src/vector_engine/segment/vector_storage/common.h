#pragma once
// Types shared by the vector storages.
#include <atomic>
#include <cstdint>
#include <span>

#include "vector_engine/common/bitvec.h"
#include "vector_engine/common/scored_point_offset.h"

namespace quorva::segment {

using brenix_common::BitSlice;
using brenix_common::BitVec;
using brenix_common::PointOffsetType;

// The most offsets a query scorer scores in one batch.
inline constexpr size_t kScoreBatch = 64;

// A caller-owned flag another thread sets to abandon long work.
using StopFlag = std::atomic<bool>;

// The offsets [start, end) that update_from gave the copied vectors.
struct OffsetRange {
  PointOffsetType start = 0;
  PointOffsetType end = 0;
  friend bool operator==(const OffsetRange&, const OffsetRange&) = default;
};

inline bool is_stopped(const StopFlag& stop) { return stop.load(std::memory_order_relaxed); }

// Throws Cancelled "process cancelled by service" when the flag is set.
void check_process_stopped(const StopFlag& stop);

}  // namespace quorva::segment
