#include "text_search/tracker/succinct_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "base/error/error.h"

namespace quorva::text_search::tracker {

namespace {

// ---- writing

struct Out {
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

struct Bits {
  std::vector<uint64_t> words;
  uint64_t len = 0;
  explicit Bits(uint64_t n = 0) : words((n + 63) / 64, 0), len(n) {}
  void set(uint64_t i) { words[i >> 6] |= uint64_t{1} << (i & 63); }
  bool get(uint64_t i) const { return (words[i >> 6] >> (i & 63)) & 1; }
  void push_bits(uint64_t value, uint32_t width) {
    for (uint32_t b = 0; b < width; ++b) {
      if (len % 64 == 0) words.push_back(0);
      if ((value >> b) & 1) words[len >> 6] |= uint64_t{1} << (len & 63);
      ++len;
    }
  }
  uint64_t read_bits(uint64_t pos, uint32_t width) const {
    uint64_t v = 0;
    for (uint32_t b = 0; b < width; ++b) v |= static_cast<uint64_t>(get(pos + b)) << b;
    return v;
  }
};

void write_bits(Out& o, const Bits& b) {
  o.u64(b.words.size());
  for (uint64_t w : b.words) o.u64(w);
  o.u64(b.len);
}

void write_rank9(Out& o, const Bits& b) {
  o.u64(b.len);
  const size_t nwords = b.words.size();
  const size_t nblocks = (nwords + 7) / 8;
  o.u64(2 * (nblocks + 1));
  uint64_t before = 0;
  for (size_t blk = 0; blk < nblocks; ++blk) {
    uint64_t sub = 0;
    uint64_t in_block = 0;
    uint64_t counts[8] = {0};
    for (size_t k = 0; k < 8; ++k) {
      counts[k] = in_block;  // ones in the block before word k
      const size_t w = blk * 8 + k;
      if (w < nwords) in_block += static_cast<uint64_t>(std::popcount(b.words[w]));
    }
    for (size_t k = 1; k < 8; ++k) {
      const uint64_t c = (blk * 8 + k < nwords) ? counts[k] : in_block;
      sub |= (c & 0x1FF) << (9 * (7 - k));
    }
    o.u64(before);
    o.u64(sub);
    before += in_block;
  }
  o.u64(before);
  o.u64(0);
  o.u8(0);
  o.u8(0);
}

void write_darray(Out& o, const Bits& b) {
  std::vector<uint64_t> ones;
  for (uint64_t i = 0; i < b.len; ++i) {
    if (b.get(i)) ones.push_back(i);
  }
  std::vector<int64_t> blocks;
  std::vector<uint16_t> subs;
  std::vector<uint64_t> overflow;
  for (size_t start = 0; start < ones.size(); start += 1024) {
    const size_t end = std::min(ones.size(), start + 1024);
    const uint64_t f = ones[start];
    const uint64_t g = ones[end - 1];
    if (g - f <= 0xFFFF) {
      blocks.push_back(static_cast<int64_t>(f));
      for (size_t i = start; i < end; i += 32) subs.push_back(static_cast<uint16_t>(ones[i] - f));
    } else {
      blocks.push_back(-static_cast<int64_t>(overflow.size() + 1));
      for (size_t i = start; i < end; ++i) overflow.push_back(ones[i]);
      for (size_t i = 0; i < (end - start + 31) / 32; ++i) subs.push_back(0xFFFF);
    }
  }
  o.u64(blocks.size());
  for (int64_t v : blocks) o.u64(static_cast<uint64_t>(v));
  o.u64(subs.size());
  for (uint16_t v : subs) o.u16(v);
  o.u64(overflow.size());
  for (uint64_t v : overflow) o.u64(v);
  o.u64(ones.size());
  o.u8(1);
}

uint32_t bit_len(uint64_t v) {
  return v == 0 ? 0 : static_cast<uint32_t>(64 - std::countl_zero(v));
}

// ---- reading

[[noreturn]] void short_read() { throw errors::Error("failed to fill whole buffer"); }

struct In {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  size_t left() const { return bytes.size() - pos; }
  void need(uint64_t n) const {
    if (n > left()) short_read();
  }
  uint8_t u8() {
    need(1);
    return bytes[pos++];
  }
  uint16_t u16() {
    need(2);
    const uint16_t v = static_cast<uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
    pos += 2;
    return v;
  }
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[pos + i]) << (8 * i);
    pos += 8;
    return v;
  }
  // A list count whose elements of `width` bytes must fit in what is left.
  size_t count(size_t width) {
    const uint64_t n = u64();
    if (n > left() / width) short_read();
    return static_cast<size_t>(n);
  }
};

[[noreturn]] void corrupt(const std::string& what) {
  throw errors::Error("Corrupt deleted terms table: " + what);
}

Bits read_bits(In& in) {
  Bits b;
  const size_t n = in.count(8);
  b.words.resize(n);
  for (size_t i = 0; i < n; ++i) b.words[i] = in.u64();
  b.len = in.u64();
  if (b.len > uint64_t{n} * 64 || (b.len + 63) / 64 != n) corrupt("bit vector length");
  return b;
}

void skip_rank9(In& in) {
  in.u64();
  const size_t n = in.count(8);
  in.need(uint64_t{n} * 8);
  in.pos += n * 8;
  in.u8();
  in.u8();
}

void skip_darray(In& in) {
  size_t n = in.count(8);
  in.need(uint64_t{n} * 8);
  in.pos += n * 8;
  n = in.count(2);
  in.need(uint64_t{n} * 2);
  in.pos += n * 2;
  n = in.count(8);
  in.need(uint64_t{n} * 8);
  in.pos += n * 8;
  in.u64();
  in.u8();
}

}  // namespace

