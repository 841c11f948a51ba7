#pragma once
// A compact string: text of up to 24 bytes is kept inside the object with no allocation; longer
// text lives in one heap buffer (adopted from an owned std::string when built from one). Field
// names and table names are stored this way because they are short and numerous.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quorva::value {

class CompactString {
 public:
  static constexpr size_t kInlineCapacity = 24;

  CompactString() noexcept : len_(0) {}
  explicit CompactString(std::string_view text) { init_copy(text); }
  // Text of more than 24 bytes keeps the string's own buffer; shorter text is copied inline.
  explicit CompactString(std::string&& text) {
    if (text.size() <= kInlineCapacity) {
      init_copy(text);
    } else {
      adopt(std::move(text));
    }
  }

  // Copies get an exactly sized buffer, or become inline when they fit.
  CompactString(const CompactString& other) { init_copy(other.view()); }
  CompactString(CompactString&& other) noexcept { steal(std::move(other)); }
  CompactString& operator=(const CompactString& other) {
    if (this != &other) {
      CompactString copy(other);
      destroy();
      steal(std::move(copy));
    }
    return *this;
  }
  CompactString& operator=(CompactString&& other) noexcept {
    if (this != &other) {
      destroy();
      steal(std::move(other));
    }
    return *this;
  }
  ~CompactString() { destroy(); }

  std::string_view view() const noexcept {
    return is_inline() ? std::string_view(inline_, len_) : std::string_view(heap_);
  }
  size_t size() const noexcept { return is_inline() ? len_ : heap_.size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return len_ != kHeap; }
  // Heap bytes held: 0 while inline, else the heap buffer's capacity.
  uint64_t heap_size() const noexcept { return is_inline() ? 0 : heap_.capacity(); }

  std::string into_string() && {
    if (is_inline()) return std::string(view());
    return std::move(heap_);
  }

 private:
  static constexpr uint8_t kHeap = 0xFF;

  // Out of line: inlined into a caller that passes a short literal, g++ 12 analyses the move of
  // that (inline-buffer) string on this branch, which never runs for it, and reports a false
  // -Warray-bounds overflow.
  [[gnu::noinline]] void adopt(std::string&& text) {
    new (&heap_) std::string(std::move(text));
    len_ = kHeap;
  }

  void init_copy(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      if (!text.empty()) std::memcpy(inline_, text.data(), text.size());
      len_ = static_cast<uint8_t>(text.size());
    } else {
      new (&heap_) std::string(text);
      len_ = kHeap;
    }
  }
  void steal(CompactString&& other) noexcept {
    if (other.is_inline()) {
      std::memcpy(inline_, other.inline_, other.len_);
      len_ = other.len_;
    } else {
      new (&heap_) std::string(std::move(other.heap_));
      len_ = kHeap;
      other.heap_.~basic_string();
      other.len_ = 0;
    }
  }
  void destroy() noexcept {
    if (!is_inline()) {
      heap_.~basic_string();
      len_ = 0;
    }
  }

  union {
    char inline_[kInlineCapacity];
    std::string heap_;
  };
  uint8_t len_;  // inline length, or kHeap
};

}  // namespace quorva::value
