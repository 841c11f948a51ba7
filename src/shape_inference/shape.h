#pragma once
// The shape model: an inferred type of a set of document values.
//
// A `Shape` is a `ShapeEnum` (one of 20 variants, in the order of `ShapeKind`) plus, in counted
// shapes, `num_values`: how many values it describes. Table shapes are counted
// (`CountedShape`); the shapes read from the text form of generated schemas are uncounted
// (`StructureShape`). A tree is of one form throughout.
//
// Counts inside a counted shape: an object field counts the described objects that have it, an
// array element counts elements over all described arrays, a record's `field` and `value` count
// name/value pairs, a union counts the sum of its members.
//
// Shapes are immutable values. Payload-less variants, ids and literals are held inline; arrays,
// objects, records and unions sit in reference-counted nodes that copies share, so copying a
// shape never copies a tree and new shapes reuse unchanged subtrees.
//
// Invariants of counted shapes (checked by `Shape::make`, broken ones are programming errors):
// count 0 only on `Never` or `Unknown`; objects pass `validate_value_counts`; the payload
// constructors (object.h, union.h) check the rest.
//
// Order (`cmp`): by variant number, then payload (literal bytes, table number, element, field
// entries name/value_shape/optional, record field then value, union members), then, in counted
// shapes, by `num_values`. Equality is that order's equality.
#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/panic.h"
#include "shape_inference/config.h"
#include "value/field_name.h"
#include "value/rc.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::shape_inference {

enum class ShapeKind : uint8_t {
  Never,
  Null,
  Int64,
  NegativeInf,
  PositiveInf,
  NegativeZero,
  NaN,
  NormalFloat64,
  Float64,
  Boolean,
  StringLiteral,
  Id,
  FieldName,
  String,
  Bytes,
  Array,
  Object,
  Record,
  Union,
  Unknown,
};
inline constexpr size_t kShapeKindCount = 20;
// The variant's name as the JSON form writes it ("Never", ..., "Unknown").
std::string_view kind_name(ShapeKind kind);
inline bool is_payloadless(ShapeKind k) {
  return k != ShapeKind::StringLiteral && k != ShapeKind::Id && k != ShapeKind::Array &&
         k != ShapeKind::Object && k != ShapeKind::Record && k != ShapeKind::Union;
}
inline bool is_float_kind(ShapeKind k) {
  return k >= ShapeKind::NegativeInf && k <= ShapeKind::Float64;
}
inline bool is_string_kind(ShapeKind k) {
  return k >= ShapeKind::StringLiteral && k <= ShapeKind::String;
}

namespace detail {
// Big-endian loads: integers that order like the bytes they hold.
inline uint64_t load_be64(const char* p) noexcept {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}
inline uint64_t load_be32(const char* p) noexcept {
  uint32_t x;
  std::memcpy(&x, p, 4);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
  return x;
}
// A key of the `n` (1 to 7) bytes at `p`: keys of texts of one length order like the texts.
inline uint64_t short_key(const char* p, size_t n) noexcept {
  if (n >= 4) return load_be32(p) << 32 | load_be32(p + n - 4);
  const auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 16 | b(n >> 1) << 8 | b(n - 1);
}
}  // namespace detail

