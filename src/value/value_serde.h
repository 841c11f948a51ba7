#pragma once
// Document values through the generic serializer (value/serde.h): the value reader, which
// answers a record's shape requests from a document value; the value serializer, which builds a
// document value from a record's write calls; and how a `QuorvaValue`, a `QuorvaObject`, a
// `FieldName` held by a record are read and written (a JSON tree's, value/serde.h).
//
// Nothing is trusted in either direction: every string, byte string, array, object and field name
// is built again through the checked constructors and the field-name parser.
//
// Reading (`BasicValueDeserializer`). A shape request is answered by the value's kind:
//   any            every kind: Null unit, Int64 i64, Float64 f64, Boolean bool, String lent text,
//                  Bytes lent bytes, Array a sequence, Object a map keyed by field-name text;
//   bool / f64     Boolean / Float64;
//   integers       Int64, then the range of the requested type ("QuorvaValueType::Int64 was out of
//                  range: ..."); floats and integers are never converted into one another;
//   text, field identifier   String;     bytes   Bytes;
//   seq, tuple     Array;                map, struct   Object;     unit   Null;
//   option         Null as none, any other kind as some (read again from the same value);
//   skip           every kind, walked and discarded.
// Any other kind: `de::Error` "Invalid type: received {kind found}, expected {kind required}".
// Refused outright: f32, char, tuple / unit / newtype structs, enums requested directly.
// Visitors that refuse an item fail with the generic "invalid type: {item}, expected {what}".
// A visitor that leaves elements or fields unread fails with "Items remaining after
// deserialization"; a field value asked for without its key with "value is missing". Field names
// asked for as anything but text, an identifier or any: "Deserializing object field into invalid
// type {shape}".
//
// The reader works over any representation that satisfies `ValueView`: `BorrowedValue` (a
// `QuorvaValue` in memory) here, and a packed value opened in place in the packed-value module,
// which instantiates `BasicValueDeserializer` with its own view. Both give the same answers.
//
// Generic item -> `QuorvaValue` (`deserialize_value`): unit Null; boolean Boolean; signed integer
// Int64; 64-bit float Float64; string String; byte string Bytes; sequence Array; map Object (keys
// read as field names, a later equal key replacing the earlier value). Refused with
// "invalid type: {}, expected a QuorvaValue": unsigned integers, options and newtypes. A refusal of
// a constructor or of the field-name parser becomes a custom `de::Error` with exactly its message.
//
// Writing (`ValueSerializer`): unit and none Null; bool Boolean; i64 Int64; u64 Int64 up to
// 2^63 - 1 ("Integer isn't in range for QuorvaValue::Int64: ..." beyond); f64 Float64 (bits kept);
// text String and byte strings Bytes (size-checked); sequences and tuples Arrays; maps and structs
// Objects in ascending field order, a later equal key replacing the earlier value. Map keys must be
// text that passes the field-name rule ("Invalid field {} for Quorva object: {}"). Refused with
// `ser::Error`: f32, char, unit / newtype / tuple structs, enum variants carrying data. Limit
// errors of the value constructors are passed on as they are (with their BadRequest metadata).
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "value/serde.h"
#include "value/serde_error.h"
#include "value/value.h"

