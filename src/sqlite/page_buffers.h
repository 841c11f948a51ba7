#pragma once
// Buffers for the text of read pages, kept for reuse across pages and reads.
//
// A page's rows are copied out of SQLite on the pool's thread and parsed later on the reading
// task's thread. A fresh buffer of a megabyte costs a page fault for every 4 KiB the copy first
// touches, which is more than the copy itself; a buffer given back when its page is done is
// already mapped and warm. Thread-safe.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quorva::sqlite {

class PageBuffers {
 public:
  // Buffers kept at once, and the largest capacity kept (a larger one is freed).
  static constexpr size_t kKept = 4;
  static constexpr size_t kMaxKeptCapacity = 8 << 20;

  // An empty buffer, with the capacity of a kept one when there is one.
  std::string take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string out = std::move(free_.back());
    free_.pop_back();
    return out;
  }

  void give(std::string buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxKeptCapacity) return;
    buffer.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

}  // namespace quorva::sqlite
