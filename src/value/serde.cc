#include "value/serde.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "value/serde_error.h"
#include "base/text/utf8.h"

namespace quorva::value::serde {

namespace {

// Room reserved up front for an announced length is capped: the announcement is not trusted.
constexpr size_t kMaxReserve = 4096;

size_t capped(std::optional<size_t> hint) { return std::min(hint.value_or(0), kMaxReserve); }

const Content& unit_content() {
  static const Content unit;
  return unit;
}

class ContentVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "any value"; }
  void visit_unit() override { out = Content(Content::Unit{}); }
  void visit_bool(bool v) override { out = Content(v); }
  void visit_i64(int64_t v) override { out = Content(v); }
  void visit_u64(uint64_t v) override { out = Content(v); }
  void visit_f32(float v) override { out = Content(v); }
  void visit_f64(double v) override { out = Content(v); }
  void visit_char(char32_t c) override { out = Content(Content::Char{c}); }
  void visit_str(std::string_view v) override { out = Content(std::string(v)); }
  void visit_string(std::string&& v) override { out = Content(std::move(v)); }
  void visit_bytes(std::span<const uint8_t> v) override {
    out = Content(std::vector<uint8_t>(v.begin(), v.end()));
  }
  void visit_none() override { out = Content(Content::None{}); }
  void visit_some(Deserializer& d) override { out = Content::some(d.deserialize_content()); }
  void visit_newtype(Deserializer& d) override { out = Content::newtype(d.deserialize_content()); }
  void visit_seq(SeqAccess& seq) override {
    Content::Seq items;
    items.reserve(capped(seq.size_hint()));
    while (Deserializer* d = seq.next_element()) items.push_back(d->deserialize_content());
    out = Content(std::move(items));
  }
  void visit_map(MapAccess& map) override {
    Content::Map entries;
    entries.reserve(capped(map.size_hint()));
    while (Deserializer* k = map.next_key()) {
      Content key = k->deserialize_content();
      Content value = map.next_value().deserialize_content();
      entries.emplace_back(std::move(key), std::move(value));
    }
    out = Content(std::move(entries));
  }

  Content out;
};

class ContentSeqAccess final : public SeqAccess {
 public:
  explicit ContentSeqAccess(const Content::Seq& items) : items_(items) {}
  Deserializer* next_element() override {
    if (next_ >= items_.size()) return nullptr;
    current_ = ContentDeserializer(items_[next_++]);
    return &current_;
  }
  std::optional<size_t> size_hint() const override { return items_.size() - next_; }
  bool done() const { return next_ == items_.size(); }
  size_t taken() const { return next_; }

 private:
  const Content::Seq& items_;
  size_t next_ = 0;
  ContentDeserializer current_{unit_content()};
};

class ContentMapAccess final : public MapAccess {
 public:
  explicit ContentMapAccess(const Content::Map& entries) : entries_(entries) {}
  Deserializer* next_key() override {
    if (next_ >= entries_.size()) return nullptr;
    pending_ = &entries_[next_++].second;
    key_ = ContentDeserializer(entries_[next_ - 1].first);
    return &key_;
  }
  Deserializer& next_value() override {
    if (pending_ == nullptr) value_is_missing();
    value_ = ContentDeserializer(*std::exchange(pending_, nullptr));
    return value_;
  }
  std::optional<size_t> size_hint() const override { return entries_.size() - next_; }
  // A value whose key was read but which was not is dropped: it does not count as remaining.
  bool done() const { return next_ == entries_.size(); }

