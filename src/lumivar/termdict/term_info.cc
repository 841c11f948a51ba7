#include "lumivar/termdict/term_info.h"

#include <algorithm>
#include <cstring>

#include "lumivar/bitpacker/bitpacker.h"
#include "lumivar/common/binary.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

namespace {

constexpr size_t kBlockLen = 256;
constexpr size_t kEntryLen = 39;

[[noreturn]] void corrupt(std::string m) { throw_io(IoErrorKind::kInvalidData, std::move(m)); }

void append_term_info(std::vector<uint8_t>& out, const TermInfo& t) {
  const uint64_t plen = t.postings_range.len();
  const uint64_t qlen = t.positions_range.len();
  if (plen >> 32 || qlen >> 32) throw_io(IoErrorKind::kInvalidInput, "a term's postings or positions span 4 GiB or more");
  append_u32_le(out, t.doc_freq);
  append_u64_le(out, t.postings_range.start);
  append_u32_le(out, static_cast<uint32_t>(plen));
  append_u64_le(out, t.positions_range.start);
  append_u32_le(out, static_cast<uint32_t>(qlen));
}

// `width` low bits at bit `addr` of `data` (zeros past its end).
uint64_t extract_bits(std::span<const uint8_t> data, uint64_t addr, uint8_t width) {
  if (width > 56) corrupt("assertion failed: num_bits <= 56");
  if (width == 0) return 0;
  const uint64_t byte = addr / 8;
  const unsigned shift = static_cast<unsigned>(addr % 8);
  uint8_t buf[8] = {};
  if (byte < data.size()) std::memcpy(buf, data.data() + byte, std::min<uint64_t>(8, data.size() - byte));
  uint64_t word;
  std::memcpy(&word, buf, 8);
  return (word >> shift) & ((uint64_t{1} << width) - 1);
}

}  // namespace

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  ++term_count_;
  pending_.push_back(info);
  if (pending_.size() == kBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  uint32_t max_df = 0;
  for (size_t j = 1; j < pending_.size(); ++j) max_df = std::max(max_df, pending_[j].doc_freq);
  const uint8_t dw = pending_.size() > 1 ? bit_width(max_df) : 0;
  const uint8_t pw = bit_width(postings_end);
  const uint8_t qw = bit_width(positions_end);
  if (pw > 56 || qw > 56) throw_io(IoErrorKind::kInvalidInput, "term offsets within a block exceed 56 bits");
  append_u64_le(entries_, packed_.size());
  append_term_info(entries_, ref);
  entries_.push_back(dw);
  entries_.push_back(pw);
  entries_.push_back(qw);
  BitPacker p;
  for (size_t j = 1; j < pending_.size(); ++j) {
    p.write(pending_[j].postings_range.start - ref.postings_range.start, pw, packed_);
    p.write(pending_[j].positions_range.start - ref.positions_range.start, qw, packed_);
    p.write(pending_[j].doc_freq, dw, packed_);
  }
  p.write(postings_end, pw, packed_);
  p.write(positions_end, qw, packed_);
  p.close(packed_);
  pending_.clear();
}

void TermInfoStoreWriter::serialize(Write& out) {
  flush_block();
  std::vector<uint8_t> head;
  append_u64_le(head, entries_.size());
  append_u64_le(head, term_count_);
  out.write_all(head);
  out.write_all(entries_);
  out.write_all(packed_);
}

TermInfoStore TermInfoStore::open(const FileSlice& store) {
  if (store.len() < 16) corrupt("term info store shorter than its 16-byte header");
  const OwnedBytes head = store.read_bytes_slice(0, 16);
  const uint64_t entries_len = load_u64_le(head.data());
  const uint64_t count = load_u64_le(head.data() + 8);
  if (entries_len > store.len() - 16) corrupt("term info store block entries run past the store");
  TermInfoStore s;
  s.term_count_ = count;
  s.entries_ = store.read_bytes_slice(16, 16 + entries_len);
  s.packed_ = store.read_bytes_slice(16 + entries_len, store.len());
  // Every block of 256 terms has an entry.
  if ((count + kBlockLen - 1) / kBlockLen > s.entries_.len() / kEntryLen) {
    corrupt("term info store holds " + std::to_string(count) + " terms but fewer block entries");
  }
  return s;
}

TermInfo TermInfoStore::get(uint64_t ordinal) const {
  if (ordinal >= term_count_) corrupt("term ordinal " + std::to_string(ordinal) + " beyond the " + std::to_string(term_count_) + " terms");
  const uint64_t b = ordinal >> 8;
  const uint64_t i = ordinal & 255;
  if ((b + 1) * kEntryLen > entries_.len()) corrupt("Failed to deserialize terminfoblockmeta");
  const uint8_t* e = entries_.data() + b * kEntryLen;
  const uint64_t offset = load_u64_le(e);
  TermInfo ref;
  ref.doc_freq = load_u32_le(e + 8);
  ref.postings_range.start = load_u64_le(e + 12);
  ref.postings_range.end = ref.postings_range.start + load_u32_le(e + 20);
  ref.positions_range.start = load_u64_le(e + 24);
  ref.positions_range.end = ref.positions_range.start + load_u32_le(e + 32);
  if (i == 0) return ref;
  const uint8_t dw = e[36], pw = e[37], qw = e[38];
  if (offset > packed_.len()) corrupt("term info block data starts past the store");
  const std::span<const uint8_t> data = packed_.as_slice().subspan(offset);
  const uint64_t w = uint64_t{pw} + qw + dw;
  const uint64_t a = (i - 1) * w;
  TermInfo t;
  const uint64_t ps = ref.postings_range.start, qs = ref.positions_range.start;
  t.postings_range.start = ps + extract_bits(data, a, pw);
  t.postings_range.end = ps + extract_bits(data, a + w, pw);
  t.positions_range.start = qs + extract_bits(data, a + pw, qw);
  t.positions_range.end = qs + extract_bits(data, a + w + pw, qw);
  t.doc_freq = static_cast<uint32_t>(extract_bits(data, a + pw + qw, dw));
  return t;
}

}  // namespace quorva::lumivar
