#include "shape_inference/subtype.h"

#include "shape_inference/object.h"
#include "shape_inference/union.h"

namespace quorva::shape_inference {

namespace {

using Object = ObjectShape<ProdConfig, uint64_t>;
using Record = RecordShape<ProdConfig, uint64_t>;

std::optional<CountedEnum> merge_object_into_object(const Object& a, const Object& b) {
  Object out;
  out.fields.reserve(b.fields.size());
  size_t i = 0, j = 0;
  const auto& fa = a.fields;
  const auto& fb = b.fields;
  while (i < fa.size() || j < fb.size()) {
    int c = i == fa.size() ? 1 : j == fb.size() ? -1 : compare_names(fa[i].first.as_str(), fb[j].first.as_str());
    if (c < 0) return std::nullopt;
    if (c > 0) {
      if (!fb[j].second.optional) return std::nullopt;
      out.fields.push_back(fb[j]);
      ++j;
      continue;
    }
    const auto& x = fa[i].second;
    const auto& y = fb[j].second;
    if (x.optional && !y.optional) return std::nullopt;
    auto merged = merge_if_subtype(x.value_shape, y.value_shape);
    if (!merged) return std::nullopt;
    out.fields.push_back({fb[j].first, {std::move(*merged), y.optional}});
    ++i;
    ++j;
  }
  return make_object(std::move(out));
}

std::optional<CountedEnum> merge_object_into_record(const Object& a, const Record& r) {
  CountedShape key = r.field;
  CountedShape val = r.value;
  for (const auto& [name, f] : a.fields) {
    auto name_shape = CountedShape::make(string_shape_of<ProdConfig, uint64_t>(name.as_str()),
                                         f.value_shape.num_values());
    auto k = merge_if_subtype(name_shape, key);
    if (!k) return std::nullopt;
    auto v = merge_if_subtype(f.value_shape, val);
    if (!v) return std::nullopt;
    key = std::move(*k);
    val = std::move(*v);
  }
  return make_record<ProdConfig, uint64_t>({std::move(key), std::move(val)});
}

}  // namespace

std::optional<CountedShape> merge_if_subtype(const CountedShape& a, const CountedShape& b) {
  const ShapeKind ak = a.kind(), bk = b.kind();
  if (ak == ShapeKind::Never) {
    return CountedShape::make(b.variant(), add_counts(a.num_values(), b.num_values()));
  }
  if (ak == ShapeKind::Union && bk == ShapeKind::Union) {
    // Merging member by member into a union replaces one of its members each time; a member
    // lands in the one member that accepts it (members neither overlap nor contain each other),
    // so all replacements can be made in one builder and the union built once.
    UnionBuilder builder = UnionBuilder::from_union(b.variant().union_shape());
    for (const auto& m : a.variant().union_shape().variants) {
      bool merged = false;
      for (size_t i = 0; i < builder.members().size(); ++i) {
        auto r = merge_if_subtype(m, builder.members()[i]);
        if (!r) continue;
        builder.replace_at(i, std::move(*r));
        merged = true;
        break;
      }
      if (!merged) return std::nullopt;
    }
    return std::move(builder).build();
  }
  if (ak == ShapeKind::Union) {
    CountedShape acc = b;
    for (const auto& m : a.variant().union_shape().variants) {
      auto r = merge_if_subtype(m, acc);
      if (!r) return std::nullopt;
      acc = std::move(*r);
    }
    return acc;
  }
  if (bk == ShapeKind::Unknown) {
    return CountedShape::make(b.variant(), add_counts(a.num_values(), b.num_values()));
  }
  if (bk == ShapeKind::Union) {
    const auto& members = b.variant().union_shape().variants;
    for (size_t i = 0; i < members.size(); ++i) {
      auto r = merge_if_subtype(a, members[i]);
      if (!r) continue;
      // A merge keeps the member's structure and only raises counts.
      return UnionBuilder::rebuild_with(b.variant().union_shape(), i, std::move(*r));
    }
    return std::nullopt;
  }
  const uint64_t total = add_counts(a.num_values(), b.num_values());
  switch (ak) {
    case ShapeKind::Array: {
      if (bk != ShapeKind::Array) return std::nullopt;
      auto e = merge_if_subtype(a.variant().array().element, b.variant().array().element);
      if (!e) return std::nullopt;
      return CountedShape::make(CountedEnum::array({std::move(*e)}), total);
    }
    case ShapeKind::Object: {
      std::optional<CountedEnum> v;
      if (bk == ShapeKind::Object) {
        v = merge_object_into_object(a.variant().object(), b.variant().object());
      } else if (bk == ShapeKind::Record) {
        v = merge_object_into_record(a.variant().object(), b.variant().record());
      }
      if (!v) return std::nullopt;
      return CountedShape::make(std::move(*v), total);
    }
    case ShapeKind::Record: {
      if (bk != ShapeKind::Record) return std::nullopt;
      const auto& x = a.variant().record();
      const auto& y = b.variant().record();
      auto k = merge_if_subtype(x.field, y.field);
      if (!k) return std::nullopt;
      auto v = merge_if_subtype(x.value, y.value);
      if (!v) return std::nullopt;
      return CountedShape::make(make_record<ProdConfig, uint64_t>({std::move(*k), std::move(*v)}),
                                total);
    }
    default:
      // Scalars, floats and strings: the other side's variant when the subtype rule holds.
      if (!detail::direct_subtype(a.variant(), b.variant())) return std::nullopt;
      return CountedShape::make(b.variant(), total);
  }
}

}  // namespace quorva::shape_inference
