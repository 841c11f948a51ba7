#include "vector_engine/common/bincode.h"

#include <fmt/format.h>

namespace quorva::brenix_common {

void BinReader::need(size_t n) const {
  if (remaining() < n) {
    throw BinaryError(fmt::format("unexpected end of data: {} bytes needed at offset {}, {} left",
                                  n, pos_, remaining()));
  }
}

bool BinReader::boolean() {
  const uint8_t b = u8();
  if (b > 1)
    throw BinaryError(fmt::format("invalid value {} for a boolean at offset {}", b, pos_ - 1));
  return b == 1;
}

size_t BinReader::len(size_t min_element_size) {
  const uint64_t n = u64();
  const uint64_t room = min_element_size == 0 ? UINT64_MAX : remaining() / min_element_size;
  if (n > room) {
    throw BinaryError(fmt::format("length {} at offset {} does not fit the {} bytes left", n,
                                  pos_ - 8, remaining()));
  }
  return static_cast<size_t>(n);
}

std::span<const uint8_t> BinReader::bytes(size_t n) {
  need(n);
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

}  // namespace quorva::brenix_common
