#pragma once
// Index ranges: the comparisons of indexed fields a query reads one index with, and their
// compilation into the one interval of encoded index keys they select.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/interval/interval.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "common/types/maybe_value.h"
#include "value/field_name.h"

namespace quorva::common::query {

using interval::Order;
using types::IndexedFields;
using types::IndexName;
using types::MaybeValue;

// One comparison of an indexed field with a value (undefined matches documents lacking it).
struct IndexRangeExpression {
  enum class Kind : uint8_t { Eq, Gt, Gte, Lt, Lte };

  Kind kind;
  value::FieldPath path;
  MaybeValue value;

  static IndexRangeExpression eq(value::FieldPath p, MaybeValue v) {
    return {Kind::Eq, std::move(p), std::move(v)};
  }
  static IndexRangeExpression gt(value::FieldPath p, MaybeValue v) {
    return {Kind::Gt, std::move(p), std::move(v)};
  }
  static IndexRangeExpression gte(value::FieldPath p, MaybeValue v) {
    return {Kind::Gte, std::move(p), std::move(v)};
  }
  static IndexRangeExpression lt(value::FieldPath p, MaybeValue v) {
    return {Kind::Lt, std::move(p), std::move(v)};
  }
  static IndexRangeExpression lte(value::FieldPath p, MaybeValue v) {
    return {Kind::Lte, std::move(p), std::move(v)};
  }

  friend bool operator==(const IndexRangeExpression&, const IndexRangeExpression&) = default;
};
// "Eq", "Gt", "Gte", "Lt", "Lte".
std::string_view index_range_kind_name(IndexRangeExpression::Kind kind);

class IndexRange {
 public:
  IndexName index_name;
  // In the order the developer wrote them.
  std::vector<IndexRangeExpression> range;
  Order order = Order::Asc;

  // The one interval of encoded index keys (common/index) that `range` selects on an index over
  // `fields` (the document id being the implicit last field). `order` does not change it; an
  // empty range gives the full interval.
  //
  // Developer errors (BadRequest), the first met in this order: "AlreadyDefinedBound" (a second
  // equality on a path, a second lower or upper bound, or an equality and a bound on one path),
  // "BoundsOnMultipleFields" (lower and upper bounds on different paths), "FieldNotInIndex" (a
  // path the index lacks; with several, the smallest path), "InvalidIndexRange" (the equalities
  // are not a gap-free prefix of the index's fields, or the bound is not on the field right after
  // them). Plain errors for an index whose fields repeat.
  interval::Interval compile(const IndexedFields& fields) const;

  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// The fields a query uses, displayed like an index's fields: ["a.b", "c"].
struct QueryFields {
  std::vector<value::FieldPath> fields;
  std::string display() const;
};

// A field path in its message form: the dotted text in double quotes.
std::string quoted_path(const value::FieldPath& path);

}  // namespace quorva::common::query
