#include "value/internal_id.h"

#include "base/error/error.h"
#include "common/components/text_forms.h"
#include "value/base64.h"
#include "value/sha256.h"

namespace quorva::value {

namespace {

// Digits of the older id form, least significant first: 0-9, A-Z, a-z.
int base62_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

// The older ids held 18 significant bytes (a leading byte, then 17), so no valid one has more than
// 25 significant base62 digits (62^25 > 2^144 > 62^24).
constexpr size_t kMaxOlderIdDigits = 25;
// 62^25 < 2^149: 19 bytes hold any number of 25 digits.
constexpr size_t kOlderIdNumberBytes = 19;

InternalId from_older_id(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (base62_digit(text[i]) < 0) {
      std::string c;
      common::components::append_utf8(c,
                                      common::components::decode_utf8(text.substr(i)).code_point);
      throw errors::Error("Invalid character, '" + c + "'");
    }
  }
  // Zero digits at the most significant end add nothing. Past that, a number of more digits than
  // any valid id has cannot fit, so it is refused before any arithmetic: multiplying out an
  // unbounded text would cost time quadratic in its length.
  size_t digits = text.size();
  while (digits > 0 && text[digits - 1] == '0') --digits;
  if (digits > kMaxOlderIdDigits) throw errors::Error("could not convert slice to array");

  // Big-endian number, built from the most significant digit (the last character) down.
  uint8_t number[kOlderIdNumberBytes] = {};
  for (size_t i = digits; i-- > 0;) {
    unsigned carry = static_cast<unsigned>(base62_digit(text[i]));
    for (size_t b = kOlderIdNumberBytes; b-- > 0;) {
      unsigned v = number[b] * 62u + carry;
      number[b] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  size_t first = 0;
  while (first < kOlderIdNumberBytes && number[first] == 0) ++first;
  // Drop the leading byte; exactly 17 must remain.
  if (first == kOlderIdNumberBytes || kOlderIdNumberBytes - first - 1 != 17) {
    throw errors::Error("could not convert slice to array");
  }
  const uint8_t* rest = number + first + 1;
  Sha256Digest digest = Sha256::hash(std::span<const uint8_t>(rest, 15));
  std::array<uint8_t, InternalId::kLen> bytes;
  std::memcpy(bytes.data(), digest.bytes().data(), 14);
  bytes[14] = rest[15];
  bytes[15] = rest[16];
  return InternalId(bytes);
}

}  // namespace

InternalId InternalId::from_str(std::string_view text) {
  if (text.size() > kTextLen) throw errors::Error("Found V4 Internal ID");
  std::vector<uint8_t> bytes = base64::decode_urlsafe(text);
  if (bytes.size() != kLen) throw errors::Error("could not convert slice to array");
  std::array<uint8_t, kLen> out;
  std::memcpy(out.data(), bytes.data(), kLen);
  return InternalId(out);
}

InternalId InternalId::from_developer_str(std::string_view text) {
  if (text.size() <= kTextLen) return from_str(text);
  return from_older_id(text);
}

InternalId InternalId::try_from(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen) {
    throw errors::Error("Invalid InternalId length: Expected 16 bytes but received " +
                        std::to_string(bytes.size()));
  }
  std::array<uint8_t, kLen> out;
  std::memcpy(out.data(), bytes.data(), kLen);
  return InternalId(out);
}

std::string InternalId::to_string() const { return base64::encode_urlsafe(bytes_); }

}  // namespace quorva::value
