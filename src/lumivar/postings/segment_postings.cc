#include "lumivar/postings/segment_postings.h"

#include <algorithm>
#include <limits>

#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/ownedbytes/io_error.h"
#include "lumivar/postings/block_codec.h"

namespace quorva::lumivar {

namespace {

[[noreturn]] void corrupt(std::string m) { throw_io(IoErrorKind::kInvalidData, std::move(m)); }

constexpr uint64_t kPastEnd = std::numeric_limits<uint64_t>::max();

}  // namespace

size_t BlockDecoder::uncompress_vint_sorted(std::span<const uint8_t> data, uint32_t base, size_t n,
                                            uint32_t padding) {
  output.fill(padding);
  const size_t before = data.size();
  uint32_t acc = base;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = read_u32_vint(data);
    if (d > std::numeric_limits<uint32_t>::max() - acc) corrupt("document ids overflow 32 bits");
    acc += d;
    output[i] = acc;
  }
  output_len = n;
  return before - data.size();
}

size_t BlockDecoder::uncompress_vint_unsorted(std::span<const uint8_t> data, size_t n,
                                              uint32_t padding) {
  output.fill(padding);
  const size_t before = data.size();
  for (size_t i = 0; i < n; ++i) output[i] = read_u32_vint(data);
  output_len = n;
  return before - data.size();
}

size_t BlockDecoder::uncompress_vint_unsorted_until_end(std::span<const uint8_t> data) {
  const size_t before = data.size();
  size_t i = 0;
  while (!data.empty() && i < 128) output[i++] = read_u32_vint(data);
  output_len = i;
  return before - data.size();
}

// --- Skip reader

SkipReader::SkipReader(OwnedBytes skip_data, uint32_t doc_freq, IndexRecordOption option)
    : data_(std::move(skip_data)), option_(option), remaining_docs_(doc_freq) {
  if (doc_freq < kBlockLen) {
    last_doc_in_block_ = kEndOfPostings;
    info_ = BlockInfo{};
    info_.tail_num_docs = doc_freq;
  } else {
    last_doc_in_block_ = 0;
    read_block_info();
  }
}

void SkipReader::read_block_info() {
  std::span<const uint8_t> c = data_.as_slice();
  const size_t before = c.size();
  BlockInfo b;
  b.full = true;
  try {
    last_doc_in_block_ = read_u32_le(c);
    b.doc_bits = read_u8(c);
    if (option_ != IndexRecordOption::kBasic) {
      b.tf_bits = read_u8(c);
      if (option_ == IndexRecordOption::kWithFreqsAndPositions) b.tf_sum = read_u32_le(c);
      b.has_block_wand = true;
      b.block_wand_fieldnorm_id = read_u8(c);
      const uint8_t tf = read_u8(c);
      b.block_wand_term_freq = tf == 255 ? std::numeric_limits<uint32_t>::max() : tf;
    }
  } catch (const errors::Error&) {
    corrupt("the skip data of a term ends before its blocks");
  }
  if (b.doc_bits > 32 || b.tf_bits > 32) corrupt("a postings block has a width above 32");
  data_.advance(before - c.size());
  info_ = b;
}

void SkipReader::advance() {
  if (info_.full) {
    remaining_docs_ -= static_cast<uint32_t>(kBlockLen);
    byte_offset_ += 16 * (uint64_t{info_.doc_bits} + info_.tf_bits);
    position_offset_ += info_.tf_sum;
  } else {
    remaining_docs_ = 0;
    byte_offset_ = kPastEnd;
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= kBlockLen) {
    read_block_info();
  } else {
    last_doc_in_block_ = kEndOfPostings;
    info_ = BlockInfo{};
    info_.tail_num_docs = remaining_docs_;
  }
}

// --- Block postings

BlockSegmentPostings BlockSegmentPostings::open(uint32_t doc_freq, OwnedBytes bytes,
                                                IndexRecordOption stored,
                                                IndexRecordOption requested) {
  BlockSegmentPostings b;
  b.freq_mode_ = stored == IndexRecordOption::kBasic      ? FreqMode::kNoFreqs
                 : requested != IndexRecordOption::kBasic ? FreqMode::kReadFreqs
                                                          : FreqMode::kSkipFreqs;
  b.doc_freq_ = doc_freq;
  if (doc_freq < kBlockLen) {
    b.data_ = std::move(bytes);
    b.skip_ = SkipReader(OwnedBytes::empty(), doc_freq, stored);
  } else {
    OwnedBytes rest = bytes;
    const uint64_t skip_len = read_vint(rest);
    if (skip_len > rest.len()) corrupt("the skip data of a term runs past its postings");
    b.skip_ = SkipReader(rest.slice_to(static_cast<size_t>(skip_len)), doc_freq, stored);
    b.data_ = rest.slice_from(static_cast<size_t>(skip_len));
  }
  b.load_block();
  return b;
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  return open(0, OwnedBytes::empty(), IndexRecordOption::kBasic, IndexRecordOption::kBasic);
}

