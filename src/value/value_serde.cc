#include "value/value_serde.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/components/name_rules.h"

namespace quorva::value {

namespace {

// A constructor's or the field-name parser's refusal, as the reader's custom error: its message
// (the limit error's tag does not survive).
template <typename F>
auto custom_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const errors::Error& e) {
    de::fail_custom(e.display());
  }
}

class StringVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a string"; }
  void visit_str(std::string_view v) override { text = std::string(v); }
  void visit_string(std::string&& v) override { text = std::move(v); }
  std::string text;
};

class FieldMapVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a map"; }
  void visit_map(serde::MapAccess& map) override {
    while (serde::Deserializer* k = map.next_key()) {
      FieldName name = deserialize_field_name(*k);
      QuorvaValue v = deserialize_value(map.next_value());
      // An equal key keeps the earlier key and takes the later value.
      fields.insert_or_assign(std::move(name), std::move(v));
    }
  }
  FieldMap fields;
};

class NullableTextVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "option"; }
  void visit_none() override { text.reset(); }
  void visit_some(serde::Deserializer& d) override {
    StringVisitor s;
    d.deserialize_string(s);
    text = std::move(s.text);
  }
  std::optional<std::string> text;
};


}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

void QuorvaValueVisitor::visit_unit() { value_ = QuorvaValue::null(); }
void QuorvaValueVisitor::visit_bool(bool v) { value_ = QuorvaValue::boolean(v); }
void QuorvaValueVisitor::visit_i64(int64_t v) { value_ = QuorvaValue::int64(v); }
void QuorvaValueVisitor::visit_f64(double v) { value_ = QuorvaValue::float64(v); }
void QuorvaValueVisitor::visit_str(std::string_view v) {
  value_ = custom_error([&] { return QuorvaValue(QuorvaString::try_from(v)); });
}
void QuorvaValueVisitor::visit_string(std::string&& v) {
  value_ = custom_error([&] { return QuorvaValue(QuorvaString::try_from(std::move(v))); });
}
void QuorvaValueVisitor::visit_bytes(std::span<const uint8_t> v) {
  value_ = custom_error([&] { return QuorvaValue(QuorvaBytes::try_from(v)); });
}
void QuorvaValueVisitor::visit_seq(serde::SeqAccess& seq) {
  // Nothing reserved from the announced length: elements arrive one by one.
  std::vector<QuorvaValue> elements;
  while (serde::Deserializer* d = seq.next_element()) elements.push_back(deserialize_value(*d));
  value_ = custom_error([&] { return QuorvaValue(QuorvaArray::try_from(std::move(elements))); });
}
void QuorvaValueVisitor::visit_map(serde::MapAccess& map) {
  FieldMapVisitor fields;
  fields.visit_map(map);
  value_ = custom_error([&] { return QuorvaValue(QuorvaObject::try_from(std::move(fields.fields))); });
}

QuorvaValue deserialize_value(serde::Deserializer& d) {
  QuorvaValueVisitor v;
  d.deserialize_any(v);
  return v.take();
}

QuorvaObject deserialize_object(serde::Deserializer& d) {
  FieldMapVisitor v;
  d.deserialize_map(v);
  return custom_error([&] { return QuorvaObject::try_from(std::move(v.fields)); });
}

FieldName deserialize_field_name(serde::Deserializer& d) {
  StringVisitor v;
  d.deserialize_string(v);
  return custom_error([&] { return FieldName::try_from(std::move(v.text)); });
}

std::optional<std::string> read_nullable_text(const QuorvaValue& value) {
  ValueDeserializer d(value);
  NullableTextVisitor v;
  d.deserialize_option(v);
  return std::move(v.text);
}

// ---------------------------------------------------------------------------------------------
// Writing

class ValueSerializeSeq final : public serde::SerializeSeq {
 public:
  ValueSerializeSeq(ValueSerializer& parent, std::optional<size_t> len) : parent_(parent) {
    // The announced length is the caller's own count of what it holds, so it is reserved
    // exactly (capped at one more than an array may hold).
    if (len) elements_.reserve(std::min(*len, MAX_ARRAY_LEN + 1));
  }
  void serialize_element(const serde::Serialize& element) override {
    ValueSerializer child;
    element.serialize(child);
    elements_.push_back(child.take());
  }
  void end() override { parent_.value_ = QuorvaArray::try_from(std::move(elements_)); }

 private:
  ValueSerializer& parent_;
  std::vector<QuorvaValue> elements_;
};

class ValueSerializeMap final : public serde::SerializeMap {
 public:
  explicit ValueSerializeMap(ValueSerializer& parent) : parent_(parent) {}
  void serialize_key(const serde::Serialize& key) override {
    FieldSerializer s;
    key.serialize(s);
    pending_ = s.take();
  }
  void serialize_value(const serde::Serialize& value) override {
    QUORVA_CHECK(pending_.has_value(), "a map value written without its key");
    ValueSerializer child;
    value.serialize(child);
    fields_.insert_or_assign(std::move(*pending_), child.take());
    pending_.reset();
  }
  // A record's declared field: a name that breaks the field-name rule is a declaration mistake,
  // reported with the rule's own message.
  void serialize_field(std::string_view name, const serde::Serialize& value) override {
    FieldName field = FieldName::from_str(name);
    ValueSerializer child;
    value.serialize(child);
    fields_.insert_or_assign(std::move(field), child.take());
  }
  // A key still waiting for its value is dropped.
  void end() override { parent_.value_ = QuorvaObject::try_from(std::move(fields_)); }

