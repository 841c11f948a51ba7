#pragma once
// `StringBuffer` as a record field (value/record.h): written as a plain string item, read from a
// string item under the parent-buffer rule (byte_buffer.h), so that text read during a packed
// parse shares the packed buffer instead of being copied.
#include "packed_value/byte_buffer.h"
#include "value/record.h"

namespace quorva::value {
template <>
struct Serde<packed_value::StringBuffer> {
  static void serialize(const packed_value::StringBuffer& v, serde::Serializer& s) {
    v.serialize(s);
  }
  static packed_value::StringBuffer deserialize(serde::Deserializer& d) {
    return packed_value::deserialize_string_buffer(d);
  }
};
}  // namespace quorva::value
