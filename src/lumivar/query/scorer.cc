#include "lumivar/query/scorer.h"

namespace quorva::lumivar {

BitSetDocSet::BitSetDocSet(ReadOnlyBitSet bits) : bits_(std::move(bits)) {
  if (bits_.max_value() != 0 && bits_.num_buckets() > 0) current_.bits = bits_.bucket(0);
  advance();
}

uint32_t BitSetDocSet::advance() {
  if (!current_.is_empty()) {
    doc_ = word_ * 64 + current_.pop_lowest();
    return doc_;
  }
  const std::optional<uint32_t> next =
      word_ + 1 <= bits_.num_buckets() ? bits_.first_non_empty_bucket(word_ + 1) : std::nullopt;
  if (!next) return doc_ = kDocEnd;
  word_ = *next;
  current_.bits = bits_.bucket(word_);
  doc_ = word_ * 64 + current_.pop_lowest();
  return doc_;
}

}  // namespace quorva::lumivar
