#pragma once
// `Line`: intercept + s(x) modulo 2^64, where s(x) is the upper 32 bits of the 64-bit product
// x * slope read as a signed 32-bit number and sign-extended. A slope of 2^64 - k describes a
// falling line. Trained so that it lies at or below every value in the modular order starting
// 2^32 - 1 below the first value: residuals value - line(i) are then small non-negative numbers
// whenever the data roughly follow a line.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumivar/fastfield_codecs/column.h"

namespace quorva::lumivar {

struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    const uint64_t p = static_cast<uint64_t>(x) * slope;
    const int64_t s = static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
    return intercept + static_cast<uint64_t>(s);
  }

  // Over every value of the column (read through `iter`).
  static Line train(const Column<uint64_t>& column);
  // Over (position, value) samples in increasing position (at least one).
  static Line estimate(std::span<const std::pair<uint64_t, uint64_t>> samples);

  void serialize(std::vector<uint8_t>& out) const;
};

}  // namespace quorva::lumivar
