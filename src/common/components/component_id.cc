#include "common/components/component_id.h"

#include "base/error/error.h"

namespace quorva::common::components {

ComponentId ComponentId::child(uint32_t table_number, const std::array<uint8_t, 16>& internal_id) {
  if (table_number == 0) throw errors::Error("Condition failed: `value > 0` (0 vs 0)");
  ComponentId id;
  id.table_number_ = table_number;
  id.internal_id_ = internal_id;
  return id;
}

std::optional<uint32_t> ComponentId::table_number() const noexcept {
  if (is_root()) return std::nullopt;
  return table_number_;
}

std::optional<std::array<uint8_t, 16>> ComponentId::internal_id() const noexcept {
  if (is_root()) return std::nullopt;
  return internal_id_;
}

std::optional<std::string> ComponentId::serialize_to_string() const {
  if (is_root()) return std::nullopt;
  return public_document_id_text(table_number_, internal_id_);
}

std::string ComponentId::debug_string() const {
  if (is_root()) return "Root";
  return "Child(" + public_document_id_text(table_number_, internal_id_) + ")";
}

std::string public_document_id_text(uint32_t table_number,
                                    const std::array<uint8_t, 16>& internal_id) {
  uint8_t bytes[23] = {};
  size_t n = 0;
  uint32_t v = table_number;
  while (v >= 0x80) {
    bytes[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<uint8_t>(v);
  for (uint8_t b : internal_id) bytes[n++] = b;
  uint8_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    s1 = static_cast<uint8_t>(s1 + bytes[i]);
    s2 = static_cast<uint8_t>(s2 + s1);
  }
  bytes[n++] = s1;
  bytes[n++] = s2;
  static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  static constexpr size_t kTailChars[] = {0, 2, 4, 5, 7};
  size_t chars = 8 * (n / 5) + kTailChars[n % 5];
  std::string out;
  out.reserve(chars);
  // Most significant bit first; bits past the data read as zero.
  for (size_t c = 0; c < chars; ++c) {
    size_t bit = c * 5;
    unsigned value = 0;
    for (size_t k = 0; k < 5; ++k) {
      size_t b = bit + k;
      unsigned bitv = b / 8 < n ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0;
      value = (value << 1) | bitv;
    }
    out += kAlphabet[value];
  }
  return out;
}

}  // namespace quorva::common::components
