#pragma once
// The ArrayBuffer memory budget of one isolate and the V8 allocator that draws on it.
#include <v8.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace quorva::isolate {

// The ArrayBuffer budget of one isolate, shared with its allocator. Lock-free: one
// compare-and-swap per allocation.
class ArrayBufferMemoryLimit {
 public:
  explicit ArrayBufferMemoryLimit(size_t limit) : available_(limit), limit_(limit) {}
  // Takes `len` bytes of budget; false (nothing taken) when fewer are left.
  bool try_take(size_t len);
  void give_back(size_t len) { available_.fetch_add(len, std::memory_order_relaxed); }
  // Bytes in use: the limit minus what is available (0 if more is available).
  size_t used() const;
  size_t limit() const { return limit_; }

 private:
  std::atomic<size_t> available_;
  const size_t limit_;
};

struct LimitedArrayBufferAllocator {
  std::shared_ptr<ArrayBufferMemoryLimit> limit;
  // Holds its own reference to the limit.
  std::shared_ptr<v8::ArrayBuffer::Allocator> allocator;
};
// An allocator whose allocations (zero-filled or not, alignment 8) draw on a budget of
// `max_bytes`; one beyond the budget gives null to V8 (the allocation fails inside the script)
// and counts array_buffer_oom_total.
LimitedArrayBufferAllocator limited_array_buffer_allocator(size_t max_bytes);

}  // namespace quorva::isolate
