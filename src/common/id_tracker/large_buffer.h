#pragma once
// The memory of a loaded id tracker: the id block and the cell array can be hundreds of
// megabytes, read once and then probed at random. Buffers of 2 MiB and more are mapped on their
// own, 2 MiB aligned, and asked for transparent huge pages, which makes filling them (far fewer
// page faults) and probing them (far fewer TLB misses) cheaper; smaller ones come from the heap.
#include <cstddef>
#include <cstdint>

namespace quorva::common::id_tracker {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // `bytes` of storage, zero-filled when `zeroed` (mapped memory always is). Throws
  // std::bad_alloc when there is no memory.
  static LargeBuffer allocate(size_t bytes, bool zeroed);

  LargeBuffer(LargeBuffer&& other) noexcept { swap(other); }
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    LargeBuffer tmp(static_cast<LargeBuffer&&>(other));
    swap(tmp);
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void swap(LargeBuffer& other) noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // false for heap memory
};

}  // namespace quorva::common::id_tracker