namespace quorva::value {

// ---------------------------------------------------------------------------------------------
// Value views

// One document value in some representation. Accessors are only called for the matching kind;
// `len` is the element count of an array or the field count of an object. `element` and
// `field_value` may throw (a packed value that cannot be opened): the failure passes unchanged.
template <typename V>
concept ValueView = std::copy_constructible<V> && requires(const V& v, size_t i) {
  { v.kind() } -> std::same_as<Kind>;
  { v.int64() } -> std::same_as<int64_t>;
  { v.float64() } -> std::same_as<double>;
  { v.boolean() } -> std::same_as<bool>;
  { v.str() } -> std::convertible_to<std::string_view>;
  { v.bytes() } -> std::convertible_to<std::span<const uint8_t>>;
  { v.len() } -> std::convertible_to<size_t>;
  { v.element(i) } -> std::same_as<V>;
  { v.field_name(i) } -> std::convertible_to<std::string_view>;
  { v.field_value(i) } -> std::same_as<V>;
};

// A document value in memory, borrowed: it must outlive the view.
class BorrowedValue {
 public:
  BorrowedValue(const QuorvaValue& v) : v_(&v) {}  // NOLINT(google-explicit-constructor)
  Kind kind() const { return v_->kind(); }
  int64_t int64() const { return std::get<int64_t>(v_->variant()); }
  double float64() const { return std::get<double>(v_->variant()); }
  bool boolean() const { return std::get<bool>(v_->variant()); }
  std::string_view str() const { return v_->as_string()->as_str(); }
  std::span<const uint8_t> bytes() const { return v_->as_bytes()->as_span(); }
  size_t len() const {
    return v_->kind() == Kind::Array ? v_->as_array()->len() : v_->as_object()->len();
  }
  BorrowedValue element(size_t i) const { return (*v_->as_array())[i]; }
  std::string_view field_name(size_t i) const { return v_->as_object()->fields()[i].first.as_str(); }
  BorrowedValue field_value(size_t i) const { return v_->as_object()->fields()[i].second; }

 private:
  const QuorvaValue* v_;
};

// Answers requests made of a field name: its text, for text, identifier and any requests.
class MapKeyDeserializer final : public serde::Deserializer {
 public:
  explicit MapKeyDeserializer(std::string_view name = {}) : name_(name) {}
  void deserialize_any(serde::Visitor& v) override { v.visit_str(name_); }
  void deserialize_ignored_any(serde::Visitor& v) override { v.visit_unit(); }
  void deserialize_str(serde::Visitor& v) override { v.visit_str(name_); }
  void deserialize_string(serde::Visitor& v) override { v.visit_string(std::string(name_)); }
  void deserialize_identifier(serde::Visitor& v) override { v.visit_str(name_); }
  void deserialize_unit(serde::Visitor&) override { refuse("unit"); }
  void deserialize_bool(serde::Visitor&) override { refuse("bool"); }
  void deserialize_int(serde::IntType t, serde::Visitor&) override { refuse(serde::int_type_name(t)); }
  void deserialize_f64(serde::Visitor&) override { refuse("f64"); }
  void deserialize_f32(serde::Visitor&) override { refuse("f32"); }
  void deserialize_char(serde::Visitor&) override { refuse("char"); }
  void deserialize_bytes(serde::Visitor&) override { refuse("bytes"); }
  void deserialize_byte_buf(serde::Visitor&) override { refuse("byte_buf"); }
  void deserialize_option(serde::Visitor&) override { refuse("option"); }
  void deserialize_seq(serde::Visitor&) override { refuse("seq"); }
  void deserialize_tuple(size_t, serde::Visitor&) override { refuse("tuple"); }
  void deserialize_map(serde::Visitor&) override { refuse("map"); }
  void deserialize_struct(std::string_view, std::span<const std::string_view>, serde::Visitor&) override {
    refuse("struct");
  }
  void deserialize_unit_struct(std::string_view, serde::Visitor&) override { refuse("unit_struct"); }
  void deserialize_newtype_struct(std::string_view, serde::Visitor&) override { refuse("newtype_struct"); }
  void deserialize_tuple_struct(std::string_view, size_t, serde::Visitor&) override {
    refuse("tuple_struct");
  }
  void deserialize_enum(std::string_view, serde::Visitor&) override { refuse("enum"); }

 private:
  [[noreturn]] static void refuse(std::string_view shape) {
    de::fail(de::Error::invalid_object_field_type(shape));
  }
  std::string_view name_;
};

// The reader over one value of any representation. Holds the view, not the value.
template <ValueView V>
class BasicValueDeserializer final : public serde::Deserializer {
 public:
  explicit BasicValueDeserializer(V view) : v_(std::move(view)) {}