 private:
  ValueSerializer& parent_;
  std::optional<FieldName> pending_;
  FieldMap fields_;
};

void ValueSerializer::serialize_unit() { value_ = QuorvaValue::null(); }
void ValueSerializer::serialize_bool(bool v) { value_ = QuorvaValue::boolean(v); }
void ValueSerializer::serialize_i64(int64_t v) { value_ = QuorvaValue::int64(v); }
void ValueSerializer::serialize_u64(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    ser::fail(ser::Error::integer_out_of_range(v));
  }
  value_ = QuorvaValue::int64(static_cast<int64_t>(v));
}
void ValueSerializer::serialize_f32(float) { ser::fail(ser::Error::of(ser::Error::Kind::Float32Unsupported)); }
void ValueSerializer::serialize_f64(double v) { value_ = QuorvaValue::float64(v); }
void ValueSerializer::serialize_char(char32_t) { ser::fail(ser::Error::of(ser::Error::Kind::CharUnsupported)); }
void ValueSerializer::serialize_str(std::string_view v) { value_ = QuorvaString::try_from(v); }
void ValueSerializer::serialize_bytes(std::span<const uint8_t> v) {
  // Checked before the copy, so an oversized byte string is never copied.
  check_system_size(static_cast<uint64_t>(v.size()) + 2);
  value_ = QuorvaBytes::try_from(v);
}
void ValueSerializer::serialize_none() { value_ = QuorvaValue::null(); }
void ValueSerializer::serialize_some(const serde::Serialize& v) { v.serialize(*this); }
std::unique_ptr<serde::SerializeSeq> ValueSerializer::serialize_seq(std::optional<size_t> len) {
  return std::make_unique<ValueSerializeSeq>(*this, len);
}
std::unique_ptr<serde::SerializeMap> ValueSerializer::serialize_map(std::optional<size_t>) {
  return std::make_unique<ValueSerializeMap>(*this);
}
void ValueSerializer::serialize_unit_struct(std::string_view) {
  ser::fail(ser::Error::of(ser::Error::Kind::UnitStructUnsupported));
}
void ValueSerializer::serialize_newtype_struct(std::string_view, const serde::Serialize&) {
  ser::fail(ser::Error::of(ser::Error::Kind::NewtypeStructUnsupported));
}
std::unique_ptr<serde::SerializeSeq> ValueSerializer::serialize_tuple_struct(std::string_view, size_t) {
  ser::fail(ser::Error::of(ser::Error::Kind::TupleStructUnsupported));
}
void ValueSerializer::serialize_newtype_variant(std::string_view, std::string_view,
                                                const serde::Serialize&) {
  ser::fail(ser::Error::of(ser::Error::Kind::NewtypeVariantUnsupported));
}
std::unique_ptr<serde::SerializeSeq> ValueSerializer::serialize_tuple_variant(std::string_view,
                                                                              std::string_view, size_t) {
  ser::fail(ser::Error::of(ser::Error::Kind::TupleVariantUnsupported));
}
std::unique_ptr<serde::SerializeMap> ValueSerializer::serialize_struct_variant(std::string_view,
                                                                               std::string_view, size_t) {
  ser::fail(ser::Error::of(ser::Error::Kind::StructVariantUnsupported));
}

void FieldSerializer::refuse() { ser::fail(ser::Error::custom("Quorva object keys must be strings")); }

void FieldSerializer::serialize_str(std::string_view v) {
  std::optional<std::string> violation = common::components::field_name_violation(v);
  if (violation) ser::fail(ser::Error::invalid_field(v, *violation));
  name_ = FieldName::from_str(v);
}

void serialize_value(const QuorvaValue& v, serde::Serializer& s) {
  switch (v.kind()) {
    case Kind::Null:
      s.serialize_unit();
      return;
    case Kind::Int64:
      s.serialize_i64(*v.as_int64());
      return;
    case Kind::Float64:
      s.serialize_f64(*v.as_float64());
      return;
    case Kind::Boolean:
      s.serialize_bool(*v.as_boolean());
      return;
    case Kind::String:
      s.serialize_str(v.as_string()->as_str());
      return;
    case Kind::Bytes:
      s.serialize_bytes(v.as_bytes()->as_span());
      return;
    case Kind::Array:
      ArrayItem(*v.as_array()).serialize(s);
      return;
    case Kind::Object:
      ObjectItem(*v.as_object()).serialize(s);
      return;
  }
}

void ObjectItem::serialize(serde::Serializer& s) const {
  auto map = s.serialize_map(o_.len());
  for (const Field& f : o_) {
    map->serialize_key(FieldNameItem(f.first));
    map->serialize_value(ValueItem(f.second));
  }
  map->end();
}

void ArrayItem::serialize(serde::Serializer& s) const {
  auto seq = s.serialize_seq(a_.len());
  for (const QuorvaValue& e : a_) seq->serialize_element(ValueItem(e));
  seq->end();
}

QuorvaValue to_quorva_value(const serde::Serialize& item) {
  ValueSerializer s;
  item.serialize(s);
  return s.take();
}

}  // namespace quorva::value
