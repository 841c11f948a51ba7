#pragma once
// Records: typed structs written into and read from document values (and JSON trees) through the
// generic serializer, each declaring its fields once.
//
// A record declares its name and its fields:
//
//   struct CronJob {
//     std::string name;
//     std::optional<int64_t> next_ts;
//     std::vector<std::string> tags;
//     bool paused = false;
//     static constexpr std::string_view kRecordName = "CronJob";
//     static constexpr auto record_fields() {
//       return std::tuple(field("name", &CronJob::name), field("nextTs", &CronJob::next_ts),
//                         field("tags", &CronJob::tags), field("paused", &CronJob::paused).or_default());
//     }
//   };
//
// and is then written with `to_value` / `to_object` / `to_json` and read with `from_value` /
// `from_json` (or `read` from any deserializer, `from_view` from any value representation).
//
// Writing: a record is a struct of its fields in declaration order (an Object in ascending field
// order, a JSON object in declaration order). An absent optional field is written as null and
// stays, unless the field is declared `omit_if_none()`; a field declared `skip_if(pred)` is left
// out whenever the predicate holds for its value.
// Reading: an object (or, as for any struct, an array of the fields in declaration order). Fields
// that are not declared are skipped whatever their depth, unless the record declares
// `static constexpr bool kDenyUnknownFields = true` ("unknown field `{}`, expected {}"). A field
// given twice fails with "duplicate field `{}`". A missing field is absent when optional, keeps
// the struct's default when declared `or_default()`, and fails with "missing field `{}`" (the first
// in declaration order) otherwise. An array that ends early fails with "invalid length {}, expected
// struct {} with {} elements" at the first missing field not declared `or_default()`. Records must
// be default-constructible.
//
// Internally tagged enums derive from a `std::variant` of records and name themselves, their tag
// key and their variants (in alternative order):
//
//   struct Shape : std::variant<Circle, Empty> {
//     using variant::variant;
//     static constexpr std::string_view kEnumName = "Shape";
//     static constexpr std::string_view kTagKey = "type";
//     static constexpr std::array<std::string_view, 2> kVariantNames{"circle", "empty"};
//   };
//
// A variant is written as an object holding the tag field (the variant's name) beside the
// variant's own fields; an alternative without `record_fields()` is a variant without data (an
// object holding only the tag). Reading takes an object (the tag field found among the others, in
// any position) or an array whose first element is the tag: "missing field `{tag}`" without it,
// "unknown variant `{}`, expected {}" for a name that is not declared (exact bytes), and
// "invalid type: {found}, expected internally tagged enum {name}" for any other kind.
//
// Value types that fields may have: bool, the integer types (u64 beyond 2^63 - 1 cannot be
// written; narrower and unsigned integers are range-checked when read), double, std::string,
// `ByteBuf` (Bytes), std::array<uint8_t, N> (Bytes of exactly N bytes), std::optional, std::vector
// (a list of uint8_t is an Array of Int64, not Bytes), std::pair / std::tuple (fixed-length
// arrays), std::map keyed by text or `FieldName`, `QuorvaValue`, `QuorvaObject`, `QuorvaArray`,
// `FieldName`, `json::Value` (written member by member, no "$" form decoded), records and tagged
// enums. Other types join by specialising `Serde<T>`.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "value/serde.h"
#include "value/serde_error.h"
#include "value/value.h"
#include "value/value_serde.h"

namespace quorva::value {

// How a type is written to a serializer and read from a deserializer:
//   static void serialize(const T& v, serde::Serializer& s);
//   static T deserialize(serde::Deserializer& d);
template <typename T, typename Enable = void>
struct Serde;

template <typename T>
void write(const T& v, serde::Serializer& s) {
  Serde<T>::serialize(v, s);
}
template <typename T>
T read(serde::Deserializer& d) {
  return Serde<T>::deserialize(d);
}

// A `Serialize` handle on any writable value. Holds a reference.
template <typename T>
class Item final : public serde::Serialize {
 public:
  explicit Item(const T& v) : v_(v) {}
  void serialize(serde::Serializer& s) const override { Serde<T>::serialize(v_, s); }

