#pragma once
// `Union`: the documents of any of its children (OR), each once, with the accumulated score of
// the children that hold it. Documents are gathered a window of 4096 consecutive ids at a time
// into 64 bit words and 4096 accumulator slots, then handed out in order by scanning the words;
// children are either boxed scorers or term scorers held inline.
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "lumivar/query/scorer.h"

namespace quorva::lumivar {

inline constexpr uint32_t kUnionWindowWords = 64;
inline constexpr uint32_t kUnionWindow = kUnionWindowWords * 64;

template <class S, class A>
class Union final : public Scorer {
 public:
  static std::unique_ptr<Union> build(std::vector<S> children) {
    return std::unique_ptr<Union>(new Union(std::move(children)));
  }

  uint32_t advance() override {
    if (scan()) return doc_;
    if (!refill()) return doc_ = kDocEnd;
    scan();
    return doc_;
  }

  uint32_t seek(uint32_t target) override {
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - offset_;
    if (gap < kUnionWindow) {
      const uint32_t new_cursor = gap / 64;
      for (uint32_t w = cursor_; w < new_cursor; ++w) words_[w] = 0;
      for (uint32_t i = cursor_ * 64; i < new_cursor * 64; ++i) slots_[i].reset();
      cursor_ = new_cursor;
      uint32_t d = advance();
      while (d < target) d = advance();
      return d;
    }
    words_.fill(0);
    for (A& a : slots_) a.reset();
    for (size_t i = 0; i < children_.size();) {
      Scorer& c = deref(children_[i]);
      if (c.doc() < target) c.seek(target);
      if (c.doc() == kDocEnd) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    if (!refill()) return doc_ = kDocEnd;
    return advance();
  }

  uint32_t doc() const override { return doc_; }
  float score() override { return score_; }

  uint32_t size_hint() const override {
    uint32_t h = 0;
    for (const S& c : children_) h = std::max(h, deref(c).size_hint());
    return h;
  }

  uint32_t count_including_deleted() override {
    if (doc_ == kDocEnd) return 0;
    uint32_t n = 1;
    for (uint32_t w = cursor_; w < kUnionWindowWords; ++w) {
      n += static_cast<uint32_t>(std::popcount(words_[w]));
      words_[w] = 0;
    }
    while (refill()) {
      for (uint64_t& w : words_) {
        n += static_cast<uint32_t>(std::popcount(w));
        w = 0;
      }
    }
    cursor_ = kUnionWindowWords;
    doc_ = kDocEnd;
    return n;
  }

 private:
  explicit Union(std::vector<S> children) : slots_(kUnionWindow) {
    for (S& c : children) {
      if (deref(c).doc() != kDocEnd) children_.push_back(std::move(c));
    }
    words_.fill(0);
    if (refill()) {
      advance();
    } else {
      doc_ = kDocEnd;
    }
  }

  void remove_child(size_t i) {
    if (i + 1 != children_.size()) children_[i] = std::move(children_.back());
    children_.pop_back();
  }

  // Takes the next document of the window at or after the cursor.
  bool scan() {
    while (cursor_ < kUnionWindowWords) {
      uint64_t& w = words_[cursor_];
      if (w != 0) {
        const uint32_t b = static_cast<uint32_t>(std::countr_zero(w));
        w &= w - 1;
        const uint32_t delta = cursor_ * 64 + b;
        doc_ = offset_ + delta;
        A& slot = slots_[delta];
        score_ = slot.value();
        slot.reset();
        return true;
      }
      ++cursor_;
    }
    return false;
  }

  // Gathers the next window, starting at the smallest child document.
  bool refill() {
    if (children_.empty()) return false;
    uint32_t min = kDocEnd;
    for (const S& c : children_) min = std::min(min, deref(c).doc());
    offset_ = min;
    doc_ = min;
    cursor_ = 0;
    for (size_t i = 0; i < children_.size();) {
      auto& c = deref(children_[i]);
      bool removed = false;
      for (;;) {
        const uint32_t d = c.doc();
        if (d >= offset_ + kUnionWindow) break;
        const uint32_t delta = d - offset_;
        words_[delta / 64] |= uint64_t{1} << (delta % 64);
        slots_[delta].add(c);
        if (c.advance() == kDocEnd) {
          remove_child(i);
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

  std::vector<S> children_;
  std::array<uint64_t, kUnionWindowWords> words_;
  std::vector<A> slots_;
  uint32_t cursor_ = kUnionWindowWords;
  uint32_t offset_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0.0f;
};

}  // namespace quorva::lumivar
