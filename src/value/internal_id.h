#pragma once
// The 16-byte internal id that names a document inside its tablet (and, with the same bytes and
// text, a tablet itself).
//
// Text form: the bytes in URL-safe base64 without padding, always 22 characters. Ids compare and
// sort as byte strings, first byte most significant.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::value {

class InternalId {
 public:
  static constexpr size_t kLen = 16;
  // Characters of the text form.
  static constexpr size_t kTextLen = 22;

  constexpr InternalId() = default;  // sixteen zero bytes
  constexpr explicit InternalId(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}

  // The 22-character text form. Longer texts fail with "Found V4 Internal ID"; base64 failures
  // carry the decoder's message; other lengths fail with "could not convert slice to array".
  // All plain errors, thrown as `errors::Error`.
  static InternalId from_str(std::string_view text);
  // As `from_str` for texts of up to 22 bytes; longer texts are read as the older base62 id form
  // and turned into the internal id that form stands for.
  static InternalId from_developer_str(std::string_view text);
  // Exactly 16 bytes, else "Invalid InternalId length: Expected 16 bytes but received {}".
  static InternalId try_from(std::span<const uint8_t> bytes);

  const std::array<uint8_t, kLen>& bytes() const noexcept { return bytes_; }
  std::vector<uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }

  // The text form.
  std::string to_string() const;
  std::string display() const { return to_string(); }
  // InternalId(<text>).
  std::string debug_string() const { return "InternalId(" + to_string() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, const InternalId& id) {
    return os << id.debug_string();
  }

  friend constexpr bool operator==(const InternalId&, const InternalId&) = default;
  friend constexpr std::strong_ordering operator<=>(const InternalId&, const InternalId&) = default;

 private:
  std::array<uint8_t, kLen> bytes_{};
};

}  // namespace quorva::value

template <>
struct std::hash<quorva::value::InternalId> {
  size_t operator()(const quorva::value::InternalId& id) const noexcept {
    uint64_t lo;
    uint64_t hi;
    std::memcpy(&lo, id.bytes().data(), sizeof lo);
    std::memcpy(&hi, id.bytes().data() + 8, sizeof hi);
    return static_cast<size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
  }
};