 private:
  const T& v_;
};

// A byte buffer written as Bytes (a plain std::vector<uint8_t> is a list of integers).
struct ByteBuf {
  std::vector<uint8_t> bytes;
  friend bool operator==(const ByteBuf&, const ByteBuf&) = default;
};

// ---------------------------------------------------------------------------------------------
// Field declarations

template <typename C, typename M>
struct FieldDecl {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  bool use_default = false;
  bool omit_none = false;
  // When set and true for the field's value, the field is left out when written.
  bool (*skip)(const M&) = nullptr;

  // A missing field keeps the value the struct is default-constructed with.
  constexpr FieldDecl or_default() const {
    FieldDecl f = *this;
    f.use_default = true;
    return f;
  }
  // An absent optional field is left out when written (instead of written as null).
  constexpr FieldDecl omit_if_none() const {
    FieldDecl f = *this;
    f.omit_none = true;
    return f;
  }
  // The field is left out when written whenever `pred` holds for its value.
  constexpr FieldDecl skip_if(bool (*pred)(const M&)) const {
    FieldDecl f = *this;
    f.skip = pred;
    return f;
  }
};

template <typename C, typename M>
constexpr FieldDecl<C, M> field(std::string_view name, M C::*member) {
  return FieldDecl<C, M>{name, member};
}

template <typename T>
concept Record = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

template <typename T>
concept TaggedEnum = requires {
  { T::kEnumName } -> std::convertible_to<std::string_view>;
  { T::kTagKey } -> std::convertible_to<std::string_view>;
  T::kVariantNames;
};

namespace record_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr size_t field_count() {
  if constexpr (Record<T>) {
    return std::tuple_size_v<decltype(T::record_fields())>;
  } else {
    return 0;
  }
}

template <Record T>
constexpr auto field_names() {
  constexpr auto fields = T::record_fields();
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);
}

template <Record T>
constexpr auto field_defaults() {
  constexpr auto fields = T::record_fields();
  return std::apply(
      [](const auto&... f) { return std::array<bool, sizeof...(f)>{f.use_default...}; }, fields);
}

template <typename T>
constexpr bool deny_unknown() {
  if constexpr (requires { T::kDenyUnknownFields; }) {
    return T::kDenyUnknownFields;
  } else {
    return false;
  }
}

// Finds a declared name; keeps the text of an undeclared one for the message.
class NameVisitor final : public serde::Visitor {
 public:
  NameVisitor(std::span<const std::string_view> names, const char* what) : names_(names), what_(what) {}
  std::string expecting() const override { return what_; }
  void visit_str(std::string_view v) override {
    auto it = std::find(names_.begin(), names_.end(), v);
    if (it != names_.end()) {
      index = static_cast<size_t>(it - names_.begin());
    } else {
      text = std::string(v);
    }
  }
  std::optional<size_t> index;
  std::string text;

 private:
  std::span<const std::string_view> names_;
  const char* what_;
};

// Accepts text only, keeping it.
class TextVisitor final : public serde::Visitor {
 public:
  explicit TextVisitor(const char* what) : what_(what) {}
  std::string expecting() const override { return what_; }
  void visit_str(std::string_view v) override { text = std::string(v); }
  void visit_string(std::string&& v) override { text = std::move(v); }
  std::string text;

 private:
  const char* what_;
};

template <typename T>
void write_fields(const T& v, serde::SerializeMap& m) {
  if constexpr (Record<T>) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::decay_t<decltype(f)>::Member;
                if constexpr (IsOptional<M>::value) {
                  if (f.omit_none && !(v.*f.member).has_value()) return;
                }
                if (f.skip != nullptr && f.skip(v.*f.member)) return;
                m.serialize_field(f.name, Item<M>(v.*f.member));
              }(),
              ...);
        },
        T::record_fields());
  }
}

template <Record T>
void read_field_at(T& out, size_t index, serde::Deserializer& d) {
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if (i++ == index) out.*f.member = read<M>(d);
            }(),
            ...);
      },
      T::record_fields());
}

template <Record T, size_t N>
void finish_missing(T& out, const std::array<bool, N>& seen) {
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if (seen[i++] || f.use_default) return;
              if constexpr (IsOptional<M>::value) {
                out.*f.member = std::nullopt;
              } else {
                de::fail_custom(json::missing_field(f.name));
              }
            }(),
            ...);
      },
      T::record_fields());
}

template <Record T>
class RecordVisitor final : public serde::Visitor {
 public:
  static constexpr auto kNames = field_names<T>();
  static constexpr size_t N = kNames.size();

