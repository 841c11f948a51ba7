#pragma once
// Opened packed values through the generic serializer (value/serde.h): the document value reader
// of value/value_serde.h over the packed view, so records are read straight from packed bytes and
// answer exactly as they do over values in memory.
//
// What is particular to packed input: text and bytes are lent from the packed buffer (a
// `StringBuffer` read during `PackedValue::parse` becomes a slice of it); array elements are read
// and opened one by one as the record asks for them; objects are walked in stored order
// (ascending name bytes); an element or field that cannot be read or opened fails the read with
// the packed reader's own error.
#include <cstddef>
#include <span>
#include <string_view>

#include "packed_value/opened_value.h"
#include "value/sorting.h"
#include "value/value_serde.h"

namespace quorva::packed_value {

static_assert(value::ValueView<OpenedValue>);
static_assert(value::QuorvaValueType<OpenedValue>);

// Holds a copy of the view; the buffer it was opened from must outlive the reader.
using OpenedValueDeserializer = value::BasicValueDeserializer<OpenedValue>;

// The reader `PackedValue::parse` hands to a record: every request is answered by the reader
// above, and the opened root is lent as well, so that a record on a hot path may walk the packed
// bytes itself (finding this type with dynamic_cast) and leave anything unusual to the generic
// road. Such a record must answer exactly as the generic reader does.
class OpenedRootDeserializer final : public value::serde::Deserializer {
 public:
  using Visitor = value::serde::Visitor;

  explicit OpenedRootDeserializer(const OpenedValue& root) : root_(root), inner_(root) {}

  const OpenedValue& opened() const noexcept { return root_; }

  void deserialize_any(Visitor& v) override { inner_.deserialize_any(v); }
  void deserialize_ignored_any(Visitor& v) override { inner_.deserialize_ignored_any(v); }
  void deserialize_unit(Visitor& v) override { inner_.deserialize_unit(v); }
  void deserialize_bool(Visitor& v) override { inner_.deserialize_bool(v); }
  void deserialize_int(value::serde::IntType t, Visitor& v) override {
    inner_.deserialize_int(t, v);
  }
  void deserialize_f64(Visitor& v) override { inner_.deserialize_f64(v); }
  void deserialize_f32(Visitor& v) override { inner_.deserialize_f32(v); }
  void deserialize_char(Visitor& v) override { inner_.deserialize_char(v); }
  void deserialize_str(Visitor& v) override { inner_.deserialize_str(v); }
  void deserialize_string(Visitor& v) override { inner_.deserialize_string(v); }
  void deserialize_identifier(Visitor& v) override { inner_.deserialize_identifier(v); }
  void deserialize_bytes(Visitor& v) override { inner_.deserialize_bytes(v); }
  void deserialize_byte_buf(Visitor& v) override { inner_.deserialize_byte_buf(v); }
  void deserialize_option(Visitor& v) override { inner_.deserialize_option(v); }
  void deserialize_seq(Visitor& v) override { inner_.deserialize_seq(v); }
  void deserialize_tuple(size_t len, Visitor& v) override { inner_.deserialize_tuple(len, v); }
  void deserialize_map(Visitor& v) override { inner_.deserialize_map(v); }
  void deserialize_struct(std::string_view name, std::span<const std::string_view> fields,
                          Visitor& v) override {
    inner_.deserialize_struct(name, fields, v);
  }
  void deserialize_unit_struct(std::string_view name, Visitor& v) override {
    inner_.deserialize_unit_struct(name, v);
  }
  void deserialize_newtype_struct(std::string_view name, Visitor& v) override {
    inner_.deserialize_newtype_struct(name, v);
  }
  void deserialize_tuple_struct(std::string_view name, size_t len, Visitor& v) override {
    inner_.deserialize_tuple_struct(name, len, v);
  }
  void deserialize_enum(std::string_view name, Visitor& v) override {
    inner_.deserialize_enum(name, v);
  }

 private:
  OpenedValue root_;
  OpenedValueDeserializer inner_;
};

}  // namespace quorva::packed_value
