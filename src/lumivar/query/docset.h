#pragma once
// `DocSet`: an ordered stream of a segment's document ids. A doc set is positioned on its first
// document as soon as it is built; `kDocEnd` (2147483647) marks the end and stays.
#include <cstdint>
#include <span>

namespace quorva::lumivar {

inline constexpr uint32_t kDocEnd = 2147483647u;
inline constexpr uint32_t kEndOfPostings = kDocEnd;

class AliveBitSet;

class DocSet {
 public:
  virtual ~DocSet() = default;
  // The next document, `kDocEnd` at the end.
  virtual uint32_t advance() = 0;
  // The first document at or after `target` (the position does not move when the current one
  // already is).
  virtual uint32_t seek(uint32_t target) {
    uint32_t d = doc();
    while (d < target) d = advance();
    return d;
  }
  // Copies consecutive ids from the current one; returns how many.
  virtual size_t fill_buffer(std::span<uint32_t> buffer) {
    if (doc() == kDocEnd) return 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = doc();
      if (advance() == kDocEnd) return i + 1;
    }
    return buffer.size();
  }
  virtual uint32_t doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  // Documents from the current one to the end alive in `alive` (consumes the doc set).
  virtual uint32_t count(const AliveBitSet& alive);
  // Documents from the current one to the end (consumes the doc set).
  virtual uint32_t count_including_deleted() {
    uint32_t n = 0;
    for (uint32_t d = doc(); d != kDocEnd; d = advance()) ++n;
    return n;
  }
};

}  // namespace quorva::lumivar
