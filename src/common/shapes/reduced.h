#pragma once
// `ReducedShape`: the simplified shape of a table's documents that the dashboard shows: value
// kinds, object fields with their optional flags, float ranges and document ids by table.
//
// Shapes are immutable values; nested parts sit in shared nodes, so copies are cheap. They are
// totally ordered: first by kind in declaration order, then by contents (ids by table number,
// floats by range, objects field by field — name, then field — arrays by element, records by key
// shape then value field, unions member by member; a sequence that ends first is smaller). A union
// keeps its members sorted in that order without duplicates.
//
// `from_type` (reduce.cc) makes one from an inferred table shape.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "shape_inference/shape.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::common::shapes {

// Whether float values may include NaN, an infinity or negative zero.
struct ReducedFloatRange {
  bool has_special_values = false;
  friend auto operator<=>(const ReducedFloatRange&, const ReducedFloatRange&) = default;
};

struct ReducedField;

class ReducedShape {
 public:
  // Declaration order, which is also the first key of the order of shapes.
  enum class Kind : uint8_t {
    Unknown,
    Never,
    Id,
    Null,
    Int64,
    Float64,
    Boolean,
    String,
    Bytes,
    Object,
    Array,
    Record,
    Union,
  };
  // Fields in ascending byte order of the names.
  using Fields = std::map<value::FieldName, ReducedField, std::less<>>;
  struct RecordParts;

  static ReducedShape unknown();
  static ReducedShape never();
  static ReducedShape id(value::TableNumber table);
  static ReducedShape null();
  static ReducedShape int64();
  static ReducedShape float64(ReducedFloatRange range);
  static ReducedShape boolean();
  static ReducedShape string();
  static ReducedShape bytes();
  static ReducedShape object(Fields fields);
  static ReducedShape array(ReducedShape element);
  static ReducedShape record(ReducedShape key_shape, ReducedField value_shape);
  // The members are sorted and deduplicated; any count is kept as a union (also none or one).
  static ReducedShape union_of(std::vector<ReducedShape> members);

  // The reduction of an inferred table shape. Counts are dropped; the float variants fold into
  // one `Float64` whose flag tells whether NaN, an infinity or -0.0 was seen; a string literal
  // that is the public id of a table for which `table_number_exists` holds becomes that table's
  // `Id`, any other literal a `String`; an id of a table that no longer exists becomes a `String`;
  // the object members of a union merge into one object (a field missing from some member, or
  // inferred optional in one, is optional), every float member into one `Float64`. A reduced
  // union has at least two members: one member is returned alone, none gives `Never`. A record's
  // value field is optional exactly when its keys may be string literals. Never fails.
  static ReducedShape from_type(const shape_inference::CountedShape& shape,
                                const std::function<bool(value::TableNumber)>& table_number_exists);

  Kind kind() const noexcept { return kind_; }

  // Payload accessors; each requires the matching kind.
  value::TableNumber table_number() const { return std::get<value::TableNumber>(p_); }
  ReducedFloatRange float_range() const { return std::get<ReducedFloatRange>(p_); }
  const Fields& fields() const;
  const ReducedShape& element() const;
  const ReducedShape& key_shape() const;
  const ReducedField& value_shape() const;
  const std::vector<ReducedShape>& members() const;

  friend std::strong_ordering operator<=>(const ReducedShape& a, const ReducedShape& b);
  friend bool operator==(const ReducedShape& a, const ReducedShape& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  using Payload = std::variant<std::monostate, value::TableNumber, ReducedFloatRange,
                               std::shared_ptr<const Fields>, std::shared_ptr<const ReducedShape>,
                               std::shared_ptr<const RecordParts>,
                               std::shared_ptr<const std::vector<ReducedShape>>>;
  // Defined below ReducedField: making or dropping a payload needs every alternative complete.
  explicit ReducedShape(Kind kind);
  ReducedShape(Kind kind, Payload p);

  Kind kind_;
  Payload p_;
};

// A shape and whether the field may be absent. Ordered by the flag first (required before
// optional), then by the shape.
struct ReducedField {
  bool optional = false;
  ReducedShape shape;

  friend std::strong_ordering operator<=>(const ReducedField& a, const ReducedField& b) {
    if (auto c = a.optional <=> b.optional; c != 0) return c;
    return a.shape <=> b.shape;
  }
  friend bool operator==(const ReducedField& a, const ReducedField& b) {
    return a.optional == b.optional && a.shape == b.shape;
  }
};

struct ReducedShape::RecordParts {
  ReducedShape key_shape;
  ReducedField value_shape;
};

// Defined here, where every payload type is complete.
inline ReducedShape::ReducedShape(Kind kind) : kind_(kind) {}
inline ReducedShape::ReducedShape(Kind kind, Payload p) : kind_(kind), p_(std::move(p)) {}
inline ReducedShape ReducedShape::unknown() { return ReducedShape(Kind::Unknown); }
inline ReducedShape ReducedShape::never() { return ReducedShape(Kind::Never); }
inline ReducedShape ReducedShape::id(value::TableNumber table) {
  return ReducedShape(Kind::Id, table);
}
inline ReducedShape ReducedShape::null() { return ReducedShape(Kind::Null); }
inline ReducedShape ReducedShape::int64() { return ReducedShape(Kind::Int64); }
inline ReducedShape ReducedShape::float64(ReducedFloatRange range) {
  return ReducedShape(Kind::Float64, range);
}
inline ReducedShape ReducedShape::boolean() { return ReducedShape(Kind::Boolean); }
inline ReducedShape ReducedShape::string() { return ReducedShape(Kind::String); }
inline ReducedShape ReducedShape::bytes() { return ReducedShape(Kind::Bytes); }
inline const ReducedShape::Fields& ReducedShape::fields() const {
  return *std::get<std::shared_ptr<const Fields>>(p_);
}
inline const ReducedShape& ReducedShape::element() const {
  return *std::get<std::shared_ptr<const ReducedShape>>(p_);
}
inline const std::vector<ReducedShape>& ReducedShape::members() const {
  return *std::get<std::shared_ptr<const std::vector<ReducedShape>>>(p_);
}
inline const ReducedShape& ReducedShape::key_shape() const {
  return std::get<std::shared_ptr<const RecordParts>>(p_)->key_shape;
}
inline const ReducedField& ReducedShape::value_shape() const {
  return std::get<std::shared_ptr<const RecordParts>>(p_)->value_shape;
}

}  // namespace quorva::common::shapes
