#pragma once
// The generic serializer: the interfaces through which records are written into, and read from,
// a data format without knowing which one (document values, JSON trees, buffered items).
//
// Its data model: unit, booleans, signed and unsigned integers (every width reaches the 64-bit
// entry point, sign- or zero-extended), 32- and 64-bit floats, characters, strings, byte strings,
// options (none / some), newtypes, sequences and maps.
//
// Writing: a record implements `Serialize` and describes itself to a `Serializer`, one item; a
// sequence or map is opened on the serializer, filled element by element (or key, value, key,
// value) and closed with `end()`. The sink builds its result from that.
//
// Reading: a record's reader hands a `Visitor` to a `Deserializer`; the deserializer calls the
// visitor's entry point for the item it holds. Entry points the visitor does not accept refuse
// with "invalid type: {found}, expected {expecting()}", the found item worded as "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "character `a`", "string \"abc\"",
// "byte array", "Option value", "newtype struct", "sequence" or "map".
//
// Errors are thrown as `errors::Error`: a format's own failures, and a reader's refusals (rooted
// at a custom `de::Error`, value/serde_error.h).
//
// `Content` is the buffered form of one item, used by readers that must see a whole item before
// deciding how to read it; a `ContentDeserializer` reads it back.
//
// JSON trees: `JsonValueDeserializer` presents a tree as items and `JsonTreeSerializer` builds one
// from items (a JSON format over the generic layer); `deserialize_json` and `serialize_json` read
// and write a tree that a record holds as one of its fields, through any format.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace quorva::value::serde {

class Deserializer;
class SeqAccess;
class MapAccess;
class Serializer;
class Content;

// ---------------------------------------------------------------------------------------------
// Writing

// Anything that can describe itself as one item.
class Serialize {
 public:
  virtual ~Serialize() = default;
  virtual void serialize(Serializer& s) const = 0;
};

class SerializeSeq {
 public:
  virtual ~SerializeSeq() = default;
  virtual void serialize_element(const Serialize& element) = 0;
  // Closes the sequence; the serializer's item is then complete.
  virtual void end() = 0;
};

class SerializeMap {
 public:
  virtual ~SerializeMap() = default;
  virtual void serialize_key(const Serialize& key) = 0;
  virtual void serialize_value(const Serialize& value) = 0;
  // A record's field: by default its name as a text key, then its value.
  virtual void serialize_field(std::string_view name, const Serialize& value);
  virtual void end() = 0;
};

// Receives exactly one item.
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual void serialize_unit() = 0;
  virtual void serialize_bool(bool v) = 0;
  virtual void serialize_i64(int64_t v) = 0;
  virtual void serialize_u64(uint64_t v) = 0;
  // Widened to 64 bits unless the format keeps 32-bit floats.
  virtual void serialize_f32(float v) { serialize_f64(static_cast<double>(v)); }
  virtual void serialize_f64(double v) = 0;
  // As a string of the character's UTF-8 unless the format keeps characters.
  virtual void serialize_char(char32_t c);
  virtual void serialize_str(std::string_view v) = 0;
  virtual void serialize_bytes(std::span<const uint8_t> v) = 0;
  virtual void serialize_none() = 0;
  virtual void serialize_some(const Serialize& v) = 0;
  // `len` is the announced element count, when known.
  virtual std::unique_ptr<SerializeSeq> serialize_seq(std::optional<size_t> len) = 0;
  virtual std::unique_ptr<SerializeMap> serialize_map(std::optional<size_t> len) = 0;

  // Shapes that records declare. By default a record with named fields is a map, a tuple a
  // sequence, a unit struct unit and a newtype struct its inner item; a unit variant is its name.
  virtual std::unique_ptr<SerializeMap> serialize_struct(std::string_view name, size_t len);
  virtual std::unique_ptr<SerializeSeq> serialize_tuple(size_t len);
  virtual void serialize_unit_struct(std::string_view name);
  virtual void serialize_newtype_struct(std::string_view name, const Serialize& inner);
  virtual std::unique_ptr<SerializeSeq> serialize_tuple_struct(std::string_view name, size_t len);
  virtual void serialize_unit_variant(std::string_view enum_name, std::string_view variant);
  // Enum variants carrying data are only ever written internally tagged (as a struct holding the
  // tag field), so by default these refuse with a plain error.
  virtual void serialize_newtype_variant(std::string_view enum_name, std::string_view variant,
                                         const Serialize& inner);
  virtual std::unique_ptr<SerializeSeq> serialize_tuple_variant(std::string_view enum_name,
                                                                std::string_view variant, size_t len);
  virtual std::unique_ptr<SerializeMap> serialize_struct_variant(std::string_view enum_name,
                                                                 std::string_view variant, size_t len);
};

// Adapts a callable `void(Serializer&)` into a `Serialize`.
template <typename F>
class SerializeWith final : public Serialize {
 public:
  explicit SerializeWith(F f) : f_(std::move(f)) {}
  void serialize(Serializer& s) const override { f_(s); }