void BlockSegmentPostings::load_block() {
  const uint64_t offset = skip_.byte_offset();
  if (loaded_offset_ == offset) return;
  loaded_offset_ = offset;
  const BlockInfo& info = skip_.block_info();
  const uint32_t base = skip_.last_doc_in_previous_block();
  if (info.full) {
    const uint64_t need = 16 * (uint64_t{info.doc_bits} + info.tf_bits);
    if (offset > data_.len() || need > data_.len() - offset)
      corrupt("a postings block runs past the term's postings");
    const uint8_t* p = data_.data() + offset;
    unpack_block_sorted(base, p, info.doc_bits, docs_.output.data());
    docs_.output_len = kBlockLen;
    // Document ids stay below the end marker and a block ends where its skip entry says: a
    // damaged block must not hand out ids that the cursors would take for the end, or walk past.
    if (docs_.output[kBlockLen - 1] != skip_.last_doc_in_block() ||
        docs_.output[kBlockLen - 1] >= kEndOfPostings)
      corrupt("a postings block does not end on the last document of its skip entry");
    if (freq_mode_ == FreqMode::kReadFreqs) {
      unpack_block(p + 16 * size_t{info.doc_bits}, info.tf_bits, freqs_.output.data());
      freqs_.output_len = kBlockLen;
    }
    return;
  }
  const uint32_t n = info.tail_num_docs;
  if (n == 0) {
    docs_.output.fill(kEndOfPostings);
    docs_.output_len = 0;
    return;
  }
  if (offset > data_.len()) corrupt("a postings block runs past the term's postings");
  std::span<const uint8_t> rest = data_.as_slice().subspan(static_cast<size_t>(offset));
  const size_t used = docs_.uncompress_vint_sorted(rest, base, n, kEndOfPostings);
  if (docs_.output[n - 1] >= kEndOfPostings)
    corrupt("a postings block holds a document id past the last one");
  if (freq_mode_ == FreqMode::kReadFreqs)
    freqs_.uncompress_vint_unsorted(rest.subspan(used), n, kEndOfPostings);
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  block_max_score_.reset();
  load_block();
}

void BlockSegmentPostings::seek(uint32_t target) {
  // No document lies past the end marker: a larger target (a document id read from a damaged
  // file plus one, say) seeks to the end instead of walking past the last block forever.
  target = std::min(target, kEndOfPostings);
  bool moved = false;
  while (skip_.last_doc_in_block() < target) {
    skip_.advance();
    moved = true;
  }
  if (moved) block_max_score_.reset();
  load_block();
}

void BlockSegmentPostings::skip_to(uint32_t target) {
  target = std::min(target, kEndOfPostings);
  if (skip_.last_doc_in_block() >= target) return;
  while (skip_.last_doc_in_block() < target) skip_.advance();
  block_max_score_.reset();
}

float BlockSegmentPostings::block_max_score(const FieldNormReader& norms, const Bm25Weight& weight,
                                            const Bm25Weight* pair_weight, float pair_scale) {
  if (block_max_score_) return *block_max_score_;
  const BlockInfo& info = skip_.block_info();
  if (info.full && info.has_block_wand && pair_weight) {
    block_max_score_ =
        pair_weight->score(info.block_wand_fieldnorm_id, info.block_wand_term_freq) * pair_scale;
    return *block_max_score_;
  }
  if (loaded_offset_ == skip_.byte_offset()) {
    // Frequencies that are not decoded read as 1, as the cursor reports them.
    const size_t n = docs_.output_len;
    float best = 0;
    for (size_t i = 0; i < n; ++i) {
      const float s = weight.score(norms.norm_id(docs_.output[i]), freqs_.output[i]);
      if (s > best) best = s;
    }
    block_max_score_ = best;
    return best;
  }
  return weight.upper_bound_score();
}

// --- Positions