  void deserialize_any(serde::Visitor& v) override {
    switch (v_.kind()) {
      case Kind::Null:
        return v.visit_unit();
      case Kind::Int64:
        return v.visit_i64(v_.int64());
      case Kind::Float64:
        return v.visit_f64(v_.float64());
      case Kind::Boolean:
        return v.visit_bool(v_.boolean());
      case Kind::String:
        return v.visit_str(v_.str());
      case Kind::Bytes:
        return v.visit_bytes(v_.bytes());
      case Kind::Array:
        return visit_array(v);
      case Kind::Object:
        return visit_object(v);
    }
  }
  void deserialize_unit(serde::Visitor& v) override {
    require(Kind::Null);
    v.visit_unit();
  }
  void deserialize_bool(serde::Visitor& v) override {
    require(Kind::Boolean);
    v.visit_bool(v_.boolean());
  }
  void deserialize_int(serde::IntType t, serde::Visitor& v) override {
    require(Kind::Int64);
    int64_t n = v_.int64();
    if (n < serde::int_type_min(t) || n > serde::int_type_max(t)) {
      de::fail(de::Error::integer_out_of_range(n, serde::int_type_name(t)));
    }
    if (serde::int_type_signed(t)) {
      v.visit_i64(n);
    } else {
      v.visit_u64(static_cast<uint64_t>(n));
    }
  }
  void deserialize_f64(serde::Visitor& v) override {
    require(Kind::Float64);
    v.visit_f64(v_.float64());
  }
  void deserialize_f32(serde::Visitor&) override { de::fail(de::Error::of(de::Error::Kind::Float32Unsupported)); }
  void deserialize_char(serde::Visitor&) override { de::fail(de::Error::of(de::Error::Kind::CharUnsupported)); }
  void deserialize_str(serde::Visitor& v) override {
    require(Kind::String);
    v.visit_str(v_.str());
  }
  void deserialize_string(serde::Visitor& v) override {
    require(Kind::String);
    v.visit_string(std::string(v_.str()));
  }
  void deserialize_identifier(serde::Visitor& v) override { deserialize_str(v); }
  void deserialize_bytes(serde::Visitor& v) override {
    require(Kind::Bytes);
    v.visit_bytes(v_.bytes());
  }
  void deserialize_byte_buf(serde::Visitor& v) override { deserialize_bytes(v); }
  void deserialize_option(serde::Visitor& v) override {
    if (v_.kind() == Kind::Null) {
      v.visit_none();
    } else {
      v.visit_some(*this);
    }
  }
  void deserialize_seq(serde::Visitor& v) override {
    require(Kind::Array);
    visit_array(v);
  }
  void deserialize_tuple(size_t, serde::Visitor& v) override { deserialize_seq(v); }
  void deserialize_map(serde::Visitor& v) override {
    require(Kind::Object);
    visit_object(v);
  }
  void deserialize_struct(std::string_view, std::span<const std::string_view>, serde::Visitor& v) override {
    deserialize_map(v);
  }
  void deserialize_unit_struct(std::string_view, serde::Visitor&) override {
    de::fail(de::Error::of(de::Error::Kind::UnitStructUnsupported));
  }
  void deserialize_newtype_struct(std::string_view, serde::Visitor&) override {
    de::fail(de::Error::of(de::Error::Kind::NewtypeStructUnsupported));
  }
  void deserialize_tuple_struct(std::string_view, size_t, serde::Visitor&) override {
    de::fail(de::Error::of(de::Error::Kind::TupleStructUnsupported));
  }
  void deserialize_enum(std::string_view, serde::Visitor&) override {
    de::fail(de::Error::of(de::Error::Kind::EnumUnsupported));
  }

