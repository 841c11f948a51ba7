#pragma once
// Collected content: the in-memory copy of a tagged record's fields (all but its tag), taken from
// whatever carried the record (a packed or in-memory document value, JSON text, a script value),
// from which the selected variant is then decoded (definition/variant_decoders.h).
//
// Each collected value keeps its kind, the order of entries and elements, and owned copies of
// texts and byte strings; nothing in it refers back to the carrier. Map keys are collected values
// too: documents and JSON only give text keys, but the keys of a script Map object may be of any
// kind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/serde.h"

namespace quorva::common::components {

// Where a record was read from: decides the few wordings and acceptances that differ.
//   - kDocument: packed and in-memory document values; a unit is worded "unit value".
//   - kJson: JSON text; a unit (a JSON null) is worded "null", and a nested tag may also be given
//     as the variant's position (an unsigned integer).
//   - kScript: script values; worded like documents, never a position for a tag.
enum class Carrier : uint8_t { kDocument, kJson, kScript };

class Collected {
 public:
  struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
  };
  struct Bytes {
    std::vector<uint8_t> bytes;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  using Seq = std::vector<Collected>;
  using Map = std::vector<std::pair<Collected, Collected>>;
  using Variant = std::variant<Unit, bool, int64_t, uint64_t, double, std::string, Bytes, Seq, Map>;

  Collected() = default;  // unit
  explicit Collected(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool is_unit() const { return std::holds_alternative<Unit>(v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  std::string* text() { return std::get_if<std::string>(&v_); }
  Seq* seq() { return std::get_if<Seq>(&v_); }
  Map* map() { return std::get_if<Map>(&v_); }

  friend bool operator==(const Collected&, const Collected&) = default;

 private:
  Variant v_;
};

// The wording of a collected value in "invalid type: {}, expected {}": "unit value" ("null" for
// JSON), "boolean `true`", "integer `5`", "floating point `1.0`", "string \"a\"" (escaped),
// "byte array", "sequence", "map".
std::string describe(const Collected& c, Carrier carrier);

// Valid UTF-8, and the lossy text of bytes (each invalid sequence replaced by U+FFFD).
bool is_valid_utf8(std::span<const uint8_t> bytes);
std::string lossy_utf8(std::span<const uint8_t> bytes);

// Copies the item a deserializer holds into collected content: unit, booleans, integers, floats,
// text, byte strings, sequences in order and maps with their entries in order. Damaged packed
// data fails with the packed reader's own error.
Collected collect(value::serde::Deserializer& d);

// Room reserved ahead of reading: never more than 1 MiB worth of entries or values.
inline constexpr size_t kMaxReservedMapEntries = 16384;
inline constexpr size_t kMaxReservedSeqValues = 32768;

}  // namespace quorva::common::components