PositionReader::PositionReader(OwnedBytes bytes) : original_(std::move(bytes)) {
  std::span<const uint8_t> c = original_.as_slice();
  const uint64_t n = read_vint(c);
  if (n > c.size()) corrupt("the position block widths run past the term's positions");
  initial_widths_ = c.first(static_cast<size_t>(n));
  initial_bytes_ = c.subspan(static_cast<size_t>(n));
  for (uint8_t w : initial_widths_) {
    if (w > 32) corrupt("a position block has a width above 32");
  }
  restart();
}

void PositionReader::restart() {
  widths_ = initial_widths_;
  bytes_ = initial_bytes_;
  block_offset_ = ~uint64_t{0} >> 1;
  anchor_ = 0;
}

void PositionReader::advance_num_blocks(uint64_t k) {
  if (k > widths_.size()) corrupt("positions asked for past the term's blocks");
  uint64_t skip = 0;
  for (uint64_t i = 0; i < k; ++i) skip += 16 * uint64_t{widths_[i]};
  if (skip > bytes_.size()) corrupt("position blocks run past the term's positions");
  widths_ = widths_.subspan(static_cast<size_t>(k));
  bytes_ = bytes_.subspan(static_cast<size_t>(skip));
  anchor_ += 128 * k;
}

void PositionReader::load_block(uint64_t j) {
  uint64_t offset = 0;
  const uint64_t upto = std::min<uint64_t>(j, widths_.size());
  for (uint64_t i = 0; i < upto; ++i) offset += 16 * uint64_t{widths_[i]};
  if (offset > bytes_.size()) corrupt("position blocks run past the term's positions");
  if (j < widths_.size()) {
    const uint8_t w = widths_[j];
    if (16 * uint64_t{w} > bytes_.size() - offset)
      corrupt("a position block runs past the term's positions");
    unpack_block(bytes_.data() + offset, w, block_.output.data());
    block_.output_len = 128;
  } else {
    if (j > widths_.size()) corrupt("positions asked for past the term's last block");
    block_.uncompress_vint_unsorted_until_end(bytes_.subspan(static_cast<size_t>(offset)));
  }
  block_offset_ = anchor_ + 128 * j;
}

void PositionReader::read(uint64_t first, std::span<uint32_t> out) {
  if (first < anchor_) restart();
  const int64_t diff = static_cast<int64_t>(first - block_offset_);
  if (diff < 0 || diff >= 128) {
    advance_num_blocks((first - anchor_) / 128);
    load_block(0);
  } else {
    advance_num_blocks((block_offset_ - anchor_) / 128);
  }
  size_t pos = static_cast<size_t>(first % 128);
  size_t done = 0;
  uint64_t next_block = 1;
  while (done < out.size()) {
    if (pos >= block_.output_len) corrupt("positions asked for past the term's positions");
    const size_t take = std::min(out.size() - done, block_.output_len - pos);
    std::copy_n(block_.output.begin() + static_cast<ptrdiff_t>(pos), take,
                out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
    if (done < out.size()) {
      if (block_.output_len < 128) corrupt("positions asked for past the term's positions");
      load_block(next_block++);
      pos = 0;
    }
  }
}

// --- Document cursor

uint32_t SegmentPostings::advance() {
  if (cur_ == 127) {
    cur_ = 0;
    block_.advance();
  } else {
    ++cur_;
  }
  return doc();
}

uint32_t SegmentPostings::seek(uint32_t target) {
  target = std::min(target, kEndOfPostings);
  if (doc() >= target) return doc();
  block_.seek(target);
  const auto& docs = block_.docs();
  // Branch-free search: the block's last entry (or its padding) is never below the target.
  size_t start = 0;
  for (size_t half = 64; half >= 1; half /= 2) {
    if (docs[start + half - 1] < target) start += half;
  }
  cur_ = start;
  return doc();
}

void SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) {
  if (!positions_) {
    out.clear();
    return;
  }
  const uint32_t n = term_freq();
  // A damaged frequency must not size the output beyond what the positions can hold.
  if (n > positions_->max_positions()) corrupt("a term frequency exceeds the term's positions");
  uint64_t first = block_.position_offset();
  for (size_t i = 0; i < cur_; ++i) first += block_.freqs()[i];
  out.assign(n, 0);
  positions_->read(first, out);
  uint32_t acc = offset;
  for (uint32_t& v : out) {
    acc += v;
    v = acc;
  }
}

uint32_t SegmentPostings::doc_freq_given_deletes(const AliveBitSet& alive) const {
  SegmentPostings copy = *this;
  copy.positions_.reset();
  uint32_t n = 0;
  for (uint32_t d = copy.doc(); d != kEndOfPostings; d = copy.advance()) n += alive.is_alive(d);
  return n;
}

}  // namespace quorva::lumivar