  std::string expecting() const override { return "struct " + std::string(T::kRecordName); }
  void visit_map(serde::MapAccess& map) override {
    std::array<bool, N> seen{};
    while (serde::Deserializer* k = map.next_key()) {
      NameVisitor name(kNames, "field identifier");
      k->deserialize_identifier(name);
      if (!name.index) {
        if constexpr (deny_unknown<T>()) {
          de::fail_custom(json::unknown_field(name.text, json::expected_names(kNames)));
        }
        serde::skip(map.next_value());
        continue;
      }
      size_t i = *name.index;
      if (seen[i]) de::fail_custom(json::duplicate_field(kNames[i]));
      seen[i] = true;
      read_field_at(out, i, map.next_value());
    }
    finish_missing(out, seen);
  }
  void visit_seq(serde::SeqAccess& seq) override {
    static constexpr auto kDefaults = field_defaults<T>();
    bool ended = false;
    for (size_t i = 0; i < N; ++i) {
      serde::Deserializer* d = ended ? nullptr : seq.next_element();
      if (d == nullptr) {
        // A field declared `or_default()` may be left out at the end of the array.
        ended = true;
        if (kDefaults[i]) continue;
        de::fail_custom(json::invalid_length(
            i, "struct " + std::string(T::kRecordName) + " with " + std::to_string(N) +
                   (N == 1 ? " element" : " elements")));
      }
      read_field_at(out, i, *d);
    }
  }
  T out{};
};

template <typename... A>
std::variant<A...> variant_of(const std::variant<A...>*);
template <typename T>
using VariantOf = decltype(variant_of(static_cast<const T*>(nullptr)));

template <TaggedEnum T>
T build_variant(size_t index, const serde::Content& content) {
  using V = VariantOf<T>;
  std::optional<T> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (I != index) return;
          using A = std::variant_alternative_t<I, V>;
          if constexpr (Record<A>) {
            serde::ContentDeserializer d(content);
            out.emplace(std::in_place_index<I>, read<A>(d));
          } else {
            // A variant without data ignores whatever fields came with its tag, but given as an
            // array it has nothing after the tag.
            if (const auto* rest = std::get_if<serde::Content::Seq>(&content.variant());
                rest != nullptr && !rest->empty()) {
              de::fail_custom(json::invalid_length(rest->size() + 1, "1 element in sequence"));
            }
            out.emplace(std::in_place_index<I>, A{});
          }
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<V>>());
  return std::move(*out);
}

template <TaggedEnum T>
class TaggedEnumVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "internally tagged enum " + std::string(T::kEnumName); }
  void visit_map(serde::MapAccess& map) override {
    std::optional<size_t> variant;
    serde::Content::Map rest;
    while (serde::Deserializer* k = map.next_key()) {
      TextVisitor key("a field name");
      k->deserialize_identifier(key);
      if (key.text == T::kTagKey) {
        if (variant) de::fail_custom(json::duplicate_field(T::kTagKey));
        variant = read_variant(map.next_value());
      } else {
        rest.emplace_back(serde::Content(std::move(key.text)), map.next_value().deserialize_content());
      }
    }
    if (!variant) de::fail_custom(json::missing_field(T::kTagKey));
    out.emplace(build_variant<T>(*variant, serde::Content(std::move(rest))));
  }
  void visit_seq(serde::SeqAccess& seq) override {
    serde::Deserializer* first = seq.next_element();
    if (first == nullptr) de::fail_custom(json::missing_field(T::kTagKey));
    size_t variant = read_variant(*first);
    serde::Content::Seq rest;
    while (serde::Deserializer* d = seq.next_element()) rest.push_back(d->deserialize_content());
    out.emplace(build_variant<T>(variant, serde::Content(std::move(rest))));
  }
  std::optional<T> out;

 private:
  // Refuses an undeclared name while the tag is being read, so that a reader that knows where it
  // stands (JSON text) places the failure at the tag itself.
  class VariantVisitor final : public serde::Visitor {
   public:
    std::string expecting() const override { return "variant identifier"; }
    void visit_str(std::string_view v) override {
      auto it = std::find(T::kVariantNames.begin(), T::kVariantNames.end(), v);
      if (it == T::kVariantNames.end()) {
        de::fail_custom(json::unknown_variant(v, json::expected_names(T::kVariantNames)));
      }
      index = static_cast<size_t>(it - T::kVariantNames.begin());
    }
    size_t index = 0;
  };
  static size_t read_variant(serde::Deserializer& d) {
    VariantVisitor name;
    d.deserialize_identifier(name);
    return name.index;
  }
};