 private:
  const Content::Map& entries_;
  size_t next_ = 0;
  const Content* pending_ = nullptr;
  ContentDeserializer key_{unit_content()};
  ContentDeserializer value_{unit_content()};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wording

void invalid_type(std::string_view unexpected, std::string_view expected) {
  de::fail_custom(json::invalid_type(unexpected, expected));
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_signed(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_unsigned(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_float(double v) { return json::describe_number(json::Number::from_double(v)); }
std::string unexpected_char(char32_t c) { return "character `" + char_utf8(c) + "`"; }
std::string unexpected_str(std::string_view v) { return json::describe_string(v); }

void items_remaining() { throw errors::Error("Items remaining after deserialization"); }
void value_is_missing() { throw errors::Error("value is missing"); }

std::string char_utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

void Serializer::serialize_char(char32_t c) { serialize_str(char_utf8(c)); }

std::unique_ptr<SerializeMap> Serializer::serialize_struct(std::string_view, size_t len) {
  return serialize_map(len);
}
std::unique_ptr<SerializeSeq> Serializer::serialize_tuple(size_t len) { return serialize_seq(len); }
void Serializer::serialize_unit_struct(std::string_view) { serialize_unit(); }
void Serializer::serialize_newtype_struct(std::string_view, const Serialize& inner) {
  inner.serialize(*this);
}
std::unique_ptr<SerializeSeq> Serializer::serialize_tuple_struct(std::string_view, size_t len) {
  return serialize_seq(len);
}
void Serializer::serialize_unit_variant(std::string_view, std::string_view variant) {
  serialize_str(variant);
}
void Serializer::serialize_newtype_variant(std::string_view enum_name, std::string_view variant,
                                           const Serialize&) {
  throw errors::Error("enum " + std::string(enum_name) + " variant " + std::string(variant) +
                      " must be written internally tagged");
}
std::unique_ptr<SerializeSeq> Serializer::serialize_tuple_variant(std::string_view enum_name,
                                                                  std::string_view variant, size_t) {
  throw errors::Error("enum " + std::string(enum_name) + " variant " + std::string(variant) +
                      " must be written internally tagged");
}
std::unique_ptr<SerializeMap> Serializer::serialize_struct_variant(std::string_view enum_name,
                                                                   std::string_view variant, size_t) {
  throw errors::Error("enum " + std::string(enum_name) + " variant " + std::string(variant) +
                      " must be written internally tagged");
}

void SerializeMap::serialize_field(std::string_view name, const Serialize& value) {
  serialize_key(Str(name));
  serialize_value(value);
}

// ---------------------------------------------------------------------------------------------
// Integer types

std::string_view int_type_name(IntType t) {
  static constexpr std::string_view kNames[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"};
  return kNames[static_cast<size_t>(t)];
}
bool int_type_signed(IntType t) { return t <= IntType::I64; }
int64_t int_type_min(IntType t) {
  switch (t) {
    case IntType::I8: return INT8_MIN;
    case IntType::I16: return INT16_MIN;
    case IntType::I32: return INT32_MIN;
    case IntType::I64: return INT64_MIN;
    default: return 0;
  }
}
int64_t int_type_max(IntType t) {
  switch (t) {
    case IntType::I8: return INT8_MAX;
    case IntType::I16: return INT16_MAX;
    case IntType::I32: return INT32_MAX;
    case IntType::U8: return UINT8_MAX;
    case IntType::U16: return UINT16_MAX;
    case IntType::U32: return UINT32_MAX;
    default: return INT64_MAX;
  }
}

// ---------------------------------------------------------------------------------------------
// Skipping

void Deserializer::deserialize_ignored_any(Visitor& v) {
  IgnoreVisitor ignore;
  deserialize_any(ignore);
  v.visit_unit();
}

void IgnoreVisitor::visit_some(Deserializer& d) { skip(d); }
void IgnoreVisitor::visit_newtype(Deserializer& d) { skip(d); }
void IgnoreVisitor::visit_seq(SeqAccess& seq) {
  while (Deserializer* d = seq.next_element()) skip(*d);
}
void IgnoreVisitor::visit_map(MapAccess& map) {
  while (Deserializer* k = map.next_key()) {
    skip(*k);
    skip(map.next_value());
  }
}

void skip(Deserializer& d) {
  IgnoreVisitor ignore;
  d.deserialize_ignored_any(ignore);
}

// ---------------------------------------------------------------------------------------------
// Visitor defaults

void Visitor::visit_unit() { invalid_type("unit value", expecting()); }
void Visitor::visit_bool(bool v) { invalid_type(unexpected_bool(v), expecting()); }
void Visitor::visit_i64(int64_t v) { invalid_type(unexpected_signed(v), expecting()); }
void Visitor::visit_u64(uint64_t v) { invalid_type(unexpected_unsigned(v), expecting()); }
void Visitor::visit_f32(float v) { visit_f64(static_cast<double>(v)); }
void Visitor::visit_f64(double v) { invalid_type(unexpected_float(v), expecting()); }
void Visitor::visit_char(char32_t c) { visit_str(char_utf8(c)); }
void Visitor::visit_str(std::string_view v) { invalid_type(unexpected_str(v), expecting()); }
void Visitor::visit_bytes(std::span<const uint8_t>) { invalid_type("byte array", expecting()); }
void Visitor::visit_none() { invalid_type("Option value", expecting()); }
void Visitor::visit_some(Deserializer&) { invalid_type("Option value", expecting()); }
void Visitor::visit_newtype(Deserializer&) { invalid_type("newtype struct", expecting()); }
void Visitor::visit_seq(SeqAccess&) { invalid_type("sequence", expecting()); }
void Visitor::visit_map(MapAccess&) { invalid_type("map", expecting()); }

Content Deserializer::deserialize_content() {
  ContentVisitor v;
  deserialize_any(v);
  return std::move(v.out);
}

// ---------------------------------------------------------------------------------------------
// Content

bool operator==(const Content& a, const Content& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, Content::Unit> || std::is_same_v<T, Content::None>) {
          return true;
        } else if constexpr (std::is_same_v<T, Content::Char>) {
          return x.c == y.c;
        } else if constexpr (std::is_same_v<T, Content::Some> || std::is_same_v<T, Content::Newtype>) {
          return *x.inner == *y.inner;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
        } else if constexpr (std::is_same_v<T, float>) {
          return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
        } else {
          return x == y;
        }
      },
      a.v_);
}

void ContentDeserializer::deserialize_any(Visitor& v) {
  struct Dispatch {
    Visitor& v;
    void operator()(const Content::Unit&) { v.visit_unit(); }
    void operator()(bool b) { v.visit_bool(b); }
    void operator()(int64_t i) { v.visit_i64(i); }
    void operator()(uint64_t u) { v.visit_u64(u); }
    void operator()(float f) { v.visit_f32(f); }
    void operator()(double d) { v.visit_f64(d); }
    void operator()(const Content::Char& c) { v.visit_char(c.c); }
    void operator()(const std::string& s) { v.visit_str(s); }
    void operator()(const std::vector<uint8_t>& b) { v.visit_bytes(b); }
    void operator()(const Content::None&) { v.visit_none(); }
    void operator()(const Content::Some& s) {
      ContentDeserializer inner(*s.inner);
      v.visit_some(inner);
    }
    void operator()(const Content::Newtype& n) {
      ContentDeserializer inner(*n.inner);
      v.visit_newtype(inner);
    }
    void operator()(const Content::Seq& items) {
      ContentSeqAccess seq(items);
      v.visit_seq(seq);
      // Elements the visitor left: the buffered sequence was longer than what it reads.
      if (!seq.done()) {
        const size_t taken = seq.taken();
        de::fail_custom(json::invalid_length(
            items.size(), taken == 1 ? "1 element in sequence"
                                     : std::to_string(taken) + " elements in sequence"));
      }
    }
    void operator()(const Content::Map& entries) {
      ContentMapAccess map(entries);
      v.visit_map(map);
      if (!map.done()) items_remaining();
    }
  };
  std::visit(Dispatch{v}, content_->variant());
}

void ContentDeserializer::deserialize_option(Visitor& v) {
  const Content::Variant& c = content_->variant();
  if (std::holds_alternative<Content::None>(c) || std::holds_alternative<Content::Unit>(c)) {
    v.visit_none();
  } else if (auto* s = std::get_if<Content::Some>(&c)) {
    ContentDeserializer inner(*s->inner);
    v.visit_some(inner);
  } else {
    v.visit_some(*this);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON tree source

namespace {

const json::Value& null_json() {
  static const json::Value null;
  return null;
}

class JsonSeqAccess final : public SeqAccess {
 public:
  explicit JsonSeqAccess(const json::Array& items) : items_(items) {}
  Deserializer* next_element() override {
    if (next_ >= items_.size()) return nullptr;
    current_ = JsonValueDeserializer(items_[next_++]);
    return &current_;
  }
  std::optional<size_t> size_hint() const override { return items_.size() - next_; }
  bool done() const { return next_ == items_.size(); }

 private:
  const json::Array& items_;
  size_t next_ = 0;
  JsonValueDeserializer current_{null_json()};
};

class JsonKeyDeserializer final : public Deserializer {
 public:
  void deserialize_any(Visitor& v) override { v.visit_str(*key); }
  const std::string* key = nullptr;
};

class JsonMapAccess final : public MapAccess {
 public:
  explicit JsonMapAccess(const json::Object& members) : members_(members) {}
  Deserializer* next_key() override {
    if (next_ >= members_.size()) return nullptr;
    const json::Member& m = members_[next_++];
    key_.key = &m.key;
    pending_ = &m.value;
    return &key_;
  }
  Deserializer& next_value() override {
    if (pending_ == nullptr) value_is_missing();
    value_ = JsonValueDeserializer(*std::exchange(pending_, nullptr));
    return value_;
  }
  std::optional<size_t> size_hint() const override { return members_.size() - next_; }
  bool done() const { return next_ == members_.size(); }

 private:
  const json::Object& members_;
  size_t next_ = 0;
  const json::Value* pending_ = nullptr;
  JsonKeyDeserializer key_;
  JsonValueDeserializer value_{null_json()};
};

}  // namespace

void JsonValueDeserializer::deserialize_any(Visitor& v) {
  const json::Value& j = *json_;
  switch (j.kind()) {
    case json::Kind::kNull:
      v.visit_unit();
      return;
    case json::Kind::kBool:
      v.visit_bool(j.as_bool());
      return;
    case json::Kind::kNumber: {
      const json::Number& n = j.as_number();
      if (n.kind() == json::NumberKind::kUnsigned) {
        v.visit_u64(*n.as_u64());
      } else if (n.kind() == json::NumberKind::kSigned) {
        v.visit_i64(*n.as_i64());
      } else {
        v.visit_f64(n.as_double());
      }
      return;
    }
    case json::Kind::kString:
      v.visit_str(j.as_string());
      return;
    case json::Kind::kArray: {
      JsonSeqAccess seq(j.as_array());
      v.visit_seq(seq);
      if (!seq.done()) items_remaining();
      return;
    }
    case json::Kind::kObject: {
      JsonMapAccess map(j.as_object());
      v.visit_map(map);
      if (!map.done()) items_remaining();
      return;
    }
  }
}

void JsonValueDeserializer::deserialize_option(Visitor& v) {
  if (json_->is_null()) {
    v.visit_none();
  } else {
    v.visit_some(*this);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON tree sink

namespace {

// Map keys written to the JSON sink: text only.
class JsonKeySerializer final : public Serializer {
 public:
  void serialize_unit() override { refuse(); }
  void serialize_bool(bool) override { refuse(); }
  void serialize_i64(int64_t) override { refuse(); }
  void serialize_u64(uint64_t) override { refuse(); }
  void serialize_f64(double) override { refuse(); }
  void serialize_str(std::string_view v) override { key = std::string(v); }
  void serialize_bytes(std::span<const uint8_t>) override { refuse(); }
  void serialize_none() override { refuse(); }
  void serialize_some(const Serialize&) override { refuse(); }
  std::unique_ptr<SerializeSeq> serialize_seq(std::optional<size_t>) override { refuse(); }
  std::unique_ptr<SerializeMap> serialize_map(std::optional<size_t>) override { refuse(); }
  std::optional<std::string> key;

 private:
  [[noreturn]] static void refuse() { throw errors::Error("key must be a string"); }
};

}  // namespace

class JsonSerializeSeq final : public SerializeSeq {
 public:
  JsonSerializeSeq(JsonTreeSerializer& parent, std::optional<size_t> len) : parent_(parent) {
    items_.reserve(capped(len));
  }
  void serialize_element(const Serialize& element) override {
    JsonTreeSerializer child;
    element.serialize(child);
    items_.push_back(child.take());
  }
  void end() override { parent_.out_ = json::Value(std::move(items_)); }

 private:
  JsonTreeSerializer& parent_;
  json::Array items_;
};

class JsonSerializeMap final : public SerializeMap {
 public:
  JsonSerializeMap(JsonTreeSerializer& parent, std::optional<size_t> len) : parent_(parent) {
    members_.reserve(capped(len));
  }
  void serialize_key(const Serialize& key) override {
    JsonKeySerializer s;
    key.serialize(s);
    pending_ = std::move(s.key);
  }
  void serialize_value(const Serialize& value) override {
    if (!pending_) throw errors::Error("serialize_value called before serialize_key");
    JsonTreeSerializer child;
    value.serialize(child);
    members_.set(std::move(*pending_), child.take());
    pending_.reset();
  }
  void end() override { parent_.out_ = json::Value(std::move(members_)); }

 private:
  JsonTreeSerializer& parent_;
  std::optional<std::string> pending_;
  json::Object members_;
};

void JsonTreeSerializer::serialize_f64(double v) {
  out_ = std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
}

void JsonTreeSerializer::serialize_bytes(std::span<const uint8_t> v) {
  json::Array items;
  items.reserve(v.size());
  for (uint8_t b : v) items.emplace_back(b);
  out_ = json::Value(std::move(items));
}

std::unique_ptr<SerializeSeq> JsonTreeSerializer::serialize_seq(std::optional<size_t> len) {
  return std::make_unique<JsonSerializeSeq>(*this, len);
}

std::unique_ptr<SerializeMap> JsonTreeSerializer::serialize_map(std::optional<size_t> len) {
  return std::make_unique<JsonSerializeMap>(*this, len);
}

// ---------------------------------------------------------------------------------------------
// A JSON tree held by a record

namespace {

class KeyVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "a string"; }
  void visit_str(std::string_view v) override { text = std::string(v); }
  void visit_string(std::string&& v) override { text = std::move(v); }
  std::string text;
};

class JsonTreeVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "any valid JSON value"; }
  void visit_unit() override { out = json::Value(nullptr); }
  void visit_bool(bool v) override { out = json::Value(v); }
  void visit_i64(int64_t v) override { out = json::Value(v); }
  void visit_u64(uint64_t v) override { out = json::Value(v); }
  void visit_f64(double v) override {
    if (!std::isfinite(v)) invalid_type(unexpected_float(v), expecting());
    out = json::Value(v);
  }
  void visit_str(std::string_view v) override { out = json::Value(v); }
  void visit_string(std::string&& v) override { out = json::Value(std::move(v)); }
  void visit_bytes(std::span<const uint8_t> v) override {
    json::Array items;
    items.reserve(v.size());
    for (uint8_t b : v) items.emplace_back(b);
    out = json::Value(std::move(items));
  }
  void visit_none() override { out = json::Value(nullptr); }
  void visit_some(Deserializer& d) override { out = deserialize_json(d); }
  void visit_seq(SeqAccess& seq) override {
    json::Array items;
    while (Deserializer* d = seq.next_element()) items.push_back(deserialize_json(*d));
    out = json::Value(std::move(items));
  }
  void visit_map(MapAccess& map) override {
    json::Object members;
    while (Deserializer* k = map.next_key()) {
      KeyVisitor key;
      k->deserialize_string(key);
      members.set(std::move(key.text), deserialize_json(map.next_value()));
    }
    out = json::Value(std::move(members));
  }
  json::Value out;
};

}  // namespace

json::Value deserialize_json(Deserializer& d) {
  JsonTreeVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

void serialize_json(const json::Value& v, Serializer& s) {
  switch (v.kind()) {
    case json::Kind::kNull:
      s.serialize_unit();
      return;
    case json::Kind::kBool:
      s.serialize_bool(v.as_bool());
      return;
    case json::Kind::kNumber: {
      const json::Number& n = v.as_number();
      if (n.kind() == json::NumberKind::kUnsigned) {
        s.serialize_u64(*n.as_u64());
      } else if (n.kind() == json::NumberKind::kSigned) {
        s.serialize_i64(*n.as_i64());
      } else {
        s.serialize_f64(n.as_double());
      }
      return;
    }
    case json::Kind::kString:
      s.serialize_str(v.as_string());
      return;
    case json::Kind::kArray: {
      const json::Array& items = v.as_array();
      auto seq = s.serialize_seq(items.size());
      for (const json::Value& e : items) seq->serialize_element(JsonItem(e));
      seq->end();
      return;
    }
    case json::Kind::kObject: {
      const json::Object& members = v.as_object();
      auto map = s.serialize_map(members.size());
      for (const json::Member& m : members) {
        map->serialize_key(Str(m.key));
        map->serialize_value(JsonItem(m.value));
      }
      map->end();
      return;
    }
  }
}

}  // namespace quorva::value::serde