 private:
  class Seq final : public serde::SeqAccess {
   public:
    explicit Seq(const V& array) : array_(array), len_(array.len()) {}
    serde::Deserializer* next_element() override {
      if (next_ >= len_) return nullptr;
      current_.emplace(array_.element(next_++));
      return &*current_;
    }
    std::optional<size_t> size_hint() const override { return len_ - next_; }
    bool done() const { return next_ >= len_; }

   private:
    const V& array_;
    size_t len_;
    size_t next_ = 0;
    std::optional<BasicValueDeserializer> current_;
  };

  class Map final : public serde::MapAccess {
   public:
    explicit Map(const V& object) : object_(object), len_(object.len()) {}
    serde::Deserializer* next_key() override {
      if (next_ >= len_) return nullptr;
      key_ = MapKeyDeserializer(object_.field_name(next_));
      // The value is opened only when asked for, so a skipped key costs nothing more.
      pending_ = next_++;
      return &key_;
    }
    serde::Deserializer& next_value() override {
      if (!pending_) serde::value_is_missing();
      value_.emplace(object_.field_value(*pending_));
      pending_.reset();
      return *value_;
    }
    std::optional<size_t> size_hint() const override { return len_ - next_; }
    // A value whose key was read but which was not is dropped: it does not count as remaining.
    bool done() const { return next_ >= len_; }

   private:
    const V& object_;
    size_t len_;
    size_t next_ = 0;
    std::optional<size_t> pending_;
    MapKeyDeserializer key_;
    std::optional<BasicValueDeserializer> value_;
  };

  void require(Kind required) const {
    if (v_.kind() != required) de::fail(de::Error::invalid_type(kind_name(v_.kind()), kind_name(required)));
  }
  void visit_array(serde::Visitor& v) {
    Seq seq(v_);
    v.visit_seq(seq);
    if (!seq.done()) serde::items_remaining();
  }
  void visit_object(serde::Visitor& v) {
    Map map(v_);
    v.visit_map(map);
    if (!map.done()) serde::items_remaining();
  }

  V v_;
};

// The reader over a value in memory. The value must outlive the reader.
using ValueDeserializer = BasicValueDeserializer<BorrowedValue>;

// ---------------------------------------------------------------------------------------------
// Reading the value types held by records

// Reads any item as a document value.
QuorvaValue deserialize_value(serde::Deserializer& d);
// Reads a map as an object (the object constructor's limits apply).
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
  void visit_string(std::string&& v) override;
  void visit_bytes(std::span<const uint8_t> v) override;
  void visit_seq(serde::SeqAccess& seq) override;
  void visit_map(serde::MapAccess& map) override;

  QuorvaValue take() { return std::move(value_); }

 private:
  QuorvaValue value_;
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
  void serialize_f32(float v) override;
  void serialize_f64(double v) override;
  void serialize_char(char32_t c) override;
  void serialize_str(std::string_view v) override;
  void serialize_bytes(std::span<const uint8_t> v) override;
  void serialize_none() override;
  void serialize_some(const serde::Serialize& v) override;
  std::unique_ptr<serde::SerializeSeq> serialize_seq(std::optional<size_t> len) override;
  std::unique_ptr<serde::SerializeMap> serialize_map(std::optional<size_t> len) override;
  void serialize_unit_struct(std::string_view name) override;
  void serialize_newtype_struct(std::string_view name, const serde::Serialize& inner) override;
  std::unique_ptr<serde::SerializeSeq> serialize_tuple_struct(std::string_view name, size_t len) override;
  void serialize_newtype_variant(std::string_view enum_name, std::string_view variant,
                                 const serde::Serialize& inner) override;
  std::unique_ptr<serde::SerializeSeq> serialize_tuple_variant(std::string_view enum_name,
                                                               std::string_view variant,
                                                               size_t len) override;
  std::unique_ptr<serde::SerializeMap> serialize_struct_variant(std::string_view enum_name,
                                                                std::string_view variant,
                                                                size_t len) override;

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
