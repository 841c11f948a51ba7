#pragma once
// What the three encodings share: the source of the vectors they encode and the stop flag.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

namespace quorva::quantization {

// Vector i (0 .. count - 1) of the set being encoded, `dim` floats. The span stays valid until the
// calling thread's next call. Encoders may walk the set more than once, in index order; product
// quantization calls it from several threads at once.
using VectorSource = std::function<std::span<const float>(uint64_t i)>;

// Set by another thread to cancel an encoding; read without ordering.
using StopFlag = std::atomic<bool>;

inline bool is_stopped(const StopFlag& stopped) { return stopped.load(std::memory_order_relaxed); }

}  // namespace quorva::quantization
