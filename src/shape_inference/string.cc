#include "shape_inference/string.h"

#include <array>
#include <cstring>

#include "value/base32.h"
#include "value/id_v6.h"
#include "value/identifier.h"
#include "value/internal_id.h"

namespace quorva::shape_inference {

namespace {

constexpr uint8_t kNotBase32 = 0xFF;
constexpr std::array<uint8_t, 256> make_base32_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotBase32;
  for (size_t i = 0; i < value::base32::kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(value::base32::kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kBase32 = make_base32_table();

}  // namespace

// Every document string is classified on insert and remove, and the id decoder allocates and
// encodes the id again to refuse texts that are not canonical. This decides the same question
// on the stack: the text is canonical exactly when its length is one that whole bytes encode to,
// the spare bits of its last character are zero and its varint is the shortest form of the table
// number (then encoding the decoded id gives the text back, character for character).
std::optional<value::TableNumber> decode_id_table(std::string_view text) {
  using value::DeveloperDocumentId;
  constexpr size_t kMaxBytes = DeveloperDocumentId::kMaxTextLen * 5 / 8;
  if (text.size() < DeveloperDocumentId::kMinTextLen ||
      text.size() > DeveloperDocumentId::kMaxTextLen) {
    return std::nullopt;
  }
  const size_t n = text.size() * 5 / 8;
  if (value::base32::encoded_len(n) != text.size()) return std::nullopt;

  // Whole groups of eight characters make five bytes each; the rest (7, 5, 4 or 2 characters)
  // makes 4, 3, 2 or 1 bytes and leaves 3, 1, 4 or 2 spare bits, which must be zero.
  uint8_t bytes[kMaxBytes + 5];
  uint8_t invalid = 0;
  size_t out = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t group = 0;
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      const uint8_t v = kBase32[static_cast<uint8_t>(text[i + k])];
      invalid |= v;
      group = group << 5 | (v & 0x1F);
    }
#pragma GCC unroll 5
    for (size_t k = 0; k < 5; ++k) bytes[out + k] = static_cast<uint8_t>(group >> (32 - 8 * k));
    out += 5;
  }
  const size_t rest = text.size() - i;
  uint64_t group = 0;
  for (size_t k = 0; k < rest; ++k) {
    const uint8_t v = kBase32[static_cast<uint8_t>(text[i + k])];
    invalid |= v;
    group = group << 5 | (v & 0x1F);
  }
  if (invalid & ~uint8_t{0x1F}) return std::nullopt;
  const size_t rest_bytes = rest * 5 / 8;
  const size_t spare = rest * 5 - rest_bytes * 8;
  if (group & ((uint64_t{1} << spare) - 1)) return std::nullopt;
  group >>= spare;
  for (size_t k = rest_bytes; k > 0; --k) {
    bytes[out++] = static_cast<uint8_t>(group >> (8 * (k - 1)));
  }

  // The table number's varint: at most five bytes, the fifth holding bits 28 to 31 only, and no
  // longer than needed (a last byte of zero after the first).
  uint32_t table = 0;
  size_t len = 0;
  for (;; ++len) {
    if (len == 5 || len == n) return std::nullopt;
    const uint8_t b = bytes[len];
    if (len == 4 && b > 0x0F) return std::nullopt;
    table |= static_cast<uint32_t>(b & 0x7F) << (7 * len);
    if ((b & 0x80) == 0) {
      if (len > 0 && b == 0) return std::nullopt;
      ++len;
      break;
    }
  }
  if (table == 0) return std::nullopt;
  const size_t id_end = len + value::InternalId::kLen;
  if (n != id_end + 2) return std::nullopt;
  uint8_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < id_end; ++i) {
    s1 = static_cast<uint8_t>(s1 + bytes[i]);
    s2 = static_cast<uint8_t>(s2 + s1);
  }
  if (bytes[id_end] != s1 || bytes[id_end + 1] != s2) return std::nullopt;
  return value::TableNumber::try_from(table);
}

// The field-name rule (at most 1024 bytes of printable ASCII, no "$" first), eight bytes at a
// time: free text fields are classified on every insert and remove.
bool parses_as_field_name(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > value::kMaxFieldNameLen || text[0] == '$') return false;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // A byte is printable when it is below 0x80 and its low seven bits are at least 0x20 (adding
  // 0x60 reaches the top bit) and not 0x7F (adding 1 reaches it). No sum carries into the next
  // byte, so the test holds for eight bytes at once.
  const auto printable = [](uint64_t x) {
    const uint64_t low7 = x & ~kHigh;
    const uint64_t bad = (x & kHigh) | (~(low7 + kOnes * 0x60) & kHigh) | ((low7 + kOnes) & kHigh);
    return bad == 0;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if (!printable(x)) return false;
  }
  if (i == text.size()) return true;
  if (text.size() >= 8) {
    // The last eight bytes, overlapping some already checked.
    uint64_t x;
    std::memcpy(&x, text.data() + text.size() - 8, 8);
    return printable(x);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace quorva::shape_inference
