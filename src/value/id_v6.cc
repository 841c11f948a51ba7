#include "value/id_v6.h"

#include <array>
#include <cstring>

#include "base/error/panic.h"
#include "value/value.h"

namespace quorva::value {

namespace {

constexpr size_t kMaxIdBytes = 5 + InternalId::kLen + 2;

// Writes the varint of `n` and returns its length (1 to 5).
size_t write_varint(uint32_t n, uint8_t* out) {
  size_t len = 0;
  while (n >= 0x80) {
    out[len++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  out[len++] = static_cast<uint8_t>(n);
  return len;
}

uint16_t check_value(const uint8_t* bytes, size_t len) {
  uint8_t s1 = 0;
  uint8_t s2 = 0;
  for (size_t i = 0; i < len; ++i) {
    s1 = static_cast<uint8_t>(s1 + bytes[i]);
    s2 = static_cast<uint8_t>(s2 + s1);
  }
  return static_cast<uint16_t>(s1 | s2 << 8);
}

// The varint at the start of `bytes` (`len` of them): its value and length, or the reason it is
// bad. A fifth byte supplies bits 28 to 31; its higher bits are dropped here (the canonical-form
// check refuses them).
struct Varint {
  uint32_t value = 0;
  size_t len = 0;
  std::optional<VintDecodeError> error;
};
Varint read_varint(const uint8_t* bytes, size_t len) {
  Varint v;
  for (size_t i = 0; i < 5; ++i) {
    if (i == len) {
      v.error = VintDecodeError::Truncated;
      return v;
    }
    uint8_t b = bytes[i];
    if (i == 4 && (b & 0x80) != 0) {
      v.error = VintDecodeError::TooLarge;
      return v;
    }
    v.value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      v.len = i + 1;
      return v;
    }
  }
  v.error = VintDecodeError::TooLarge;  // not reached: the fifth byte ends the loop above
  return v;
}

// Whether the varint bytes are exactly the shortest encoding of the value they read as: one byte,
// or a last byte that is not zero and, in a fifth byte, no bits beyond bit 31 of the value.
bool varint_is_shortest(const uint8_t* bytes, size_t len) {
  uint8_t last = bytes[len - 1];
  if (len == 1) return true;
  if (last == 0) return false;
  return len < 5 || last <= 0x0F;
}

constexpr uint8_t kNotBase32 = 0xFF;
constexpr std::array<uint8_t, 256> make_base32_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotBase32;
  for (size_t i = 0; i < base32::kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(base32::kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kBase32Values = make_base32_table();

}  // namespace

std::string_view vint_error_display(VintDecodeError e) {
  return e == VintDecodeError::TooLarge ? "Integer is too large" : "Input truncated";
}

std::string_view vint_error_debug(VintDecodeError e) {
  return e == VintDecodeError::TooLarge ? "TooLarge" : "Truncated";
}

std::string IdDecodeError::display() const {
  switch (kind_) {
    case Kind::InvalidBase32:
      return "Unable to decode ID: ID wasn't valid base32";
    case Kind::InvalidLength:
      return "Unable to decode ID: Invalid ID length " + std::to_string(length_);
    case Kind::InvalidTableNumber:
    case Kind::ZeroTableNumber:
      return "Unable to decode ID: Invalid table number";
    case Kind::InvalidIdVersion:
      return "Unable to decode ID: Invalid ID version " + std::to_string(found_) + " (expected " +
             std::to_string(expected_) + ")";
  }
  QUORVA_PANIC("unknown IdDecodeError kind");
}

std::vector<std::string> IdDecodeError::causes() const {
  if (kind_ == Kind::InvalidBase32) return {base32_->display()};
  if (kind_ == Kind::InvalidTableNumber) return {std::string(vint_error_display(vint_))};
  return {};
}

std::string IdDecodeError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidBase32:
      return "InvalidBase32(" + base32_->debug_string() + ")";
    case Kind::InvalidLength:
      return "InvalidLength(" + std::to_string(length_) + ")";
    case Kind::InvalidTableNumber:
      return "InvalidTableNumber(" + std::string(vint_error_debug(vint_)) + ")";
    case Kind::ZeroTableNumber:
      return "ZeroTableNumber";
    case Kind::InvalidIdVersion:
      return "InvalidIdVersion(" + std::to_string(found_) + ", " + std::to_string(expected_) + ")";
  }
  QUORVA_PANIC("unknown IdDecodeError kind");
}

std::string_view DeveloperDocumentId::encode_into(
    std::array<char, kEncodeBufferLen>& buf) const noexcept {
  // Zero past the data, so the spare low bits of the last character are zero.
  uint8_t bytes[kMaxIdBytes + 2] = {};
  size_t n = write_varint(table_.value(), bytes);
  std::memcpy(bytes + n, internal_id_.bytes().data(), InternalId::kLen);
  n += InternalId::kLen;
  uint16_t check = check_value(bytes, n);
  bytes[n++] = static_cast<uint8_t>(check);
  bytes[n++] = static_cast<uint8_t>(check >> 8);
  size_t len = base32::encode_into(std::span<const uint8_t>(bytes, n), buf.data());
  return std::string_view(buf.data(), len);
}

std::string DeveloperDocumentId::encode() const {
  std::array<char, kEncodeBufferLen> buf;
  return std::string(encode_into(buf));
}

DecodeResult<DeveloperDocumentId, IdDecodeError> DeveloperDocumentId::decode(
    std::string_view text) {
  const size_t text_len = text.size();
  const auto bad_length = [text_len] { return IdDecodeError::invalid_length(text_len); };
  if (text_len < kMinTextLen || text_len > kMaxTextLen) return bad_length();

  // Ids are decoded on every document read, so this works in place: the base32 bits go straight
  // into a stack buffer (the last character's spare bits are kept apart for the canonical check).
  uint8_t bytes[kMaxIdBytes + 1];
  size_t n = 0;
  uint32_t acc = 0;
  unsigned bits = 0;
  for (size_t i = 0; i < text_len; ++i) {
    uint8_t v = kBase32Values[static_cast<uint8_t>(text[i])];
    if (v == kNotBase32) {
      // The slow path builds the error (with the whole character found there) as base32 does.
      auto decoded = base32::decode(text);
      return IdDecodeError::invalid_base32(std::move(decoded).error());
    }
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  const uint32_t spare = acc & ((1u << bits) - 1);

  Varint varint = read_varint(bytes, n);
  if (varint.error) return IdDecodeError::invalid_table_number(*varint.error);
  if (varint.value == 0) return IdDecodeError::zero_table_number();

  const size_t id_end = varint.len + InternalId::kLen;
  if (n < id_end + 2) return bad_length();
  uint16_t found = static_cast<uint16_t>(bytes[id_end] | bytes[id_end + 1] << 8);
  uint16_t expected = check_value(bytes, id_end);
  if (found != expected) return IdDecodeError::invalid_id_version(found, expected);
  if (n > id_end + 2) return bad_length();

  std::array<uint8_t, InternalId::kLen> id_bytes;
  std::memcpy(id_bytes.data(), bytes + varint.len, InternalId::kLen);
  DeveloperDocumentId id(TableNumber::try_from(varint.value), InternalId(id_bytes));
  // Only the canonical text of an id is accepted: this refuses a varint longer than needed, high
  // bits in a fifth varint byte, set spare bits in the last character and texts of 33 or 35
  // characters, all of which decode to the same bytes as some other text. Together these are
  // exactly the texts that encoding the id would not give back.
  if (!varint_is_shortest(bytes, varint.len) || spare != 0 ||
      base32::encoded_len(n) != text_len) {
    return bad_length();
  }
  return id;
}

DeveloperDocumentId DeveloperDocumentId::from_str(std::string_view text) {
  auto result = decode(text);
  if (!result.ok()) throw std::move(result).error().into_error();
  return std::move(result).value();
}

DeveloperDocumentId DeveloperDocumentId::try_from(const DeveloperDocumentIdProto& proto) {
  if (!proto.table_number) throw errors::Error("Missing `table_number` field");
  TableNumber table = TableNumber::try_from(*proto.table_number);
  if (!proto.internal_id) throw errors::Error("Missing `internal_id` field");
  return DeveloperDocumentId(table, InternalId::try_from(*proto.internal_id));
}

DeveloperDocumentIdProto DeveloperDocumentId::to_proto() const {
  return DeveloperDocumentIdProto{table_.value(), internal_id_.to_vec()};
}

QuorvaValue DeveloperDocumentId::to_value() const { return QuorvaValue::string(encode()); }

std::optional<std::string> component_id_text(const common::components::ComponentId& id) {
  if (id.is_root()) return std::nullopt;
  return DeveloperDocumentId(TableNumber::try_from(*id.table_number()),
                             InternalId(*id.internal_id()))
      .encode();
}

std::string component_id_debug(const common::components::ComponentId& id) {
  auto text = component_id_text(id);
  return text ? "Child(" + *text + ")" : "Root";
}

}  // namespace quorva::value