template <typename T>
constexpr serde::IntType int_type_of() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return serde::IntType::I8;
    else if constexpr (sizeof(T) == 2) return serde::IntType::I16;
    else if constexpr (sizeof(T) == 4) return serde::IntType::I32;
    else return serde::IntType::I64;
  } else {
    if constexpr (sizeof(T) == 1) return serde::IntType::U8;
    else if constexpr (sizeof(T) == 2) return serde::IntType::U16;
    else if constexpr (sizeof(T) == 4) return serde::IntType::U32;
    else return serde::IntType::U64;
  }
}

template <typename T>
constexpr bool is_record_integer() {
  return std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
         !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
         !std::is_same_v<T, wchar_t> && sizeof(T) <= 8;
}

template <typename T>
class IntVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return std::string(serde::int_type_name(int_type_of<T>())); }
  void visit_i64(int64_t v) override {
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      de::fail_custom(json::invalid_value(serde::unexpected_signed(v), expecting()));
    }
    out = static_cast<T>(v);
  }
  void visit_u64(uint64_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      de::fail_custom(json::invalid_value(serde::unexpected_unsigned(v), expecting()));
    }
    out = static_cast<T>(v);
  }
  T out{};
};

class BoolVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a boolean"; }
  void visit_bool(bool v) override { out = v; }
  bool out = false;
};

class F64Visitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "f64"; }
  void visit_f64(double v) override { out = v; }
  void visit_i64(int64_t v) override { out = static_cast<double>(v); }
  void visit_u64(uint64_t v) override { out = static_cast<double>(v); }
  double out = 0;
};

// Bytes given as a byte string, or as a sequence of byte values (their JSON tree form).
class BytesVisitor final : public serde::Visitor {
 public:
  explicit BytesVisitor(std::string expecting) : expecting_(std::move(expecting)) {}
  std::string expecting() const override { return expecting_; }
  void visit_bytes(std::span<const uint8_t> v) override { out.assign(v.begin(), v.end()); }
  void visit_seq(serde::SeqAccess& seq) override {
    while (serde::Deserializer* d = seq.next_element()) out.push_back(read<uint8_t>(*d));
  }
  std::vector<uint8_t> out;

 private:
  std::string expecting_;
};

}  // namespace record_detail

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Serde<bool> {
  static void serialize(bool v, serde::Serializer& s) { s.serialize_bool(v); }
  static bool deserialize(serde::Deserializer& d) {
    record_detail::BoolVisitor v;
    d.deserialize_bool(v);
    return v.out;
  }
};

template <typename T>
struct Serde<T, std::enable_if_t<record_detail::is_record_integer<T>()>> {
  static void serialize(T v, serde::Serializer& s) {
    if constexpr (std::is_signed_v<T>) {
      s.serialize_i64(static_cast<int64_t>(v));
    } else {
      s.serialize_u64(static_cast<uint64_t>(v));
    }
  }
  static T deserialize(serde::Deserializer& d) {
    record_detail::IntVisitor<T> v;
    d.deserialize_int(record_detail::int_type_of<T>(), v);
    return v.out;
  }
};

template <>
struct Serde<double> {
  static void serialize(double v, serde::Serializer& s) { s.serialize_f64(v); }
  static double deserialize(serde::Deserializer& d) {
    record_detail::F64Visitor v;
    d.deserialize_f64(v);
    return v.out;
  }
};

template <>
struct Serde<std::string> {
  static void serialize(const std::string& v, serde::Serializer& s) { s.serialize_str(v); }
  static std::string deserialize(serde::Deserializer& d) {
    record_detail::TextVisitor v("a string");
    d.deserialize_string(v);
    return std::move(v.text);
  }
};

template <>
struct Serde<ByteBuf> {
  static void serialize(const ByteBuf& v, serde::Serializer& s) { s.serialize_bytes(v.bytes); }
  static ByteBuf deserialize(serde::Deserializer& d) {
    record_detail::BytesVisitor v("byte array");
    d.deserialize_byte_buf(v);
    return ByteBuf{std::move(v.out)};
  }
};

