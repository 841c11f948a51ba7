#include "common/id_tracker/large_buffer.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/huge_pages/huge_pages.h"

namespace quorva::common::id_tracker {

LargeBuffer LargeBuffer::allocate(size_t bytes, bool zeroed) {
  LargeBuffer out;
  out.size_ = bytes;
  if (bytes >= huge_pages::kHugePage) {
    // Mapped memory is zero-filled; when the mapping fails the heap still serves.
    if (void* block = huge_pages::map(bytes)) {
      out.data_ = static_cast<uint8_t*>(block);
      out.mapped_ = true;
      return out;
    }
  }
  out.data_ = new uint8_t[bytes == 0 ? 1 : bytes];
  if (zeroed) std::memset(out.data_, 0, bytes);
  return out;
}

LargeBuffer::~LargeBuffer() {
  if (data_ == nullptr) return;
  if (mapped_) {
    huge_pages::unmap(data_, size_);
  } else {
    delete[] data_;
  }
}

void LargeBuffer::swap(LargeBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
}

}  // namespace quorva::common::id_tracker
