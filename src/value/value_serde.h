#pragma once
// Document values through the generic serializer (value/serde.h): the value serializer, which
// builds a document value from generic items; the value deserializer, which presents a value as
// generic items; and how a `QuorvaValue`, a `QuorvaObject` and a `FieldName` held by a record are
// read from any deserializer and written to any serializer.
//
// Nothing is trusted in either direction: every string, byte string, array, object and field name
// is built again through the checked constructors and the field-name parser.
//
// Generic item -> `QuorvaValue` (`deserialize_value`): unit Null; boolean Boolean; signed integer
// Int64; 32-bit float Float64 widened exactly; 64-bit float Float64; character or string String;
// byte string Bytes; sequence Array; map Object (keys read as field names, a later equal key
// replacing the earlier value). Refused with "invalid type: {}, expected a QuorvaValue": unsigned
// integers ("integer `0`"), options ("Option value") and newtypes ("newtype struct"). A refusal
// of a constructor or of the field-name parser becomes a plain error with exactly its message.
//
// The value deserializer presents Null as unit, Int64 as i64, Float64 as f64, Boolean, String as
// borrowed text, Bytes as borrowed bytes, Array as a sequence and Object as a map whose keys are
// the field names' text. Asked for a string it refuses other kinds with "Invalid type: received
// {kind}, expected String"; asked for an option it reads Null as none. A reader that leaves
// elements or entries unread fails with "Items remaining after deserialization".
//
// The value serializer turns unit and none into Null, i64 and unsigned integers up to 2^63 - 1
// into Int64, floats into Float64, text into String and byte strings into Bytes (checked), a
// sequence into an Array (exactly the announced slots reserved) and a map into an Object whose
// keys must be text that parses as a field name ("Invalid field {} for Quorva object: {}").
// Constructor refusals are passed on as they are (limit errors keep their BadRequest metadata).
//
// Owned values only for now: packed values get their own deserializer with the packed-value
// module, presenting the same items.
#include <cstdint>
#include <optional>
#include <string>

#include "value/serde.h"
#include "value/value.h"

namespace quorva::value {

// ---------------------------------------------------------------------------------------------
// Reading

// Reads any item as a document value.
QuorvaValue deserialize_value(serde::Deserializer& d);
// Reads a map as an object (the object constructor's limits apply); anything else is refused by
// the deserializer ("expected a map").
QuorvaObject deserialize_object(serde::Deserializer& d);
// Reads a string and parses it as a field name.
FieldName deserialize_field_name(serde::Deserializer& d);

// The visitor behind `deserialize_value`, for formats that drive visitors themselves.
class QuorvaValueVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a QuorvaValue"; }
  void visit_unit() override;
  void visit_bool(bool v) override;
  void visit_i64(int64_t v) override;
  void visit_f64(double v) override;
  void visit_str(std::string_view v) override;
  void visit_bytes(std::span<const uint8_t> v) override;
  void visit_seq(serde::SeqAccess& seq) override;
  void visit_map(serde::MapAccess& map) override;

  QuorvaValue take() { return std::move(value_); }

 private:
  QuorvaValue value_;
};

// Presents an owned value as generic items. `value` must outlive the deserializer.
class ValueDeserializer final : public serde::Deserializer {
 public:
  explicit ValueDeserializer(const QuorvaValue& value) : value_(&value) {}
  void deserialize_any(serde::Visitor& v) override;
  void deserialize_string(serde::Visitor& v) override;
  void deserialize_option(serde::Visitor& v) override;

 private:
  const QuorvaValue* value_;
};

// A record's three-state text field read from its stored value: Null gives present-and-null
// (nullopt), a String its text; any other kind fails as reading a string does. Absence of the
// field is the record reader's business.
std::optional<std::string> read_nullable_text(const QuorvaValue& v);

// ---------------------------------------------------------------------------------------------
// Writing

// Builds one document value from the item written to it.
class ValueSerializer final : public serde::Serializer {
 public:
  void serialize_unit() override;
  void serialize_bool(bool v) override;
  void serialize_i64(int64_t v) override;
  void serialize_u64(uint64_t v) override;
  void serialize_f64(double v) override;
  void serialize_str(std::string_view v) override;
  void serialize_bytes(std::span<const uint8_t> v) override;
  void serialize_none() override;
  void serialize_some(const serde::Serialize& v) override;
  std::unique_ptr<serde::SerializeSeq> serialize_seq(std::optional<size_t> len) override;
  std::unique_ptr<serde::SerializeMap> serialize_map(std::optional<size_t> len) override;

  // The value written; Null when nothing was.
  QuorvaValue take() { return std::move(value_); }

 private:
  friend class ValueSerializeSeq;
  friend class ValueSerializeMap;
  QuorvaValue value_;
};

// The serializer of map keys: accepts text only and parses it as a field name.
class FieldSerializer final : public serde::Serializer {
 public:
  void serialize_unit() override { refuse(); }
  void serialize_bool(bool) override { refuse(); }
  void serialize_i64(int64_t) override { refuse(); }
  void serialize_u64(uint64_t) override { refuse(); }
  void serialize_f64(double) override { refuse(); }
  void serialize_str(std::string_view v) override;
  void serialize_bytes(std::span<const uint8_t>) override { refuse(); }
  void serialize_none() override { refuse(); }
  void serialize_some(const serde::Serialize&) override { refuse(); }
  std::unique_ptr<serde::SerializeSeq> serialize_seq(std::optional<size_t>) override { refuse(); }
  std::unique_ptr<serde::SerializeMap> serialize_map(std::optional<size_t>) override { refuse(); }

  std::optional<FieldName> take() { return std::move(name_); }

 private:
  [[noreturn]] static void refuse();
  std::optional<FieldName> name_;
};

// Writes a value, an object, an array or a field name to any serializer. An object is a map with
// one entry per field in name order; a field name is its text.
void serialize_value(const QuorvaValue& v, serde::Serializer& s);

// `Serialize` handles on the value types, for records that hold them.
class ValueItem final : public serde::Serialize {
 public:
  explicit ValueItem(const QuorvaValue& v) : v_(v) {}
  void serialize(serde::Serializer& s) const override { serialize_value(v_, s); }

 private:
  const QuorvaValue& v_;
};
class ObjectItem final : public serde::Serialize {
 public:
  explicit ObjectItem(const QuorvaObject& o) : o_(o) {}
  void serialize(serde::Serializer& s) const override;

 private:
  const QuorvaObject& o_;
};
class ArrayItem final : public serde::Serialize {
 public:
  explicit ArrayItem(const QuorvaArray& a) : a_(a) {}
  void serialize(serde::Serializer& s) const override;

 private:
  const QuorvaArray& a_;
};
class FieldNameItem final : public serde::Serialize {
 public:
  explicit FieldNameItem(const FieldName& n) : n_(n) {}
  void serialize(serde::Serializer& s) const override { s.serialize_str(n_.as_str()); }

 private:
  const FieldName& n_;
};

// Writes `item` through the value serializer.
QuorvaValue to_quorva_value(const serde::Serialize& item);

}  // namespace quorva::value
