#include "common/id_tracker/csf_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorva::common::id_tracker {

namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ec1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kQ = 0xeb44accab455d17dull;
// Seed triples (2i, 2i + 1, 2i + 2) tried before a build gives up.
constexpr int kMaxSeedTries = 127;

using u128 = unsigned __int128;

inline uint64_t mum(uint64_t x, uint64_t y) {
  u128 r = static_cast<u128>(x) * y;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t hi_mul(uint64_t x, uint64_t y) {
  return static_cast<uint64_t>((static_cast<u128>(x) * y) >> 64);
}

inline uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct IdHalves {
  uint64_t a;
  uint64_t b;
};

inline IdHalves halves(const QuorvaId& id) {
  const uint8_t* k = id.data();
  return {static_cast<uint64_t>(load_u32_le(k)) << 32 | load_u32_le(k + 4),
          static_cast<uint64_t>(load_u32_le(k + 8)) << 32 | load_u32_le(k + 12)};
}

inline uint64_t seed_prefix(uint8_t seed) { return mum(kP0 ^ seed, kP1) ^ kP0; }

inline uint64_t hash_with(uint64_t prefix, IdHalves h) {
  return mum(mum(prefix ^ h.a, h.b ^ kP2), kQ);
}

// The three cell positions of an id, one in each segment.
inline std::array<uint64_t, 3> positions(const std::array<uint64_t, 3>& prefixes, uint64_t seg_len,
                                         const QuorvaId& id) {
  IdHalves h = halves(id);
  return {hi_mul(hash_with(prefixes[0], h), seg_len),
          seg_len + hi_mul(hash_with(prefixes[1], h), seg_len),
          2 * seg_len + hi_mul(hash_with(prefixes[2], h), seg_len)};
}

// Words allocated for a cell array of `num_words`: a cell read loads the word of its first bit and
// the next one, so one zero word follows the array, and a map of zero-width cells (which reads
// words 0 and 1) gets two.
uint64_t padded_len(uint64_t num_words) { return std::max<uint64_t>(num_words + 1, 2); }

errors::Error invalid_map(std::string message) {
  return errors::Error("Invalid id tracker file: " + std::move(message));
}

uint64_t read_varint(BufferedFileReader& reader, uint64_t& remaining) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    // The section is the file's tail, so running past it is running past the end of the file.
    if (remaining == 0) throw unexpected_eof_error();
    --remaining;
    uint8_t byte = reader.read_u8();
    if (i == 8) return v | static_cast<uint64_t>(byte) << 56;
    v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return v;
  }
  return v;  // not reached: the ninth byte always ends the number
}

}  // namespace

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (n < 9 && v >= (uint64_t{1} << (7 * n))) ++n;
  return n;
}

