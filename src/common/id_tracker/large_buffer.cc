#include "common/id_tracker/large_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace quorva::common::id_tracker {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

LargeBuffer LargeBuffer::allocate(size_t bytes, bool zeroed) {
  LargeBuffer out;
  out.size_ = bytes;
  if (bytes >= kHugePage) {
    size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Over-map by one huge page and trim, so that the kept range is 2 MiB aligned.
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      auto start = reinterpret_cast<uintptr_t>(raw);
      uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > start) ::munmap(raw, aligned - start);
      uintptr_t end = start + len + kHugePage;
      if (end > aligned + len)
        ::munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
      // Advice only: without huge pages the buffer still works.
      ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
      out.data_ = reinterpret_cast<uint8_t*>(aligned);
      out.mapped_len_ = len;
      return out;
    }
  }
  out.data_ = new uint8_t[bytes == 0 ? 1 : bytes];
  if (zeroed) std::memset(out.data_, 0, bytes);
  return out;
}

LargeBuffer::~LargeBuffer() {
  if (data_ == nullptr) return;
  if (mapped_len_ != 0) {
    ::munmap(data_, mapped_len_);
  } else {
    delete[] data_;
  }
}

void LargeBuffer::swap(LargeBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_len_, other.mapped_len_);
}

}  // namespace quorva::common::id_tracker