 private:
  F f_;
};
template <typename F>
SerializeWith<F> serialize_with(F f) {
  return SerializeWith<F>(std::move(f));
}

// A text item (the usual map key of a record).
class Str final : public Serialize {
 public:
  explicit Str(std::string_view text) : text_(text) {}
  void serialize(Serializer& s) const override { s.serialize_str(text_); }

 private:
  std::string_view text_;
};

// ---------------------------------------------------------------------------------------------
// Reading

// "invalid type: {unexpected}, expected {expected}" as a plain error.
[[noreturn]] void invalid_type(std::string_view unexpected, std::string_view expected);
// Wordings of found items.
std::string unexpected_bool(bool v);
std::string unexpected_signed(int64_t v);
std::string unexpected_unsigned(uint64_t v);
std::string unexpected_float(double v);
std::string unexpected_char(char32_t c);
std::string unexpected_str(std::string_view v);
// The UTF-8 of one character.
std::string char_utf8(char32_t c);
// "Items remaining after deserialization": a visitor left elements or fields unread.
[[noreturn]] void items_remaining();
// "value is missing": a map's value asked for with no key read before it.
[[noreturn]] void value_is_missing();

// Receives one item from a deserializer. Every entry point refuses unless overridden; the default
// f32 entry widens into visit_f64 and the default char entry passes its UTF-8 to visit_str.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // What the visitor wants, for refusals: "a QuorvaValue", "a string", "a map", ...
  virtual std::string expecting() const = 0;

  virtual void visit_unit();
  virtual void visit_bool(bool v);
  virtual void visit_i64(int64_t v);
  virtual void visit_u64(uint64_t v);
  virtual void visit_f32(float v);
  virtual void visit_f64(double v);
  virtual void visit_char(char32_t c);
  // Lent text: valid during the call only; copy what is kept.
  virtual void visit_str(std::string_view v);
  // Text handed over; by default passed on as lent text.
  virtual void visit_string(std::string&& v) { visit_str(v); }
  virtual void visit_bytes(std::span<const uint8_t> v);
  virtual void visit_none();
  virtual void visit_some(Deserializer& d);
  virtual void visit_newtype(Deserializer& d);
  virtual void visit_seq(SeqAccess& seq);
  virtual void visit_map(MapAccess& map);
};

// Integer types a record may ask for.
enum class IntType : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64 };
// "i8", ..., "u64".
std::string_view int_type_name(IntType t);
bool int_type_signed(IntType t);
// The range of the type, as signed 64-bit bounds (U64's upper bound is capped at 2^63 - 1).
int64_t int_type_min(IntType t);
int64_t int_type_max(IntType t);