// Three-way comparison of two names by their bytes (unsigned, a proper prefix first). Field names
// are short and the walks over two sorted field lists compare every name, mostly equal ones:
// eight bytes at a time, the rest in one step (overlapping loads, no call and no byte loop).
inline int compare_names(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  uint64_t x = 0, y = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x = detail::load_be64(a.data() + i);
    y = detail::load_be64(b.data() + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < n) {
    if (n >= 8) {
      // The last eight bytes; those before `i` are already known equal.
      x = detail::load_be64(a.data() + n - 8);
      y = detail::load_be64(b.data() + n - 8);
    } else {
      x = detail::short_key(a.data(), n);
      y = detail::short_key(b.data(), n);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The count of uncounted shapes: nothing.
struct Uncounted {
  friend constexpr bool operator==(Uncounted, Uncounted) = default;
  friend constexpr std::strong_ordering operator<=>(Uncounted, Uncounted) = default;
};
template <class N>
inline constexpr bool kCounted = std::is_same_v<N, uint64_t>;

// Adds two counts; an overflow is refused with an error (counts read back from stored JSON can be
// anything, and no sum of them may end the process).
[[noreturn]] void count_overflow(uint64_t a, uint64_t b);
inline uint64_t add_counts(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) count_overflow(a, b);
  return sum;
}

template <class C, class N>
class Shape;

struct StringLiteralShape {
  value::QuorvaString literal;
};

template <class C, class N>
struct ArrayShape {
  Shape<C, N> element;
};

template <class C, class N>
struct ObjectField {
  // Overlapping: the flag sits in the shape's tail padding.
  [[no_unique_address]] Shape<C, N> value_shape;
  bool optional = false;
};

template <class C, class N>
using FieldEntry = std::pair<value::IdentifierFieldName, ObjectField<C, N>>;

// Fields ordered by the bytes of their names (a sorted vector: at most 64 entries).
template <class C, class N>
struct ObjectShape {
  std::vector<FieldEntry<C, N>> fields;

  const ObjectField<C, N>* find(std::string_view name) const {
    auto it = std::lower_bound(fields.begin(), fields.end(), name,
                               [](const FieldEntry<C, N>& e, std::string_view n) {
                                 return e.first.as_str() < n;
                               });
    if (it == fields.end() || it->first.as_str() != name) return nullptr;
    return &it->second;
  }
};

template <class C, class N>
struct RecordShape {
  Shape<C, N> field;
  Shape<C, N> value;
};

// Members in shape order, no two equal.
template <class C, class N>
struct UnionShape {
  std::vector<Shape<C, N>> variants;
};

template <class T>
struct ShapeNode : value::detail::RcHeader {
  explicit ShapeNode(T p) : payload(std::move(p)) {}
  T payload;
};

template <class C, class N>
class ShapeEnum {
 public:
  using Array = ArrayShape<C, N>;
  using Object = ObjectShape<C, N>;
  using Record = RecordShape<C, N>;
  using Union = UnionShape<C, N>;

  // Never.
  ShapeEnum() noexcept {}
  ShapeEnum(const ShapeEnum& o) noexcept { copy_from(o); }
  ShapeEnum(ShapeEnum&& o) noexcept { steal(o); }
  ShapeEnum& operator=(const ShapeEnum& o) noexcept {
    if (this != &o) {
      ShapeEnum copy(o);  // first: `o` may live inside the payload about to be released
      if (owns_payload(kind_)) release();
      steal(copy);
    }
    return *this;
  }
  ShapeEnum& operator=(ShapeEnum&& o) noexcept {
    if (this != &o) {
      // Taken first: `o` may live inside the payload about to be released.
      ShapeEnum moved(std::move(o));
      if (owns_payload(kind_)) release();
      steal(moved);
    }
    return *this;
  }
  ~ShapeEnum() {
    if (owns_payload(kind_)) release();
  }

  // A variant without payload (Never, Null, Int64, the floats, Boolean, FieldName, String, Bytes,
  // Unknown).
  static ShapeEnum of(ShapeKind kind) {
    QUORVA_CHECK(is_payloadless(kind), "ShapeEnum::of needs a variant without payload");
    ShapeEnum e;
    e.kind_ = kind;
    return e;
  }
  static ShapeEnum string_literal(StringLiteralShape s) {
    ShapeEnum e;
    new (&e.p_.literal) value::QuorvaString(std::move(s.literal));
    e.kind_ = ShapeKind::StringLiteral;
    return e;
  }
  static ShapeEnum id(value::TableNumber t) {
    ShapeEnum e;
    e.p_.table = t.value();
    e.kind_ = ShapeKind::Id;
    return e;
  }
  static ShapeEnum array(Array a) { return boxed(ShapeKind::Array, std::move(a)); }
  // The payload constructors of object.h and union.h check their invariants before calling these.
  static ShapeEnum object_unchecked(Object o) { return boxed(ShapeKind::Object, std::move(o)); }
  static ShapeEnum record_unchecked(Record r) { return boxed(ShapeKind::Record, std::move(r)); }
  static ShapeEnum union_unchecked(Union u) { return boxed(ShapeKind::Union, std::move(u)); }

  ShapeKind kind() const { return kind_; }
  bool is(ShapeKind k) const { return kind_ == k; }

  StringLiteralShape string_literal() const { return {literal()}; }
  // The literal of a StringLiteral; the empty text for every other variant.
  const value::QuorvaString& literal() const {
    if (kind_ == ShapeKind::StringLiteral) return p_.literal;
    static const value::QuorvaString kEmpty;
    return kEmpty;
  }
  value::TableNumber table_number() const {
    return value::TableNumber::try_from(kind_ == ShapeKind::Id ? p_.table : 0);
  }
  const Array& array() const { return payload<Array>(ShapeKind::Array); }
  const Object& object() const { return payload<Object>(ShapeKind::Object); }
  const Record& record() const { return payload<Record>(ShapeKind::Record); }
  const Union& union_shape() const { return payload<Union>(ShapeKind::Union); }

  // Whether both hold the very same node (or are the same payload-less variant).
  bool same_node(const ShapeEnum& o) const {
    if (kind_ != o.kind_) return false;
    if (has_node(kind_)) return p_.node == o.p_.node;
    return is_payloadless(kind_);
  }

 private:
  // StringLiteral holds a string, Array to Union a node; every other variant nothing to free.
  static bool owns_payload(ShapeKind k) {
    constexpr uint32_t kOwning = 1u << static_cast<int>(ShapeKind::StringLiteral) |
                                 1u << static_cast<int>(ShapeKind::Array) |
                                 1u << static_cast<int>(ShapeKind::Object) |
                                 1u << static_cast<int>(ShapeKind::Record) |
                                 1u << static_cast<int>(ShapeKind::Union);
    return (kOwning >> static_cast<int>(k)) & 1u;
  }
  // Array, Object, Record and Union are adjacent in the variant order.
  static bool has_node(ShapeKind k) { return k >= ShapeKind::Array && k <= ShapeKind::Union; }
  template <class T>
  static ShapeEnum boxed(ShapeKind kind, T payload) {
    ShapeEnum e;
    e.p_.node = new ShapeNode<T>(std::move(payload));
    e.kind_ = kind;
    return e;
  }
  template <class T>
  const T& payload(ShapeKind kind) const {
    QUORVA_CHECK(kind_ == kind, "shape payload of another variant");
    return static_cast<const ShapeNode<T>*>(p_.node)->payload;
  }
  // Both expect this to hold no payload (freshly made or released).
  void copy_from(const ShapeEnum& o) noexcept {
    kind_ = o.kind_;
    if (kind_ == ShapeKind::StringLiteral) {
      new (&p_.literal) value::QuorvaString(o.p_.literal);
    } else {
      p_.raw = o.p_.raw;
      if (has_node(kind_)) p_.node->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void steal(ShapeEnum& o) noexcept {
    kind_ = o.kind_;
    if (kind_ == ShapeKind::StringLiteral) {
      new (&p_.literal) value::QuorvaString(std::move(o.p_.literal));
      o.p_.literal.~QuorvaString();
    } else {
      p_.raw = o.p_.raw;
    }
    o.p_.raw = 0;
    o.kind_ = ShapeKind::Never;
  }
  [[gnu::noinline]] void release() noexcept {
    if (has_node(kind_)) {
      if (p_.node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_node();
    } else if (kind_ == ShapeKind::StringLiteral) {
      p_.literal.~QuorvaString();
    }
    p_.raw = 0;
    kind_ = ShapeKind::Never;
  }
  // Frees the node whose last reference was just dropped.
  [[gnu::noinline]] void destroy_node() noexcept {
    switch (kind_) {
      case ShapeKind::Array: delete static_cast<ShapeNode<Array>*>(p_.node); break;
      case ShapeKind::Object: delete static_cast<ShapeNode<Object>*>(p_.node); break;
      case ShapeKind::Record: delete static_cast<ShapeNode<Record>*>(p_.node); break;
      case ShapeKind::Union: delete static_cast<ShapeNode<Union>*>(p_.node); break;
      default: break;
    }
  }

  // The payload first and the kind last leaves tail padding that `Shape` and `ObjectField` fill
  // (a field's shape, count and flag take three words).
  union Payload {
    Payload() noexcept : raw(0) {}
    ~Payload() {}
    uint64_t raw;                        // payload-less variants: 0
    uint32_t table;                      // Id
    value::QuorvaString literal;         // StringLiteral (one reference-counted pointer)
    value::detail::RcHeader* node;       // Array, Object, Record, Union
  } p_;
  static_assert(sizeof(value::QuorvaString) == sizeof(uint64_t));
  ShapeKind kind_ = ShapeKind::Never;
};

template <class C, class N>
void validate_value_counts(const ObjectShape<C, N>& object, uint64_t count);

template <class C, class N>
class Shape {
 public:
  using Enum = ShapeEnum<C, N>;

  // The empty shape (Never, count 0 in counted shapes).
  Shape() = default;

  // A counted shape from a variant and its count; checks the invariants of counted shapes.
  static Shape make(const Enum& variant, N num_values) {
    check(variant, num_values);
    return Shape(variant, num_values);
  }
  static Shape make(Enum&& variant, N num_values) {
    check(variant, num_values);
    return Shape(std::move(variant), num_values);
  }
  // An uncounted shape.
  static Shape structure(Enum variant) {
    static_assert(!kCounted<N>, "counted shapes are made with a count");
    return Shape(std::move(variant), Uncounted{});
  }

  const Enum& variant() const { return variant_; }
  ShapeKind kind() const { return variant_.kind(); }
  N num_values() const { return num_values_; }
  bool is_empty() const {
    static_assert(kCounted<N>);
    return num_values_ == 0;
  }

 private:
  Shape(const Enum& variant, N n) : num_values_(n), variant_(variant) {}
  Shape(Enum&& variant, N n) : num_values_(n), variant_(std::move(variant)) {}
  static void check(const Enum& variant, N num_values) {
    if constexpr (kCounted<N>) {
      if (num_values == 0) {
        QUORVA_CHECK(variant.is(ShapeKind::Never) || variant.is(ShapeKind::Unknown),
                     "assertion failed: matches!(variant, ShapeEnum::Never | ShapeEnum::Unknown)");
      }
      if (variant.is(ShapeKind::Object)) validate_value_counts(variant.object(), num_values);
    }
  }
  // The count first: the variant's tail padding then stays free for `ObjectField::optional`.
  [[no_unique_address]] N num_values_{};
  [[no_unique_address]] Enum variant_;
};

using CountedShape = Shape<ProdConfig, uint64_t>;
using StructureShape = Shape<ProdConfig, Uncounted>;
using CountedEnum = ShapeEnum<ProdConfig, uint64_t>;
using StructureEnum = ShapeEnum<ProdConfig, Uncounted>;

// ---------------------------------------------------------------------------------------------
// Order and equality

template <class C, class N>
std::strong_ordering cmp(const Shape<C, N>& a, const Shape<C, N>& b);

template <class C, class N>
std::strong_ordering cmp(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b) {
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  if (a.same_node(b)) return std::strong_ordering::equal;
  switch (a.kind()) {
    case ShapeKind::StringLiteral:
      return a.literal().as_str().compare(b.literal().as_str()) <=> 0;
    case ShapeKind::Id:
      return a.table_number() <=> b.table_number();
    case ShapeKind::Array:
      return cmp(a.array().element, b.array().element);
    case ShapeKind::Object: {
      const auto& fa = a.object().fields;
      const auto& fb = b.object().fields;
      size_t n = std::min(fa.size(), fb.size());
      for (size_t i = 0; i < n; ++i) {
        if (auto c = fa[i].first <=> fb[i].first; c != 0) return c;
        if (auto c = cmp(fa[i].second.value_shape, fb[i].second.value_shape); c != 0) return c;
        if (auto c = fa[i].second.optional <=> fb[i].second.optional; c != 0) return c;
      }
      return fa.size() <=> fb.size();
    }
    case ShapeKind::Record: {
      if (auto c = cmp(a.record().field, b.record().field); c != 0) return c;
      return cmp(a.record().value, b.record().value);
    }
    case ShapeKind::Union: {
      const auto& va = a.union_shape().variants;
      const auto& vb = b.union_shape().variants;
      size_t n = std::min(va.size(), vb.size());
      for (size_t i = 0; i < n; ++i) {
        if (auto c = cmp(va[i], vb[i]); c != 0) return c;
      }
      return va.size() <=> vb.size();
    }
    default:
      return std::strong_ordering::equal;
  }
}

template <class C, class N>
std::strong_ordering cmp(const Shape<C, N>& a, const Shape<C, N>& b) {
  if (auto c = cmp(a.variant(), b.variant()); c != 0) return c;
  return a.num_values() <=> b.num_values();
}

template <class C, class N>
bool operator==(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b) {
  return cmp(a, b) == 0;
}
template <class C, class N>
std::strong_ordering operator<=>(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b) {
  return cmp(a, b);
}
template <class C, class N>
bool operator==(const Shape<C, N>& a, const Shape<C, N>& b) {
  return cmp(a, b) == 0;
}
template <class C, class N>
std::strong_ordering operator<=>(const Shape<C, N>& a, const Shape<C, N>& b) {
  return cmp(a, b);
}

// A sorted, duplicate-free list of shapes (the ordered sets of the model).
template <class S>
bool sorted_insert(std::vector<S>& set, S item) {
  auto it = std::lower_bound(set.begin(), set.end(), item,
                             [](const S& a, const S& b) { return cmp(a, b) < 0; });
  if (it != set.end() && cmp(*it, item) == 0) return false;
  set.insert(it, std::move(item));
  return true;
}
template <class S>
bool sorted_erase(std::vector<S>& set, const S& item) {
  auto it = std::lower_bound(set.begin(), set.end(), item,
                             [](const S& a, const S& b) { return cmp(a, b) < 0; });
  if (it == set.end() || cmp(*it, item) != 0) return false;
  set.erase(it);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Counted object invariants (object.h has the constructors)

template <class C, class N>
void validate_value_counts(const ObjectShape<C, N>& object, uint64_t count) {
  for (const auto& [name, field] : object.fields) {
    if (field.optional) {
      QUORVA_CHECK(field.value_shape.num_values() < count,
                   "assertion failed: field.value_shape.num_values() < num_values");
    } else {
      QUORVA_CHECK(field.value_shape.num_values() == count,
                   "assertion failed: field.value_shape.num_values() == num_values");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Field and element shapes of uncounted shapes

// The shapes a field of a value of `shape` can have (references into `shape`, in shape order).
template <class C, class N>
void object_field_into(const Shape<C, N>& shape, std::string_view name,
                       std::vector<const Shape<C, N>*>& out);
template <class C, class N>
void array_element_into(const Shape<C, N>& shape, std::vector<const Shape<C, N>*>& out);

namespace detail {
template <class S>
void insert_ref(std::vector<const S*>& set, const S* s) {
  auto it = std::lower_bound(set.begin(), set.end(), s,
                             [](const S* a, const S* b) { return cmp(*a, *b) < 0; });
  if (it != set.end() && cmp(**it, *s) == 0) return;
  set.insert(it, s);
}
}  // namespace detail

template <class C, class N>
void object_field_into(const Shape<C, N>& shape, std::string_view name,
                       std::vector<const Shape<C, N>*>& out) {
  switch (shape.kind()) {
    case ShapeKind::Object:
      // Names that are not identifiers never appear in an object shape, so the lookup misses.
      if (const auto* f = shape.variant().object().find(name)) {
        detail::insert_ref(out, &f->value_shape);
      }
      break;
    case ShapeKind::Record:
      detail::insert_ref(out, &shape.variant().record().value);
      break;
    case ShapeKind::Union:
      for (const auto& m : shape.variant().union_shape().variants) object_field_into(m, name, out);
      break;
    case ShapeKind::Unknown:
      detail::insert_ref(out, &shape);
      break;
    default:
      break;
  }
}

template <class C, class N>
void array_element_into(const Shape<C, N>& shape, std::vector<const Shape<C, N>*>& out) {
  switch (shape.kind()) {
    case ShapeKind::Array:
      detail::insert_ref(out, &shape.variant().array().element);
      break;
    case ShapeKind::Union:
      for (const auto& m : shape.variant().union_shape().variants) array_element_into(m, out);
      break;
    case ShapeKind::Unknown:
      detail::insert_ref(out, &shape);
      break;
    default:
      break;
  }
}

template <class C, class N>
std::vector<const Shape<C, N>*> object_field(const Shape<C, N>& shape, std::string_view name) {
  std::vector<const Shape<C, N>*> out;
  object_field_into(shape, name, out);
  return out;
}
template <class C, class N>
std::vector<const Shape<C, N>*> array_element(const Shape<C, N>& shape) {
  std::vector<const Shape<C, N>*> out;
  array_element_into(shape, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Table shapes (shape.cc)

// The shape of one value, with count 1.
CountedShape shape_of(const value::QuorvaValue& v);
// The shape of `shape`'s values plus `document`.
CountedShape insert(const CountedShape& shape, const value::QuorvaObject& document);
// The shape of `shape`'s values minus `document`; throws "Object with shape {} and id {} not in
// {}" when the document does not fit the shape.
CountedShape remove(const CountedShape& shape, const value::QuorvaObject& document);
// The steps of `remove`: nothing when the value does not fit.
std::optional<CountedShape> remove_value(const CountedShape& shape, const value::QuorvaValue& v);
std::optional<CountedShape> remove_object(const CountedShape& shape, const value::QuorvaObject& o);

}  // namespace quorva::shape_inference
