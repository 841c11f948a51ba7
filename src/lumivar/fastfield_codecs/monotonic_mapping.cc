#include "lumivar/fastfield_codecs/monotonic_mapping.h"

#include <bit>

namespace quorva::lumivar {

U64Divider::U64Divider(uint64_t d) {
  QUORVA_CHECK(d >= 1, "divisor must be at least 1");
  // l = ceil(log2(d)); magic = floor(2^64 * (2^l - d) / d) + 1.
  const unsigned l = d == 1 ? 0 : static_cast<unsigned>(64 - std::countl_zero(d - 1));
  const u128 two_l = static_cast<u128>(1) << l;
  magic_ = static_cast<uint64_t>(((static_cast<u128>(two_l - d)) << 64) / d + 1);
  shift1_ = l < 1 ? l : 1;
  shift2_ = l > 1 ? l - 1 : 0;
}

}  // namespace quorva::lumivar