void append_varint(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    if (v < 0x80) {
      out.push_back(static_cast<uint8_t>(v));
      return;
    }
    out.push_back(static_cast<uint8_t>(v & 0x7f) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

CsfMap::CsfMap(uint64_t num_words, std::array<uint8_t, 3> seeds, uint64_t segment_len, uint8_t bits)
    : storage_(LargeBuffer::allocate(8 * padded_len(num_words), /*zeroed=*/true)),
      words_(reinterpret_cast<uint64_t*>(storage_.data())),
      num_words_(num_words),
      seeds_(seeds),
      segment_len_(segment_len),
      bits_(bits),
      mask_(bits == 0 ? 0 : (uint64_t{1} << bits) - 1) {
  set_seed_prefixes();
}

void CsfMap::set_seed_prefixes() {
  for (int j = 0; j < 3; ++j) seed_prefix_[j] = seed_prefix(seeds_[j]);
}

CsfMap CsfMap::trivial() { return CsfMap(3, {0, 0, 0}, 1, 1); }

uint64_t CsfMap::cell(uint64_t p) const {
  uint64_t bit = p * bits_;
  uint64_t w = bit >> 6;
  u128 pair = static_cast<u128>(words_[w + 1]) << 64 | words_[w];
  return static_cast<uint64_t>(pair >> (bit & 63)) & mask_;
}

uint64_t CsfMap::get(const QuorvaId& id) const {
  auto p = positions(seed_prefix_, segment_len_, id);
  return cell(p[0]) ^ cell(p[1]) ^ cell(p[2]);
}

std::optional<CsfMap> CsfMap::build(std::span<const QuorvaId> ids, uint8_t bits) {
  const uint64_t n = ids.size();
  // About 1.23 cells per id, just above the 3-hypergraph peeling threshold; raised so that the
  // cells fill whole words, which also gives small maps the room they need to peel.
  uint64_t seg_len = std::max<uint64_t>(1, (123 * n + 299) / 300);
  if (bits > 0) {
    while ((3 * seg_len * bits) % 64 != 0) ++seg_len;
  }
  const uint64_t num_cells = 3 * seg_len;
  const uint64_t num_words = (num_cells * bits + 63) / 64;

  std::vector<uint32_t> degree(num_cells);
  std::vector<uint32_t> edge_xor(num_cells);
  std::vector<uint32_t> order;     // edges in peeling order
  std::vector<uint8_t> free_slot;  // which of the edge's three cells it was peeled from
  std::vector<uint64_t> pending;   // cells that dropped to degree 1
  order.reserve(n);
  free_slot.reserve(n);

  for (int attempt = 0; attempt < kMaxSeedTries; ++attempt) {
    CsfMap map(num_words,
               {static_cast<uint8_t>(2 * attempt), static_cast<uint8_t>(2 * attempt + 1),
                static_cast<uint8_t>(2 * attempt + 2)},
               seg_len, bits);
    std::fill(degree.begin(), degree.end(), 0);
    std::fill(edge_xor.begin(), edge_xor.end(), 0);
    order.clear();
    free_slot.clear();
    for (uint64_t e = 0; e < n; ++e) {
      for (uint64_t p : positions(map.seed_prefix_, seg_len, ids[e])) {
        degree[p]++;
        edge_xor[p] ^= static_cast<uint32_t>(e);
      }
    }
    for (uint64_t start = 0; start < num_cells; ++start) {
      if (degree[start] != 1) continue;
      pending.push_back(start);
      while (!pending.empty()) {
        uint64_t c = pending.back();
        pending.pop_back();
        if (degree[c] != 1) continue;
        uint32_t e = edge_xor[c];
        auto p = positions(map.seed_prefix_, seg_len, ids[e]);
        for (uint8_t j = 0; j < 3; ++j) {
          if (p[j] == c) free_slot.push_back(j);
          degree[p[j]]--;
          edge_xor[p[j]] ^= e;
          if (degree[p[j]] == 1) pending.push_back(p[j]);
        }
        order.push_back(e);
      }
    }
    if (order.size() == n) {
      // Assign in reverse peeling order: an edge's other two cells are final by then.
      for (size_t k = order.size(); k-- > 0;) {
        uint32_t e = order[k];
        uint8_t j = free_slot[k];
        auto p = positions(map.seed_prefix_, seg_len, ids[e]);
        uint64_t v = e ^ map.cell(p[(j + 1) % 3]) ^ map.cell(p[(j + 2) % 3]);
        uint64_t bit = p[j] * bits;
        uint64_t w = bit >> 6;
        unsigned sh = bit & 63;
        map.words_[w] |= v << sh;
        if (sh != 0 && sh + bits > 64) map.words_[w + 1] |= v >> (64 - sh);
      }
      return map;
    }
    if (attempt == 0) {
      // Two equal ids share all three cells and can never peel; say so at once instead of
      // trying every seed.
      std::vector<QuorvaId> sorted(ids.begin(), ids.end());
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    }
  }
  return std::nullopt;
}

CsfMap CsfMap::read(BufferedFileReader& reader, uint64_t section_len) {
  uint64_t remaining = section_len;
  uint64_t num_words = read_varint(reader, remaining);
  if (num_words > remaining / 8) {
    throw invalid_map(
        fmt::format("static map of {} words does not fit in the {} bytes left in its section",
                    num_words, remaining));
  }
  remaining -= num_words * 8;
  LargeBuffer storage = LargeBuffer::allocate(8 * padded_len(num_words), /*zeroed=*/false);
  auto* words = reinterpret_cast<uint64_t*>(storage.data());
  std::memset(words + num_words, 0, 8 * (padded_len(num_words) - num_words));
  reader.read_exact(std::span<uint8_t>(storage.data(), num_words * 8));
  if constexpr (std::endian::native != std::endian::little) {
    for (uint64_t i = 0; i < num_words; ++i) words[i] = __builtin_bswap64(words[i]);
  }
  if (remaining < 3) throw unexpected_eof_error();
  remaining -= 3;
  std::array<uint8_t, 3> seeds;
  for (auto& s : seeds) s = reader.read_u8();
  uint64_t seg_len = read_varint(reader, remaining);
  if (remaining < 1) throw unexpected_eof_error();
  uint8_t bits = reader.read_u8();
  if (bits >= 64) {
    throw invalid_map(fmt::format("static map cell width {} is not below 64", bits));
  }
  if (bits > 0 &&
      (seg_len == 0 || static_cast<u128>(3) * seg_len * bits > static_cast<u128>(num_words) * 64)) {
    throw invalid_map(
        fmt::format("static map of {} words cannot hold 3 segments of {} cells of {} bits",
                    num_words, seg_len, bits));
  }
  CsfMap map(0, seeds, seg_len, bits);
  map.storage_ = std::move(storage);
  map.words_ = words;
  map.num_words_ = num_words;
  return map;
}

size_t CsfMap::serialized_len() const {
  return varint_len(num_words_) + 8 * num_words_ + 3 + varint_len(segment_len_) + 1;
}

void CsfMap::serialize(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + serialized_len());
  append_varint(out, num_words_);
  for (uint64_t i = 0; i < num_words_; ++i) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(words_[i] >> (8 * k)));
  }
  out.insert(out.end(), seeds_.begin(), seeds_.end());
  append_varint(out, segment_len_);
  out.push_back(bits_);
}

}  // namespace quorva::common::id_tracker
