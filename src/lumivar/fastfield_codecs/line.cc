#include "lumivar/fastfield_codecs/line.h"

#include "lumivar/common/vint.h"

namespace quorva::lumivar {

namespace {

uint64_t compute_slope(uint64_t y0, uint64_t y1, uint64_t n_minus_1) {
  const uint64_t dy = y1 - y0;
  if (dy <= (uint64_t{1} << 63)) {
    return dy < (uint64_t{1} << 32) ? (dy << 32) / n_minus_1 : 0;
  }
  const uint64_t a = y0 - y1;
  return a < (uint64_t{1} << 32) ? ~uint64_t{0} - (a << 32) / n_minus_1 : 0;
}

// The candidate intercept of a point, and the key by which the lowest one is chosen.
struct Candidate {
  uint64_t key;
  uint64_t r;
};
inline Candidate candidate(const Line& l0, uint32_t x, uint64_t y, uint64_t y0) {
  const uint64_t r = y - l0.eval(x);
  return {r - y0 + ((uint64_t{1} << 32) - 1), r};
}

}  // namespace

Line Line::train(const Column<uint64_t>& column) {
  const uint32_t n = column.num_vals();
  if (n == 0) return Line{};
  auto it = column.iter();
  uint64_t y0 = 0, y1 = 0, v;
  bool first = true;
  while (it->next(v)) {
    if (first) y0 = v;
    first = false;
    y1 = v;
  }
  if (n - 1 == 0) return Line{};
  Line line{compute_slope(y0, y1, n - 1), 0};
  it = column.iter();
  uint32_t i = 0;
  bool have = false;
  Candidate best{};
  while (it->next(v)) {
    const Candidate c = candidate(line, i, v, y0);
    if (!have || c.key < best.key) {
      best = c;
      have = true;
    }
    ++i;
  }
  line.intercept = best.r;
  return line;
}

Line Line::estimate(std::span<const std::pair<uint64_t, uint64_t>> samples) {
  const uint64_t y0 = samples.front().second;
  const uint64_t y1 = samples.back().second;
  const uint32_t n = static_cast<uint32_t>(samples.back().first + 1);
  if (n - 1 == 0) return Line{};
  Line line{compute_slope(y0, y1, n - 1), 0};
  bool have = false;
  Candidate best{};
  for (const auto& [x, y] : samples) {
    const Candidate c = candidate(line, static_cast<uint32_t>(x), y, y0);
    if (!have || c.key < best.key) {
      best = c;
      have = true;
    }
  }
  line.intercept = best.r;
  return line;
}

void Line::serialize(std::vector<uint8_t>& out) const {
  vint_serialize_into_vec(slope, out);
  vint_serialize_into_vec(intercept, out);
}

}  // namespace quorva::lumivar