// A fixed-length byte array (digests): Bytes of exactly N bytes.
template <size_t N>
struct Serde<std::array<uint8_t, N>> {
  static void serialize(const std::array<uint8_t, N>& v, serde::Serializer& s) { s.serialize_bytes(v); }
  static std::array<uint8_t, N> deserialize(serde::Deserializer& d) {
    std::string expected = "a byte array of length " + std::to_string(N);
    record_detail::BytesVisitor v(expected);
    d.deserialize_bytes(v);
    if (v.out.size() != N) de::fail_custom(json::invalid_length(v.out.size(), expected));
    std::array<uint8_t, N> out{};
    std::copy(v.out.begin(), v.out.end(), out.begin());
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Containers

template <typename T>
struct Serde<std::optional<T>> {
  static void serialize(const std::optional<T>& v, serde::Serializer& s) {
    if (v) {
      s.serialize_some(Item<T>(*v));
    } else {
      s.serialize_none();
    }
  }
  static std::optional<T> deserialize(serde::Deserializer& d) {
    struct V final : serde::Visitor {
      std::string expecting() const override { return "option"; }
      void visit_none() override {}
      void visit_unit() override {}
      void visit_some(serde::Deserializer& inner) override { out = read<T>(inner); }
      std::optional<T> out;
    } v;
    d.deserialize_option(v);
    return std::move(v.out);
  }
};

template <typename T>
struct Serde<std::vector<T>> {
  static void serialize(const std::vector<T>& v, serde::Serializer& s) {
    auto seq = s.serialize_seq(v.size());
    for (const T& e : v) seq->serialize_element(Item<T>(e));
    seq->end();
  }
  static std::vector<T> deserialize(serde::Deserializer& d) {
    struct V final : serde::Visitor {
      std::string expecting() const override { return "a sequence"; }
      void visit_seq(serde::SeqAccess& seq) override {
        // The count is exact for document values; other formats' hints are capped.
        out.reserve(std::min<size_t>(seq.size_hint().value_or(0), 4096));
        while (serde::Deserializer* e = seq.next_element()) out.push_back(read<T>(*e));
      }
      std::vector<T> out;
    } v;
    d.deserialize_seq(v);
    return std::move(v.out);
  }
};

template <typename... Ts>
struct Serde<std::tuple<Ts...>> {
  static constexpr size_t N = sizeof...(Ts);
  static void serialize(const std::tuple<Ts...>& v, serde::Serializer& s) {
    auto seq = s.serialize_tuple(N);
    std::apply([&](const auto&... e) { (seq->serialize_element(Item<std::decay_t<decltype(e)>>(e)), ...); }, v);
    seq->end();
  }
  static std::tuple<Ts...> deserialize(serde::Deserializer& d) {
    struct V final : serde::Visitor {
      std::string expecting() const override { return "a tuple of size " + std::to_string(N); }
      void visit_seq(serde::SeqAccess& seq) override {
        size_t i = 0;
        std::apply(
            [&](auto&... e) {
              (
                  [&] {
                    serde::Deserializer* d = seq.next_element();
                    if (d == nullptr) de::fail_custom(json::invalid_length(i, expecting()));
                    e = read<std::decay_t<decltype(e)>>(*d);
                    ++i;
                  }(),
                  ...);
            },
            out);
      }
      std::tuple<Ts...> out;
    } v;
    d.deserialize_tuple(N, v);
    return std::move(v.out);
  }
};

template <typename A, typename B>
struct Serde<std::pair<A, B>> {
  static void serialize(const std::pair<A, B>& v, serde::Serializer& s) {
    Serde<std::tuple<A, B>>::serialize(std::tuple<A, B>(v.first, v.second), s);
  }
  static std::pair<A, B> deserialize(serde::Deserializer& d) {
    auto [a, b] = Serde<std::tuple<A, B>>::deserialize(d);
    return {std::move(a), std::move(b)};
  }
};

template <typename K, typename T, typename Cmp>
struct Serde<std::map<K, T, Cmp>> {
  static void serialize(const std::map<K, T, Cmp>& v, serde::Serializer& s) {
    auto map = s.serialize_map(v.size());
    for (const auto& [k, e] : v) {
      map->serialize_key(Item<K>(k));
      map->serialize_value(Item<T>(e));
    }
    map->end();
  }
  static std::map<K, T, Cmp> deserialize(serde::Deserializer& d) {
    struct V final : serde::Visitor {
      std::string expecting() const override { return "a map"; }
      void visit_map(serde::MapAccess& map) override {
        while (serde::Deserializer* k = map.next_key()) {
          K key = read<K>(*k);
          out.insert_or_assign(std::move(key), read<T>(map.next_value()));
        }
      }
      std::map<K, T, Cmp> out;
    } v;
    d.deserialize_map(v);
    return std::move(v.out);
  }
};

// ---------------------------------------------------------------------------------------------
// Value types

template <>
struct Serde<QuorvaValue> {
  static void serialize(const QuorvaValue& v, serde::Serializer& s) { serialize_value(v, s); }
  static QuorvaValue deserialize(serde::Deserializer& d) { return deserialize_value(d); }
};
template <>
struct Serde<QuorvaObject> {
  static void serialize(const QuorvaObject& v, serde::Serializer& s) { ObjectItem(v).serialize(s); }
  static QuorvaObject deserialize(serde::Deserializer& d) { return deserialize_object(d); }
};
template <>
struct Serde<QuorvaArray> {
  static void serialize(const QuorvaArray& v, serde::Serializer& s) { ArrayItem(v).serialize(s); }
  static QuorvaArray deserialize(serde::Deserializer& d) {
    QuorvaValueVisitor v;
    d.deserialize_seq(v);
    QuorvaValue value = v.take();
    if (const QuorvaArray* a = value.as_array()) return *a;
    serde::invalid_type(kind_name(value.kind()), "an array");
  }
};
template <>
struct Serde<FieldName> {
  static void serialize(const FieldName& v, serde::Serializer& s) { s.serialize_str(v.as_str()); }
  static FieldName deserialize(serde::Deserializer& d) { return deserialize_field_name(d); }
};
template <>
struct Serde<json::Value> {
  static void serialize(const json::Value& v, serde::Serializer& s) { serde::serialize_json(v, s); }
  static json::Value deserialize(serde::Deserializer& d) { return serde::deserialize_json(d); }
};

// ---------------------------------------------------------------------------------------------
// Records and tagged enums

template <Record T>
struct Serde<T> {
  static void serialize(const T& v, serde::Serializer& s) {
    auto m = s.serialize_struct(T::kRecordName, record_detail::field_count<T>());
    record_detail::write_fields(v, *m);
    m->end();
  }
  static T deserialize(serde::Deserializer& d) {
    record_detail::RecordVisitor<T> v;
    d.deserialize_struct(T::kRecordName, record_detail::RecordVisitor<T>::kNames, v);
    return std::move(v.out);
  }
};

template <TaggedEnum T>
struct Serde<T> {
  static void serialize(const T& v, serde::Serializer& s) {
    const auto& var = static_cast<const record_detail::VariantOf<T>&>(v);
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          auto m = s.serialize_struct(T::kEnumName, 1 + record_detail::field_count<A>());
          m->serialize_field(T::kTagKey, serde::Str(T::kVariantNames[var.index()]));
          record_detail::write_fields(alt, *m);
          m->end();
        },
        var);
  }
  static T deserialize(serde::Deserializer& d) {
    record_detail::TaggedEnumVisitor<T> v;
    d.deserialize_any(v);
    return std::move(*v.out);
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points. Failures are thrown as `errors::Error`: rooted at a `ser::Error` / `de::Error`,
// or the wrapped error itself (a limit error keeps its metadata).

template <typename T>
QuorvaValue to_value(const T& v) {
  ValueSerializer s;
  Serde<T>::serialize(v, s);
  return s.take();
}
// Fails with "Value must be an Object" for a record that writes anything else.
template <typename T>
QuorvaObject to_object(const T& v) {
  return to_value(v).into_object();
}
template <typename T>
T from_value(const QuorvaValue& v) {
  ValueDeserializer d(v);
  return Serde<T>::deserialize(d);
}
// Reads from any value representation (a packed value opened in place, for one).
template <typename T, ValueView V>
T from_view(V view) {
  BasicValueDeserializer<V> d(std::move(view));
  return Serde<T>::deserialize(d);
}

// The same records as JSON trees.
template <typename T>
json::Value to_json(const T& v) {
  serde::JsonTreeSerializer s;
  Serde<T>::serialize(v, s);
  return s.take();
}
template <typename T>
T from_json(const json::Value& j) {
  serde::JsonValueDeserializer d(j);
  return Serde<T>::deserialize(d);
}

}  // namespace quorva::value
