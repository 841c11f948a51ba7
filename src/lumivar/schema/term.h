#pragma once
// `Term`: the key of the inverted index: the field id as u32 big-endian, the one-byte type code
// of the value, then the value bytes (text as UTF-8; numbers as the 8-byte big-endian
// order-preserving images; JSON as path, 0x00, inner type code, inner value). Terms compare as
// unsigned byte strings, header included, so they group by field and sort by value.
//
// A `Term` is also the growable term buffer of a segment writer.
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivar/schema/field_type.h"
#include "lumivar/schema/schema.h"

namespace quorva::lumivar {

inline constexpr size_t kTermHeaderLen = 5;

class Term {
 public:
  // Five zero header bytes, room for 16 value bytes.
  Term();
  static Term from_field_text(Field f, std::string_view text);
  static Term from_field_bytes(Field f, std::span<const uint8_t> bytes);
  static Term from_field_u64(Field f, uint64_t v);
  static Term from_field_i64(Field f, int64_t v);
  static Term from_field_f64(Field f, double v);
  // Whole term bytes as they are (at least 5, with a valid type code).
  static Term wrap(std::span<const uint8_t> bytes);

  Field field() const;
  Type typ() const { return static_cast<Type>(buf_[4]); }
  uint8_t type_code() const { return buf_[4]; }
  std::span<const uint8_t> value_bytes() const { return std::span<const uint8_t>(buf_).subspan(kTermHeaderLen); }
  std::span<const uint8_t> serialized() const { return buf_; }
  size_t value_len() const { return buf_.size() - kTermHeaderLen; }

  // Cuts to the header and writes the field id and type code.
  void set_field_and_type(Field f, Type t);
  void truncate_value_bytes(size_t len) { buf_.resize(kTermHeaderLen + len); }
  void append_bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void append_bytes(std::string_view b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void append_u8(uint8_t b) { buf_.push_back(b); }
  void append_u64_be(uint64_t v);
  // Overwrites the last byte (the buffer must hold more than the header).
  void set_last_byte(uint8_t b) { buf_.back() = b; }
  bool has_no_value() const { return buf_.size() == kTermHeaderLen; }

  // "Term(type=Str, field=3, \"abc\")"
  std::string debug_string() const;

  friend bool operator==(const Term& a, const Term& b) { return a.buf_ == b.buf_; }
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) { return a.buf_ <=> b.buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// Renders value bytes by their type code, as the term debug form does (nothing for a value that
// does not decode).
std::string debug_value_bytes(uint8_t type_code, std::span<const uint8_t> value);

}  // namespace quorva::lumivar
