#include "common/shapes/reduced.h"

#include <algorithm>

namespace quorva::common::shapes {

ReducedShape ReducedShape::object(Fields fields) {
  return ReducedShape(Kind::Object, std::make_shared<const Fields>(std::move(fields)));
}

ReducedShape ReducedShape::array(ReducedShape element) {
  return ReducedShape(Kind::Array, std::make_shared<const ReducedShape>(std::move(element)));
}

ReducedShape ReducedShape::record(ReducedShape key_shape, ReducedField value_shape) {
  return ReducedShape(Kind::Record, std::make_shared<const RecordParts>(
                                        RecordParts{std::move(key_shape), std::move(value_shape)}));
}

ReducedShape ReducedShape::union_of(std::vector<ReducedShape> members) {
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return ReducedShape(Kind::Union,
                      std::make_shared<const std::vector<ReducedShape>>(std::move(members)));
}

std::strong_ordering operator<=>(const ReducedShape& a, const ReducedShape& b) {
  using Kind = ReducedShape::Kind;
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  switch (a.kind_) {
    case Kind::Id:
      return a.table_number() <=> b.table_number();
    case Kind::Float64:
      return a.float_range() <=> b.float_range();
    case Kind::Object: {
      const auto& fa = a.fields();
      const auto& fb = b.fields();
      if (&fa == &fb) return std::strong_ordering::equal;
      return std::lexicographical_compare_three_way(fa.begin(), fa.end(), fb.begin(), fb.end(),
                                                    [](const auto& x, const auto& y) {
                                                      if (auto c = x.first <=> y.first; c != 0)
                                                        return c;
                                                      return x.second <=> y.second;
                                                    });
    }
    case Kind::Array:
      return a.element() <=> b.element();
    case Kind::Record:
      if (auto c = a.key_shape() <=> b.key_shape(); c != 0) return c;
      return a.value_shape() <=> b.value_shape();
    case Kind::Union: {
      const auto& ma = a.members();
      const auto& mb = b.members();
      if (&ma == &mb) return std::strong_ordering::equal;
      return std::lexicographical_compare_three_way(ma.begin(), ma.end(), mb.begin(), mb.end());
    }
    default:
      return std::strong_ordering::equal;
  }
}

}  // namespace quorva::common::shapes
