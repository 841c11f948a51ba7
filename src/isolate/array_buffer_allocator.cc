// The ArrayBuffer allocator of an isolate. V8 is built without RTTI, so a class derived from one
// of its classes must be compiled without it too (no typeinfo of the base exists to refer to):
// this file alone is (see CMakeLists.txt).
#include <cstdlib>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <memory>

#include "isolate/array_buffer_limit.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

// ---- ArrayBuffer budget

bool ArrayBufferMemoryLimit::try_take(size_t len) {
  size_t available = available_.load(std::memory_order_relaxed);
  while (available >= len) {
    if (available_.compare_exchange_weak(available, available - len, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

size_t ArrayBufferMemoryLimit::used() const {
  size_t available = available_.load(std::memory_order_relaxed);
  return available > limit_ ? 0 : limit_ - available;
}

namespace {

class LimitedAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit LimitedAllocator(std::shared_ptr<ArrayBufferMemoryLimit> limit) : limit_(std::move(limit)) {}

  void* Allocate(size_t length) override { return allocate(length, /*zero=*/true); }
  void* AllocateUninitialized(size_t length) override { return allocate(length, /*zero=*/false); }
  void Free(void* data, size_t length) override {
    std::free(data);
    limit_->give_back(length);
  }

 private:
  void* allocate(size_t length, bool zero) {
    if (!limit_->try_take(length)) {
      log_array_buffer_oom();
      return nullptr;
    }
    // malloc's alignment (16) covers the 8 that backing stores need; a zero-length store still
    // gets its own pointer.
    size_t n = length == 0 ? 1 : length;
    void* p = zero ? std::calloc(n, 1) : std::malloc(n);
    if (p == nullptr) limit_->give_back(length);
    return p;
  }

  std::shared_ptr<ArrayBufferMemoryLimit> limit_;
};

}  // namespace

LimitedArrayBufferAllocator limited_array_buffer_allocator(size_t max_bytes) {
  auto limit = std::make_shared<ArrayBufferMemoryLimit>(max_bytes);
  auto allocator = std::make_shared<LimitedAllocator>(limit);
  return {std::move(limit), std::move(allocator)};
}

}  // namespace quorva::isolate
