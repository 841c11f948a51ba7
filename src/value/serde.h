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
// Errors are thrown as `errors::Error`: a format's own failures, and a reader's refusals (a
// "custom" error is a plain message).
//
// `Content` is the buffered form of one item, used by readers that must see a whole item before
// deciding how to read it; a `ContentDeserializer` reads it back.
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
  // Borrowed or owned text alike: copy what is kept.
  virtual void visit_str(std::string_view v);
  virtual void visit_bytes(std::span<const uint8_t> v);
  virtual void visit_none();
  virtual void visit_some(Deserializer& d);
  virtual void visit_newtype(Deserializer& d);
  virtual void visit_seq(SeqAccess& seq);
  virtual void visit_map(MapAccess& map);
};

// Holds one item and presents it to a visitor. The typed entry points are hints that a format may
// use; by default each is `deserialize_any`.
class Deserializer {
 public:
  virtual ~Deserializer() = default;
  virtual void deserialize_any(Visitor& v) = 0;
  virtual void deserialize_string(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_option(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_seq(Visitor& v) { deserialize_any(v); }
  virtual void deserialize_map(Visitor& v) { deserialize_any(v); }
  // Copies the item into the buffered form.
  Content deserialize_content();
};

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

}  // namespace quorva::value::serde