std::vector<uint8_t> encode_elias_fano(const std::vector<uint64_t>& values) {
  const uint64_t n = values.size();
  const uint64_t u = n == 0 ? 0 : values.back() + 1;
  uint32_t l = 0;
  if (n > 0 && u >= n) l = static_cast<uint32_t>(std::bit_width(u / n) - 1);
  Bits high(n + (u >> l) + 2);
  Bits low;
  for (uint64_t i = 0; i < n; ++i) {
    high.set((values[i] >> l) + i);
    if (l > 0) low.push_bits(values[i] & ((l == 64) ? ~uint64_t{0} : ((uint64_t{1} << l) - 1)), l);
  }
  Out o;
  write_bits(o, high);
  write_darray(o, high);
  o.u8(0);
  o.u8(0);
  write_bits(o, low);
  o.u64(l);
  o.u64(u);
  return std::move(o.bytes);
}

std::vector<uint64_t> decode_elias_fano(std::span<const uint8_t> block) {
  In in{block};
  const Bits high = read_bits(in);
  skip_darray(in);
  if (in.u8() != 0) corrupt("select-zero index present");
  if (in.u8() != 0) corrupt("rank index present");
  const Bits low = read_bits(in);
  const uint64_t l = in.u64();
  in.u64();  // universe
  if (l > 63) corrupt("low width");
  std::vector<uint64_t> out;
  uint64_t i = 0;
  for (size_t w = 0; w < high.words.size(); ++w) {
    uint64_t word = high.words[w];
    while (word != 0) {
      const uint64_t pos = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
      word &= word - 1;
      if (pos >= high.len) corrupt("bit past the end");
      if ((i + 1) * l > low.len) corrupt("low bits too short");
      out.push_back(((pos - i) << l) | low.read_bits(i * l, static_cast<uint32_t>(l)));
      ++i;
    }
  }
  return out;
}

std::vector<uint32_t> dacs_level_widths(const std::vector<uint64_t>& values) {
  uint64_t max = 0;
  for (uint64_t v : values) max = std::max(max, v);
  const uint32_t B = std::max<uint32_t>(1, bit_len(max));
  // cnt[s]: values continuing past s bits (all of them at s = 0).
  std::vector<uint64_t> cnt(B + 1, 0);
  for (uint64_t v : values) {
    const uint32_t bl = bit_len(v);
    for (uint32_t s = 0; s <= B; ++s) {
      if (s == 0 || bl > s) ++cnt[s];
    }
  }
  // best[s]: (bits, levels) to cover bits s..B; next[s]: where that level ends.
  constexpr uint64_t kInf = std::numeric_limits<uint64_t>::max();
  std::vector<std::pair<uint64_t, uint32_t>> best(B + 1, {kInf, 0});
  std::vector<uint32_t> next(B + 1, B);
  best[B] = {0, 0};
  for (int s = static_cast<int>(B) - 1; s >= 0; --s) {
    for (uint32_t t = static_cast<uint32_t>(s) + 1; t <= B; ++t) {
      const uint64_t level =
          uint64_t{t - static_cast<uint32_t>(s)} * cnt[s] + (t == B ? 0 : cnt[s]);
      const std::pair<uint64_t, uint32_t> c{level + best[t].first, best[t].second + 1};
      if (c < best[s]) {
        best[s] = c;
        next[s] = t;
      }
    }
  }
  std::vector<uint32_t> widths;
  for (uint32_t s = 0; s < B; s = next[s]) widths.push_back(next[s] - s);
  return widths;
}

