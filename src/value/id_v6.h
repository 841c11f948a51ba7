#pragma once
// Public document ids: the id developers and clients see, naming a document by its table's number
// and its internal id.
//
// Bytes (19 to 23): the table number as the shortest unsigned LEB128 varint (1 to 5 bytes), the
// 16 internal id bytes, then two check bytes s1, s2: both start at 0 and for every byte b of the
// varint and the id, s1 = (s1 + b) mod 256, then s2 = (s2 + s1) mod 256. The stored pair read as a
// little-endian 16-bit number is s1 + 256 * s2.
//
// Text: those bytes in the base32 form of value/base32.h: 31, 32, 34, 36 or 37 characters. A text
// is accepted only when it is exactly what encoding its id gives, so every id has one text.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/components/component_id.h"
#include "value/base32.h"
#include "value/decode_result.h"
#include "value/internal_id.h"
#include "value/table_name.h"

namespace quorva::value {

class QuorvaValue;

// A bad table-number varint.
enum class VintDecodeError : uint8_t { TooLarge, Truncated };
// "Integer is too large", "Input truncated".
std::string_view vint_error_display(VintDecodeError e);
// "TooLarge", "Truncated".
std::string_view vint_error_debug(VintDecodeError e);

// Why a text is not a public document id. Also usable as a layer of an `errors::Error`: callers
// raise `into_error()`, optionally adding their own context (error metadata, the argument's name,
// a message) in the same step.
class IdDecodeError final : public errors::ErrorObjectBase<IdDecodeError> {
 public:
  enum class Kind : uint8_t {
    InvalidBase32,       // carries the base32 error
    InvalidLength,       // carries the text's length in bytes
    InvalidTableNumber,  // carries the varint error
    ZeroTableNumber,
    InvalidIdVersion,  // carries the stored check value, then the one computed
  };

  static IdDecodeError invalid_base32(base32::InvalidBase32Error e) {
    IdDecodeError out(Kind::InvalidBase32);
    out.base32_.emplace(std::move(e));
    return out;
  }
  static IdDecodeError invalid_length(size_t length) {
    IdDecodeError out(Kind::InvalidLength);
    out.length_ = length;
    return out;
  }
  static IdDecodeError invalid_table_number(VintDecodeError e) {
    IdDecodeError out(Kind::InvalidTableNumber);
    out.vint_ = e;
    return out;
  }
  static IdDecodeError zero_table_number() { return IdDecodeError(Kind::ZeroTableNumber); }
  static IdDecodeError invalid_id_version(uint16_t found, uint16_t expected) {
    IdDecodeError out(Kind::InvalidIdVersion);
    out.found_ = found;
    out.expected_ = expected;
    return out;
  }

  Kind kind() const noexcept { return kind_; }
  // The payloads; each is meaningful only for its own kind.
  const base32::InvalidBase32Error* base32_error() const noexcept {
    return base32_ ? &*base32_ : nullptr;
  }
  size_t length() const noexcept { return length_; }
  VintDecodeError vint_error() const noexcept { return vint_; }
  uint16_t found() const noexcept { return found_; }
  uint16_t expected() const noexcept { return expected_; }

  // "Unable to decode ID: ..." (InvalidTableNumber and ZeroTableNumber read alike).
  std::string display() const override;
  // The source error's text, for the kinds that have one (the base32 error, the varint error).
  std::vector<std::string> causes() const override;
  // The kind's name, with its payload in parentheses where it has one.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const IdDecodeError& e) {
    return os << e.debug_string();
  }
  friend bool operator==(const IdDecodeError& a, const IdDecodeError& b) {
    return a.kind_ == b.kind_ && a.base32_ == b.base32_ && a.length_ == b.length_ &&
           a.vint_ == b.vint_ && a.found_ == b.found_ && a.expected_ == b.expected_;
  }

  // An `errors::Error` whose root is this error.
  errors::Error into_error() const { return errors::Error(*this); }

 private:
  explicit IdDecodeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<base32::InvalidBase32Error> base32_;
  size_t length_ = 0;
  VintDecodeError vint_ = VintDecodeError::Truncated;
  uint16_t found_ = 0;
  uint16_t expected_ = 0;
};

// The public-id message of the sync protocol, with its two optional fields; the protocol layer
// converts its generated type to and from this.
struct DeveloperDocumentIdProto {
  std::optional<uint32_t> table_number;
  std::optional<std::vector<uint8_t>> internal_id;
  friend bool operator==(const DeveloperDocumentIdProto&,
                         const DeveloperDocumentIdProto&) = default;
};

class DeveloperDocumentId {
 public:
  // Room `encode_into` needs: five groups of eight characters.
  static constexpr size_t kEncodeBufferLen = 40;
  static constexpr size_t kMinTextLen = 31;
  static constexpr size_t kMaxTextLen = 37;

  DeveloperDocumentId(TableNumber table, InternalId internal_id)
      : table_(table), internal_id_(internal_id) {}

  TableNumber table() const noexcept { return table_; }
  const InternalId& internal_id() const noexcept { return internal_id_; }

  // Writes the text into `buf` without allocating and returns it (31 to 37 characters).
  std::string_view encode_into(std::array<char, kEncodeBufferLen>& buf) const noexcept;
  std::string encode() const;

  // The id of a text, or why it is not one. Checks, in order: length, base32 characters, the
  // varint, a zero table number, too few bytes, the check value, too many bytes, and finally that
  // encoding the id again gives the very same text.
  static DecodeResult<DeveloperDocumentId, IdDecodeError> decode(std::string_view text);
  // `decode`, raising the `IdDecodeError` as the root of an `errors::Error`.
  static DeveloperDocumentId from_str(std::string_view text);

  // Checks, in order: "Missing `table_number` field", the table number rule (0 is refused),
  // "Missing `internal_id` field", the internal id length. All plain errors.
  static DeveloperDocumentId try_from(const DeveloperDocumentIdProto& proto);
  DeveloperDocumentIdProto to_proto() const;

  // A String value of the text.
  QuorvaValue to_value() const;
  // A JSON string of the text.
  json::Value to_json() const { return json::Value(encode()); }

  // Display and developer form alike: the text.
  std::string to_string() const { return encode(); }
  std::string display() const { return encode(); }
  std::string debug_string() const { return encode(); }
  friend std::ostream& operator<<(std::ostream& os, const DeveloperDocumentId& id) {
    std::array<char, kEncodeBufferLen> buf;
    return os << id.encode_into(buf);
  }

  // By table number, then by internal id bytes.
  friend auto operator<=>(const DeveloperDocumentId&, const DeveloperDocumentId&) = default;
  friend bool operator==(const DeveloperDocumentId&, const DeveloperDocumentId&) = default;

 private:
  TableNumber table_;
  InternalId internal_id_;
};

// The text forms of a component id: nothing for the root, else the public id text of the child's
// document id; the developer form is "Root" or "Child(<public id text>)".
std::optional<std::string> component_id_text(const common::components::ComponentId& id);
std::string component_id_debug(const common::components::ComponentId& id);

}  // namespace quorva::value

template <>
struct std::hash<quorva::value::DeveloperDocumentId> {
  size_t operator()(const quorva::value::DeveloperDocumentId& id) const noexcept {
    return std::hash<quorva::value::InternalId>()(id.internal_id()) ^
           (static_cast<size_t>(id.table().value()) * 0x9E3779B97F4A7C15ULL);
  }
};
