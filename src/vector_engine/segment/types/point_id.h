#pragma once
// External point ids and operation numbers.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorva::segment {

// The number of an operation; also the version of a point and of a segment.
using SeqNumberType = uint64_t;

// A UUID as its 16 bytes in their standard order; ordered by those bytes.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // The hyphenated lower-case form (36 characters).
  std::string to_string() const;
  static std::optional<Uuid> parse(std::string_view text);
  // A fresh random (version 4) UUID.
  static Uuid new_v4();
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The external id of a point: a 64-bit number or a UUID.
class ExtendedPointId {
 public:
  ExtendedPointId() : value_(uint64_t{0}) {}
  ExtendedPointId(uint64_t num) : value_(num) {}  // NOLINT: a number is an id
  ExtendedPointId(Uuid uuid) : value_(uuid) {}    // NOLINT
  bool is_num() const { return std::holds_alternative<uint64_t>(value_); }
  uint64_t num() const { return std::get<uint64_t>(value_); }
  const Uuid& uuid() const { return std::get<Uuid>(value_); }
  // The decimal number or the hyphenated lower-case UUID.
  std::string to_string() const;
  // "NumId(5)" or "Uuid(...)".
  std::string debug() const;
  // Numbers before UUIDs, numbers by value, UUIDs by bytes.
  friend auto operator<=>(const ExtendedPointId&, const ExtendedPointId&) = default;
  friend bool operator==(const ExtendedPointId&, const ExtendedPointId&) = default;

 private:
  std::variant<uint64_t, Uuid> value_;
};

struct ExtendedPointIdHash {
  size_t operator()(const ExtendedPointId& id) const;
};

}  // namespace quorva::segment
