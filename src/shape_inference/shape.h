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
#include <compare>
#include <cstdint>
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

// Three-way comparison of two names by their bytes. Field names are short: a plain loop beats a
// call to memcmp, and the walks over two sorted field lists compare every name.
inline int compare_names(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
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
uint64_t add_counts(uint64_t a, uint64_t b);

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
  Shape<C, N> value_shape;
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
  ShapeEnum() noexcept = default;
  ShapeEnum(const ShapeEnum& o) noexcept
      : kind_(o.kind_), table_(o.table_), literal_(o.literal_), node_(o.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ShapeEnum(ShapeEnum&& o) noexcept
      : kind_(o.kind_), table_(o.table_), literal_(std::move(o.literal_)),
        node_(std::exchange(o.node_, nullptr)) {}
  ShapeEnum& operator=(const ShapeEnum& o) noexcept {
    ShapeEnum copy(o);
    swap(copy);
    return *this;
  }
  ShapeEnum& operator=(ShapeEnum&& o) noexcept {
    ShapeEnum moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~ShapeEnum() { release(); }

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
    e.kind_ = ShapeKind::StringLiteral;
    e.literal_ = std::move(s.literal);
    return e;
  }
  static ShapeEnum id(value::TableNumber t) {
    ShapeEnum e;
    e.kind_ = ShapeKind::Id;
    e.table_ = t.value();
    return e;
  }
  static ShapeEnum array(Array a) { return boxed(ShapeKind::Array, std::move(a)); }
  // The payload constructors of object.h and union.h check their invariants before calling these.
  static ShapeEnum object_unchecked(Object o) { return boxed(ShapeKind::Object, std::move(o)); }
  static ShapeEnum record_unchecked(Record r) { return boxed(ShapeKind::Record, std::move(r)); }
  static ShapeEnum union_unchecked(Union u) { return boxed(ShapeKind::Union, std::move(u)); }

  ShapeKind kind() const { return kind_; }
  bool is(ShapeKind k) const { return kind_ == k; }

  StringLiteralShape string_literal() const { return {literal_}; }
  const value::QuorvaString& literal() const { return literal_; }
  value::TableNumber table_number() const { return value::TableNumber::try_from(table_); }
  const Array& array() const { return payload<Array>(ShapeKind::Array); }
  const Object& object() const { return payload<Object>(ShapeKind::Object); }
  const Record& record() const { return payload<Record>(ShapeKind::Record); }
  const Union& union_shape() const { return payload<Union>(ShapeKind::Union); }

  // Whether both hold the very same node (or are the same payload-less variant).
  bool same_node(const ShapeEnum& o) const {
    if (kind_ != o.kind_) return false;
    if (node_) return node_ == o.node_;
    return is_payloadless(kind_);
  }

 private:
  template <class T>
  static ShapeEnum boxed(ShapeKind kind, T payload) {
    ShapeEnum e;
    e.kind_ = kind;
    e.node_ = new ShapeNode<T>(std::move(payload));
    return e;
  }
  template <class T>
  const T& payload(ShapeKind kind) const {
    QUORVA_CHECK(kind_ == kind && node_, "shape payload of another variant");
    return static_cast<const ShapeNode<T>*>(node_)->payload;
  }
  void swap(ShapeEnum& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(table_, o.table_);
    std::swap(literal_, o.literal_);
    std::swap(node_, o.node_);
  }
  void release() noexcept {
    if (!node_ || node_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    switch (kind_) {
      case ShapeKind::Array: delete static_cast<ShapeNode<Array>*>(node_); break;
      case ShapeKind::Object: delete static_cast<ShapeNode<Object>*>(node_); break;
      case ShapeKind::Record: delete static_cast<ShapeNode<Record>*>(node_); break;
      case ShapeKind::Union: delete static_cast<ShapeNode<Union>*>(node_); break;
      default: break;
    }
    node_ = nullptr;
  }

  ShapeKind kind_ = ShapeKind::Never;
  uint32_t table_ = 0;              // Id
  value::QuorvaString literal_;     // StringLiteral
  value::detail::RcHeader* node_ = nullptr;  // Array, Object, Record, Union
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
  static Shape make(Enum variant, N num_values) {
    if constexpr (kCounted<N>) {
      if (num_values == 0) {
        QUORVA_CHECK(variant.is(ShapeKind::Never) || variant.is(ShapeKind::Unknown),
                     "assertion failed: matches!(variant, ShapeEnum::Never | ShapeEnum::Unknown)");
      }
      if (variant.is(ShapeKind::Object)) validate_value_counts(variant.object(), num_values);
    }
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
  Shape(Enum variant, N n) : variant_(std::move(variant)), num_values_(n) {}
  Enum variant_;
  [[no_unique_address]] N num_values_{};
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
