#pragma once
// A small CBOR (RFC 8949) codec for JSON values.
//
// Writing uses definite lengths and the shortest forms: integer arguments and lengths in the
// fewest bytes, floats in the shortest of half, single and double precision that holds the value
// exactly (infinities and NaN as half-precision specials), object members in their order with
// text-string keys. Reading accepts definite and indefinite lengths, skips tags, reads undefined
// as null, and refuses byte strings, non-text map keys, negative integers below -2^63, nesting
// beyond the limit and bytes left over after the item.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace quorva::cbor {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void encode(const json::Value& value, std::vector<uint8_t>& out);
void encode_object(const json::Object& object, std::vector<uint8_t>& out);
void encode_unsigned(uint64_t v, std::vector<uint8_t>& out);
std::vector<uint8_t> encode_object(const json::Object& object);

// One data item from the whole input; `max_depth` bounds nested arrays and maps.
json::Value decode(std::span<const uint8_t> bytes, size_t max_depth = 128);
// One item that must be an unsigned integer filling the whole input, or none.
std::optional<uint64_t> decode_unsigned(std::span<const uint8_t> bytes);

// The IEEE half-precision bits of `d` when it converts exactly (NaN as 0x7e00), else none.
std::optional<uint16_t> half_bits_exact(double d);
double half_to_double(uint16_t h);

}  // namespace quorva::cbor