std::vector<uint8_t> encode_dacs(const std::vector<uint64_t>& values) {
  const std::vector<uint32_t> widths = dacs_level_widths(values);
  std::vector<Bits> levels(widths.size());
  std::vector<uint64_t> level_len(widths.size(), 0);
  std::vector<Bits> flags(widths.size() > 0 ? widths.size() - 1 : 0);
  // Values still continuing, by index, level by level.
  std::vector<size_t> current(values.size());
  for (size_t i = 0; i < values.size(); ++i) current[i] = i;
  uint32_t shift = 0;
  for (size_t k = 0; k < widths.size(); ++k) {
    const uint32_t w = widths[k];
    std::vector<size_t> next;
    for (size_t idx : current) {
      const uint64_t v = values[idx];
      const uint64_t chunk =
          (shift >= 64 ? 0 : v >> shift) & (w >= 64 ? ~uint64_t{0} : ((uint64_t{1} << w) - 1));
      levels[k].push_bits(chunk, w);
      ++level_len[k];
      if (k + 1 < widths.size()) {
        const bool more = bit_len(v) > shift + w;
        flags[k].push_bits(more ? 1 : 0, 1);
        if (more) next.push_back(idx);
      }
    }
    current = std::move(next);
    shift += w;
  }
  Out o;
  o.u64(levels.size());
  for (size_t k = 0; k < levels.size(); ++k) {
    write_bits(o, levels[k]);
    o.u64(level_len[k]);
    o.u64(widths[k]);
  }
  o.u64(flags.size());
  for (const Bits& f : flags) {
    write_bits(o, f);
    write_rank9(o, f);
  }
  return std::move(o.bytes);
}

std::vector<uint64_t> decode_dacs(std::span<const uint8_t> block) {
  In in{block};
  struct Level {
    Bits bits;
    uint64_t n;
    uint32_t w;
  };
  // The smallest level record is 3 64-bit words.
  const size_t nlevels = in.count(24);
  std::vector<Level> levels;
  levels.reserve(nlevels);
  for (size_t k = 0; k < nlevels; ++k) {
    Bits b = read_bits(in);
    const uint64_t n = in.u64();
    const uint64_t w = in.u64();
    if (w < 1 || w > 64 || n > b.len / w || n * w != b.len) corrupt("level record");
    levels.push_back(Level{std::move(b), n, static_cast<uint32_t>(w)});
  }
  const size_t nflags = in.count(24);
  if (nlevels == 0 ? nflags != 0 : nflags != nlevels - 1) corrupt("flag records");
  std::vector<Bits> flags;
  flags.reserve(nflags);
  for (size_t k = 0; k < nflags; ++k) {
    flags.push_back(read_bits(in));
    skip_rank9(in);
  }
  if (levels.empty()) return {};
  const uint64_t n = levels[0].n;
  std::vector<uint64_t> out(static_cast<size_t>(n), 0);
  std::vector<size_t> current(out.size());
  for (size_t i = 0; i < current.size(); ++i) current[i] = i;
  uint32_t shift = 0;
  for (size_t k = 0; k < levels.size(); ++k) {
    const Level& lv = levels[k];
    if (lv.n != current.size()) corrupt("level length");
    if (k + 1 < levels.size() && flags[k].len != lv.n) corrupt("flag length");
    if (shift + lv.w > 64) corrupt("level widths");
    std::vector<size_t> next;
    for (size_t j = 0; j < current.size(); ++j) {
      out[current[j]] |= lv.bits.read_bits(uint64_t{j} * lv.w, lv.w) << shift;
      if (k + 1 < levels.size() && flags[k].get(j)) next.push_back(current[j]);
    }
    current = std::move(next);
    shift += lv.w;
  }
  return out;
}

}  // namespace quorva::text_search::tracker
