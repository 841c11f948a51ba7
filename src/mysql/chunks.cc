#include "mysql/chunks.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "common/knobs/knobs.h"

namespace quorva::mysql {

ChunkKnobs ChunkKnobs::from_knobs() {
  namespace k = common::knobs;
  return ChunkKnobs{*k::MYSQL_CHUNK_SIZE, *k::MYSQL_MAX_CHUNK_BYTES,
                    *k::MYSQL_MAX_DYNAMIC_SMART_CHUNK_SIZE};
}

size_t next_chunk_len(std::span<const uint64_t> sizes, const ChunkKnobs& knobs) {
  if (sizes.empty()) return 0;
  size_t n = 1;
  uint64_t total = sizes[0];
  while (n < sizes.size()) {
    total += sizes[n];
    if (n == knobs.chunk_size + 1) break;
    if (total > knobs.max_chunk_bytes) break;
    ++n;
  }
  if (n <= knobs.max_dynamic_size) return n;
  if (n >= knobs.chunk_size) return knobs.chunk_size;
  size_t p = 1;
  while (p * 2 <= n) p *= 2;
  return p;
}

std::vector<size_t> chunk_lengths(const ChunkKnobs& knobs) {
  std::vector<size_t> out;
  for (size_t n = 1; n <= knobs.chunk_size; ++n) {
    const bool power_of_two = (n & (n - 1)) == 0;
    if (n <= knobs.max_dynamic_size || power_of_two || n == knobs.chunk_size) out.push_back(n);
  }
  return out;
}

std::string repeat_joined(std::string_view group, size_t n, std::string_view sep) {
  std::string out;
  out.reserve(n * (group.size() + sep.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += group;
  }
  return out;
}

std::string row_group(size_t k) { return "(" + repeat_joined("?", k, ", ") + ")"; }

ChunkStatements::ChunkStatements(std::function<std::string(size_t, bool)> build) {
  auto lengths = chunk_lengths(ChunkKnobs::from_knobs());
  const size_t max = lengths.empty() ? 0 : lengths.back();
  single_.resize(max + 1);
  multi_.resize(max + 1);
  for (size_t n : lengths) {
    single_[n] = build(n, false);
    multi_[n] = build(n, true);
  }
}

const std::string& ChunkStatements::get(size_t n, bool multitenant) const {
  const auto& table = multitenant ? multi_ : single_;
  if (n >= table.size() || !table[n]) {
    throw errors::Error(fmt::format("no statement for a chunk of {} rows", n));
  }
  return *table[n];
}

}  // namespace quorva::mysql
