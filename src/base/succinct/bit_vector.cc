#include "base/succinct/bit_vector.h"

#include <bit>

#include "base/error/panic.h"

namespace quorva::succinct {

namespace {
constexpr size_t kWordsPerBlock = 8;
constexpr size_t kBlockBits = kWordsPerBlock * 64;
constexpr size_t kSampleRate = 512;

// The position of the k-th set bit of w (k below popcount(w)).
unsigned select_in_word(uint64_t w, unsigned k) {
  for (unsigned i = 0; i < k; ++i) w &= w - 1;
  return static_cast<unsigned>(std::countr_zero(w));
}
}  // namespace

RankSelectBits::RankSelectBits(std::vector<uint64_t> words, size_t len)
    : words_(std::move(words)), len_(len) {
  words_.resize((len + 63) / 64);
  if (len % 64 != 0) words_.back() &= (uint64_t{1} << (len % 64)) - 1;  // no stray bits past len
  const size_t blocks = (words_.size() + kWordsPerBlock - 1) / kWordsPerBlock;
  block_ranks_.reserve(blocks + 1);
  size_t ones = 0;
  size_t zeros = 0;
  for (size_t b = 0; b < blocks; ++b) {
    block_ranks_.push_back(ones);
    const size_t block_start = b * kBlockBits;
    const size_t block_len = std::min(kBlockBits, len_ - block_start);
    size_t block_ones = 0;
    for (size_t w = b * kWordsPerBlock; w < std::min(words_.size(), (b + 1) * kWordsPerBlock);
         ++w) {
      block_ones += static_cast<size_t>(std::popcount(words_[w]));
    }
    const size_t block_zeros = block_len - block_ones;
    // The blocks in which the sampled ones and zeros fall.
    while (select1_hints_.size() * kSampleRate < ones + block_ones)
      select1_hints_.push_back(static_cast<uint32_t>(b));
    while (select0_hints_.size() * kSampleRate < zeros + block_zeros)
      select0_hints_.push_back(static_cast<uint32_t>(b));
    ones += block_ones;
    zeros += block_zeros;
  }
  block_ranks_.push_back(ones);
  ones_ = ones;
}

size_t RankSelectBits::rank1(size_t i) const {
  QUORVA_CHECK(i <= len_, "rank past the end of a bit vector");
  const size_t word = i >> 6;
  const size_t block = word / kWordsPerBlock;
  size_t r = block < block_ranks_.size() ? block_ranks_[block] : ones_;
  for (size_t w = block * kWordsPerBlock; w < word; ++w)
    r += static_cast<size_t>(std::popcount(words_[w]));
  if ((i & 63) != 0)
    r += static_cast<size_t>(std::popcount(words_[word] & ((uint64_t{1} << (i & 63)) - 1)));
  return r;
}

template <bool kOnes>
size_t RankSelectBits::select(size_t k) const {
  const auto& hints = kOnes ? select1_hints_ : select0_hints_;
  auto before = [&](size_t block) {  // ones (or zeros) before a block
    const size_t ones = block_ranks_[block];
    return kOnes ? ones : block * kBlockBits - ones;
  };
  const size_t blocks = block_ranks_.size() - 1;
  size_t block = hints[k / kSampleRate];
  while (block + 1 < blocks && before(block + 1) <= k) ++block;
  size_t remaining = k - before(block);
  for (size_t w = block * kWordsPerBlock; w < words_.size(); ++w) {
    uint64_t bits = kOnes ? words_[w] : ~words_[w];
    if (!kOnes && w + 1 == words_.size() && len_ % 64 != 0)
      bits &= (uint64_t{1} << (len_ % 64)) - 1;
    const auto count = static_cast<size_t>(std::popcount(bits));
    if (remaining < count) return w * 64 + select_in_word(bits, static_cast<unsigned>(remaining));
    remaining -= count;
  }
  QUORVA_PANIC("select past the last bit of a bit vector");
}

size_t RankSelectBits::select1(size_t k) const {
  QUORVA_CHECK(k < ones_, "select1 past the last one of a bit vector");
  return select<true>(k);
}

size_t RankSelectBits::select0(size_t k) const {
  QUORVA_CHECK(k < len_ - ones_, "select0 past the last zero of a bit vector");
  return select<false>(k);
}

size_t RankSelectBits::size_in_bytes() const {
  return words_.size() * sizeof(uint64_t) + block_ranks_.size() * sizeof(uint64_t) +
         (select1_hints_.size() + select0_hints_.size()) * sizeof(uint32_t);
}

size_t RankSelectBits::size_for(size_t len, size_t ones) {
  const size_t words = (len + 63) / 64;
  const size_t blocks = (words + kWordsPerBlock - 1) / kWordsPerBlock;
  const size_t hints =
      (ones + kSampleRate - 1) / kSampleRate + (len - ones + kSampleRate - 1) / kSampleRate;
  return words * sizeof(uint64_t) + (blocks + 1) * sizeof(uint64_t) + hints * sizeof(uint32_t);
}

PackedInts::PackedInts(size_t len, unsigned width)
    : words_((len * width + 63) / 64), len_(len), width_(width) {
  QUORVA_CHECK(width <= 64, "packed integers wider than 64 bits");
}

void PackedInts::set(size_t i, uint64_t value) {
  if (width_ == 0) return;
  const uint64_t mask = width_ == 64 ? ~uint64_t{0} : (uint64_t{1} << width_) - 1;
  value &= mask;
  const size_t bit = i * width_;
  const size_t word = bit >> 6;
  const unsigned offset = bit & 63;
  words_[word] = (words_[word] & ~(mask << offset)) | (value << offset);
  if (offset + width_ > 64) {
    const unsigned spill = offset + width_ - 64;
    const uint64_t high_mask = (uint64_t{1} << spill) - 1;
    words_[word + 1] = (words_[word + 1] & ~high_mask) | (value >> (width_ - spill));
  }
}

uint64_t PackedInts::get(size_t i) const {
  if (width_ == 0) return 0;
  const uint64_t mask = width_ == 64 ? ~uint64_t{0} : (uint64_t{1} << width_) - 1;
  const size_t bit = i * width_;
  const size_t word = bit >> 6;
  const unsigned offset = bit & 63;
  uint64_t v = words_[word] >> offset;
  if (offset + width_ > 64) v |= words_[word + 1] << (64 - offset);
  return v & mask;
}

}  // namespace quorva::succinct
