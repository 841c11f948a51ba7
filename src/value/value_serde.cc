#include "value/value_serde.h"

#include <limits>
#include <utility>

#include "base/error/error.h"

namespace quorva::value {

namespace {

// A constructor's or the field-name parser's refusal, as the reader's custom error: its message.
template <typename F>
auto custom_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const errors::Error& e) {
    throw errors::Error(e.display());
  }
}

class StringVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a string"; }
  void visit_str(std::string_view v) override { text = std::string(v); }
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

[[noreturn]] void items_remaining() { throw errors::Error("Items remaining after deserialization"); }

// Presents a field name's text as a string.
class MapKeyDeserializer final : public serde::Deserializer {
 public:
  explicit MapKeyDeserializer(const FieldName* name) : name_(name) {}
  void deserialize_any(serde::Visitor& v) override { v.visit_str(name_->as_str()); }
  void set(const FieldName* name) { name_ = name; }

 private:
  const FieldName* name_;
};

const QuorvaValue& null_value() {
  static const QuorvaValue null;
  return null;
}

class ValueSeqAccess final : public serde::SeqAccess {
 public:
  explicit ValueSeqAccess(const QuorvaArray& a) : elements_(a.elements()) {}
  serde::Deserializer* next_element() override {
    if (next_ >= elements_.size()) return nullptr;
    current_ = ValueDeserializer(elements_[next_++]);
    return &current_;
  }
  std::optional<size_t> size_hint() const override { return elements_.size() - next_; }
  bool done() const { return next_ == elements_.size(); }

 private:
  std::span<const QuorvaValue> elements_;
  size_t next_ = 0;
  ValueDeserializer current_{null_value()};
};

class ValueMapAccess final : public serde::MapAccess {
 public:
  explicit ValueMapAccess(const QuorvaObject& o) : fields_(o.fields()) {}
  serde::Deserializer* next_key() override {
    if (next_ >= fields_.size()) return nullptr;
    const Field& f = fields_[next_++];
    key_.set(&f.first);
    pending_ = &f.second;
    return &key_;
  }
  serde::Deserializer& next_value() override {
    if (pending_ == nullptr) throw errors::Error("value is missing");
    value_ = ValueDeserializer(*std::exchange(pending_, nullptr));
    return value_;
  }
  std::optional<size_t> size_hint() const override { return fields_.size() - next_; }
  bool done() const { return next_ == fields_.size() && pending_ == nullptr; }

 private:
  std::span<const Field> fields_;
  size_t next_ = 0;
  const QuorvaValue* pending_ = nullptr;
  MapKeyDeserializer key_{nullptr};
  ValueDeserializer value_{null_value()};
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

void ValueDeserializer::deserialize_any(serde::Visitor& v) {
  const QuorvaValue& value = *value_;
  switch (value.kind()) {
    case Kind::Null:
      v.visit_unit();
      return;
    case Kind::Int64:
      v.visit_i64(*value.as_int64());
      return;
    case Kind::Float64:
      v.visit_f64(*value.as_float64());
      return;
    case Kind::Boolean:
      v.visit_bool(*value.as_boolean());
      return;
    case Kind::String:
      v.visit_str(value.as_string()->as_str());
      return;
    case Kind::Bytes:
      v.visit_bytes(value.as_bytes()->as_span());
      return;
    case Kind::Array: {
      ValueSeqAccess seq(*value.as_array());
      v.visit_seq(seq);
      if (!seq.done()) items_remaining();
      return;
    }
    case Kind::Object: {
      ValueMapAccess map(*value.as_object());
      v.visit_map(map);
      if (!map.done()) items_remaining();
      return;
    }
  }
}

void ValueDeserializer::deserialize_string(serde::Visitor& v) {
  if (const QuorvaString* s = value_->as_string()) {
    v.visit_str(s->as_str());
    return;
  }
  throw errors::Error("Invalid type: received " + std::string(kind_name(value_->kind())) +
                      ", expected String");
}

void ValueDeserializer::deserialize_option(serde::Visitor& v) {
  if (value_->is_null()) {
    v.visit_none();
  } else {
    v.visit_some(*this);
  }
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
    if (!pending_) throw errors::Error("serialize_value called before serialize_key");
    ValueSerializer child;
    value.serialize(child);
    fields_.insert_or_assign(std::move(*pending_), child.take());
    pending_.reset();
  }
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
    throw errors::Error("u64 " + std::to_string(v) + " does not fit in an Int64");
  }
  value_ = QuorvaValue::int64(static_cast<int64_t>(v));
}
void ValueSerializer::serialize_f64(double v) { value_ = QuorvaValue::float64(v); }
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

void FieldSerializer::refuse() { throw errors::Error("Quorva object keys must be strings"); }

void FieldSerializer::serialize_str(std::string_view v) {
  try {
    name_ = FieldName::from_str(v);
  } catch (const errors::Error& e) {
    throw errors::Error("Invalid field " + std::string(v) + " for Quorva object: " + e.display());
  }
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