// Holds one item and presents it to a visitor: a shape request (the typed entry points) is
// answered by calling the visitor's entry point for what the item is. A format may check the
// shape itself (the document value reader refuses a kind that does not fit); by default every
// request is `deserialize_any` and the visitor refuses what it does not accept.
class Deserializer {
 public:
  virtual ~Deserializer() = default;
  virtual void deserialize_any(Visitor& v) = 0;
  // Walks the item and discards it; the visitor sees nothing but unit.
  virtual void deserialize_ignored_any(Visitor& v);
  virtual void deserialize_unit(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_bool(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_int(IntType t, Visitor& v) { (void)t, deserialize_any(v); }
  virtual void deserialize_f64(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_f32(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_char(Visitor& v) { deserialize_any(v); }
  // Text lent (`visit_str`) / handed over (`visit_string`) / naming a field or variant.
  virtual void deserialize_str(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_string(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_identifier(Visitor& v) { deserialize_str(v); }
  virtual void deserialize_bytes(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_byte_buf(Visitor& v) { deserialize_bytes(v); }
  virtual void deserialize_option(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_seq(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_tuple(size_t len, Visitor& v) { (void)len, deserialize_seq(v); }
  virtual void deserialize_map(Visitor& v) { deserialize_any(v); }
  // `fields`: the record's declared field names.
  virtual void deserialize_struct(std::string_view name, std::span<const std::string_view> fields,
                                  Visitor& v) {
    (void)name, (void)fields, deserialize_map(v);
  }
  virtual void deserialize_unit_struct(std::string_view name, Visitor& v) { (void)name, deserialize_unit(v); }
  virtual void deserialize_newtype_struct(std::string_view name, Visitor& v) {
    (void)name, v.visit_newtype(*this);
  }
  virtual void deserialize_tuple_struct(std::string_view name, size_t len, Visitor& v) {
    (void)name, deserialize_tuple(len, v);
  }
  // An enum in a format's own enum form; records use the internally tagged form instead.
  virtual void deserialize_enum(std::string_view name, Visitor& v) { (void)name, deserialize_any(v); }
  // Copies the item into the buffered form.
  Content deserialize_content();
};

// Accepts any item and keeps nothing (what a record does with a field it does not declare).
class IgnoreVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "anything at all"; }
  void visit_unit() override {}
  void visit_bool(bool) override {}
  void visit_i64(int64_t) override {}
  void visit_u64(uint64_t) override {}
  void visit_f64(double) override {}
  void visit_str(std::string_view) override {}
  void visit_bytes(std::span<const uint8_t>) override {}
  void visit_none() override {}
  void visit_some(Deserializer& d) override;
  void visit_newtype(Deserializer& d) override;
  void visit_seq(SeqAccess& seq) override;
  void visit_map(MapAccess& map) override;
};
// Skips the item.
void skip(Deserializer& d);

// The elements of a sequence, in order.
class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // The next element (valid until the next call), or null after the last.
  virtual Deserializer* next_element() = 0;
  virtual std::optional<size_t> size_hint() const { return std::nullopt; }
};

// The entries of a map, in order: a key, then its value.
class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next key (valid until the next call), or null after the last entry.
  virtual Deserializer* next_key() = 0;
  // The value of the key just read; throws "value is missing" when no key is pending.
  virtual Deserializer& next_value() = 0;
  virtual std::optional<size_t> size_hint() const { return std::nullopt; }
};

// ---------------------------------------------------------------------------------------------
// The buffered form

class Content {
 public:
  struct Unit {};
  struct None {};
  struct Char {
    char32_t c;
  };
  struct Some {
    std::shared_ptr<const Content> inner;
  };
  struct Newtype {
    std::shared_ptr<const Content> inner;
  };
  using Seq = std::vector<Content>;
  using Map = std::vector<std::pair<Content, Content>>;
  using Variant = std::variant<Unit, bool, int64_t, uint64_t, float, double, Char, std::string,
                               std::vector<uint8_t>, None, Some, Newtype, Seq, Map>;

  Content() = default;  // unit
  explicit Content(Variant v) : v_(std::move(v)) {}
  static Content some(Content inner) { return Content(Some{std::make_shared<const Content>(std::move(inner))}); }
  static Content newtype(Content inner) {
    return Content(Newtype{std::make_shared<const Content>(std::move(inner))});
  }

  const Variant& variant() const { return v_; }
  friend bool operator==(const Content& a, const Content& b);

 private:
  Variant v_;
};

// Reads a buffered item back. `content` must outlive the deserializer.
class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(const Content& content) : content_(&content) {}
  void deserialize_any(Visitor& v) override;
  void deserialize_option(Visitor& v) override;

 private:
  const Content* content_;
};

// ---------------------------------------------------------------------------------------------
// A JSON tree source

// Presents a JSON tree as generic items: null as unit (none when an option is asked for),
// booleans, numbers as the reader classified them (u64, i64 or f64), strings, arrays as
// sequences and objects as maps with text keys. `json` must outlive the deserializer.
class JsonValueDeserializer final : public Deserializer {
 public:
  explicit JsonValueDeserializer(const json::Value& json) : json_(&json) {}
  void deserialize_any(Visitor& v) override;
  void deserialize_option(Visitor& v) override;

 private:
  const json::Value* json_;
};

// ---------------------------------------------------------------------------------------------
// A JSON tree sink

// Builds a JSON tree from the item written to it: unit and none as null, integers as integers,
// finite floats as numbers and the others as null, text as strings, byte strings as arrays of the
// byte values, sequences as arrays and maps as objects, whose keys must be text. A document value
// written here gives its plain (lossy) JSON form.
class JsonTreeSerializer final : public Serializer {
 public:
  void serialize_unit() override { out_ = json::Value(nullptr); }
  void serialize_bool(bool v) override { out_ = json::Value(v); }
  void serialize_i64(int64_t v) override { out_ = json::Value(v); }
  void serialize_u64(uint64_t v) override { out_ = json::Value(v); }
  void serialize_f64(double v) override;
  void serialize_str(std::string_view v) override { out_ = json::Value(v); }
  void serialize_bytes(std::span<const uint8_t> v) override;
  void serialize_none() override { out_ = json::Value(nullptr); }
  void serialize_some(const Serialize& v) override { v.serialize(*this); }
  std::unique_ptr<SerializeSeq> serialize_seq(std::optional<size_t> len) override;
  std::unique_ptr<SerializeMap> serialize_map(std::optional<size_t> len) override;

  json::Value take() { return std::move(out_); }

 private:
  friend class JsonSerializeSeq;
  friend class JsonSerializeMap;
  json::Value out_;
};

// ---------------------------------------------------------------------------------------------
// A JSON tree held by a record

// Reads any item as a JSON tree: integers as integers, floats as numbers (non-finite ones
// refused), byte strings as arrays of their byte values, maps with text keys as objects.
json::Value deserialize_json(Deserializer& d);
// Writes a JSON tree: null unit, booleans, numbers as the reader held them (u64, i64 or f64),
// strings, arrays as sequences and objects as maps in member order. No "$" form is decoded.
void serialize_json(const json::Value& v, Serializer& s);

// A `Serialize` handle on a JSON tree.
class JsonItem final : public Serialize {
 public:
  explicit JsonItem(const json::Value& v) : v_(v) {}
  void serialize(Serializer& s) const override { serialize_json(v_, s); }

 private:
  const json::Value& v_;
};

}  // namespace quorva::value::serde
