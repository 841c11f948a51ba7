#include "shape_inference/union.h"

#include <fmt/format.h>

#include "shape_inference/pretty.h"
#include "shape_inference/subtype.h"
#include "shape_inference/supertype.h"

namespace quorva::shape_inference {

UnionBuilder UnionBuilder::from_union(const UnionShape<ProdConfig, uint64_t>& u) {
  UnionBuilder b;
  b.members_ = u.variants;
  b.from_built_union_ = true;
  return b;
}

void UnionBuilder::replace_at(size_t index, CountedShape replacement) {
  QUORVA_CHECK(index < members_.size(), "assertion failed: builder.remove(union_type)");
  if (replacement.num_values() == 0) {
    members_.erase(members_.begin() + static_cast<ptrdiff_t>(index));
    return;
  }
  // Only counts changed, so the member moves at most a few places to stay in order. Each
  // comparison with a neighbour also tells whether the two became equal (a duplicate member).
  // Without nested shapes the variant alone, which no other member shares, fixes the place.
  const ShapeKind k = replacement.kind();
  members_[index] = std::move(replacement);
  if (k != ShapeKind::Array && k != ShapeKind::Object && k != ShapeKind::Record) return;
  size_t i = index;
  std::strong_ordering c = std::strong_ordering::greater;
  while (i > 0 && (c = cmp(members_[i], members_[i - 1])) < 0) {
    std::swap(members_[i], members_[i - 1]);
    --i;
  }
  QUORVA_CHECK(c != 0, "assertion failed: no_subtypes.insert(merged_shape)");
  c = std::strong_ordering::greater;
  while (i + 1 < members_.size() && (c = cmp(members_[i + 1], members_[i])) < 0) {
    std::swap(members_[i], members_[i + 1]);
    ++i;
  }
  QUORVA_CHECK(c != 0, "assertion failed: no_subtypes.insert(merged_shape)");
}

CountedShape UnionBuilder::rebuild_with(const UnionShape<ProdConfig, uint64_t>& u, size_t index,
                                        CountedShape replacement) {
  const auto& old = u.variants;
  QUORVA_CHECK(index < old.size(), "assertion failed: builder.remove(union_type)");
  if (replacement.num_values() == 0 || old.size() < 2) {
    UnionBuilder b = from_union(u);
    b.replace_at(index, std::move(replacement));
    return std::move(b).build();
  }
  // The replacement has the member's structure, so it stays a valid member: find its place among
  // the others (a few steps at most, by counts), then copy the others around it. A member without
  // nested shapes compares with the others by its variant alone (two members never share one),
  // so it keeps its place.
  size_t at = index;
  const ShapeKind k = replacement.kind();
  const bool nested_counts = k == ShapeKind::Array || k == ShapeKind::Object ||
                             k == ShapeKind::Record;
  std::strong_ordering c = std::strong_ordering::greater;
  while (nested_counts && at > 0 && (c = cmp(replacement, old[at - 1])) < 0) --at;
  QUORVA_CHECK(c != 0, "assertion failed: no_subtypes.insert(merged_shape)");
  if (nested_counts && at == index) {
    c = std::strong_ordering::less;
    while (at + 1 < old.size() && (c = cmp(old[at + 1], replacement)) < 0) ++at;
    QUORVA_CHECK(c != 0, "assertion failed: no_subtypes.insert(merged_shape)");
  }
  uint64_t total = replacement.num_values();
  std::vector<CountedShape> members;
  members.reserve(old.size());
  for (size_t i = 0; i < old.size(); ++i) {
    // Positions of the others in the new order: `at` is taken by the replacement.
    if (i == at && at <= index) members.push_back(std::move(replacement));
    if (i != index) {
      total = add_counts(total, old[i].num_values());
      members.push_back(old[i]);
    }
    if (i == at && at > index) members.push_back(std::move(replacement));
  }
  return CountedShape::make(CountedEnum::union_unchecked({std::move(members)}), total);
}

void UnionBuilder::push_in_place(CountedShape shape) {
  if (shape.num_values() == 0) return;
  from_built_union_ = false;
  if (shape.kind() == ShapeKind::Union) {
    // Keep the members alive while pushing: `shape` owns them.
    CountedShape keep = std::move(shape);
    for (const auto& m : keep.variant().union_shape().variants) push_in_place(m);
    return;
  }
  if (members_.empty()) {
    members_.push_back(std::move(shape));
    return;
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    auto merged = merge_if_subtype(shape, members_[i]);
    if (!merged) continue;
    for (size_t j = i + 1; j < members_.size(); ++j) {
      QUORVA_CHECK(!is_subtype(shape.variant(), members_[j].variant()),
                   "assertion failed: !new_shape.variant.is_subtype(&existing_shape.variant)");
    }
    members_.erase(members_.begin() + static_cast<ptrdiff_t>(i));
    QUORVA_CHECK(sorted_insert(members_, std::move(*merged)),
                 "assertion failed: no_subtypes.insert(merged_shape)");
    return;
  }
  members_ = add_new_shape(std::move(members_), std::move(shape));
  members_ = contract(std::move(members_), ProdConfig::MAX_UNION_LENGTH);
}

std::vector<CountedShape> add_new_shape(std::vector<CountedShape> members, CountedShape shape) {
  for (const auto& m : members) {
    if (is_subtype(shape.variant(), m.variant())) {
      QUORVA_PANIC(fmt::format("{} is a subtype of a shape in {}", to_text(shape),
                               format_shapes(members)));
    }
  }
  // The common case: nothing to merge into the new shape and nothing it may overlap; the loop
  // below would only insert it.
  bool plain = true;
  for (const auto& m : members) {
    if (is_subtype(m.variant(), shape.variant()) || may_overlap(m.variant(), shape.variant())) {
      plain = false;
      break;
    }
  }
  if (plain) {
    QUORVA_CHECK(sorted_insert(members, std::move(shape)),
                 "assertion failed: nonoverlapping.insert(new_shape)");
    return members;
  }
  while (true) {
    std::vector<CountedShape> no_subtypes;
    no_subtypes.reserve(members.size());
    for (auto& m : members) {
      if (is_subtype(m.variant(), shape.variant())) {
        auto merged = merge_if_subtype(m, shape);
        QUORVA_CHECK(merged.has_value(), "a subtype did not merge into its supertype");
        shape = std::move(*merged);
      } else {
        QUORVA_CHECK(sorted_insert(no_subtypes, std::move(m)),
                     "assertion failed: no_subtypes.insert(existing_shape)");
      }
    }
    std::vector<CountedShape> overlapping, nonoverlapping;
    for (auto& m : no_subtypes) {
      if (may_overlap(m.variant(), shape.variant())) {
        QUORVA_CHECK(sorted_insert(overlapping, std::move(m)),
                     "assertion failed: overlapping.insert(existing_shape)");
      } else {
        QUORVA_CHECK(sorted_insert(nonoverlapping, std::move(m)),
                     "assertion failed: nonoverlapping.insert(existing_shape)");
      }
    }
    if (overlapping.empty()) {
      QUORVA_CHECK(sorted_insert(nonoverlapping, std::move(shape)),
                   "assertion failed: nonoverlapping.insert(new_shape)");
      return nonoverlapping;
    }
    QUORVA_CHECK(sorted_insert(overlapping, std::move(shape)),
                 "assertion failed: overlapping.insert(new_shape)");
    auto contracted = contract(std::move(overlapping), 1);
    QUORVA_CHECK(!contracted.empty(), "Contracted to an empty shape?");
    shape = std::move(contracted.front());
    members = std::move(nonoverlapping);
  }
}

std::vector<CountedShape> contract(std::vector<CountedShape> shapes, size_t limit) {
  while (shapes.size() > limit) {
    const size_t initial_size = shapes.size();
    SupertypeCandidates candidates(shapes);
    bool shrunk = false;
    while (auto candidate = candidates.next()) {
      std::vector<CountedShape> rest;
      size_t p = 0;
      for (size_t i = 0; i < shapes.size(); ++i) {
        if (p < candidate->positions.size() && candidate->positions[p] == i) {
          ++p;
          continue;
        }
        sorted_insert(rest, shapes[i]);
      }
      auto result = add_new_shape(std::move(rest), std::move(candidate->shape));
      if (result.size() < initial_size) {
        shapes = std::move(result);
        shrunk = true;
        break;
      }
    }
    QUORVA_CHECK(shrunk, "assertion failed: shapes.len() < initial_size");
  }
  return shapes;
}

CountedShape UnionBuilder::build() && {
  if (members_.empty()) return CountedShape();
  if (members_.size() == 1) return std::move(members_.front());
  uint64_t total = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    for (size_t j = i + 1; j < members_.size() && !from_built_union_; ++j) {
      if (may_overlap(members_[i].variant(), members_[j].variant())) {
        QUORVA_PANIC(fmt::format("{} and {} overlap in {}", to_text(members_[i]),
                                 to_text(members_[j]), format_shapes(members_)));
      }
    }
    switch (members_[i].kind()) {
      case ShapeKind::Union:
        QUORVA_PANIC("Found nested Union in new Union shape");
      case ShapeKind::Never:
        QUORVA_PANIC("Found Never in new Union shape");
      case ShapeKind::Unknown:
        QUORVA_PANIC("Found Unknown in new Union shape");
      default:
        break;
    }
    total = add_counts(total, members_[i].num_values());
  }
  QUORVA_CHECK(members_.size() <= ProdConfig::MAX_UNION_LENGTH,
               "assertion failed: self.variants.len() <= C::MAX_UNION_LENGTH");
  return CountedShape::make(CountedEnum::union_unchecked({std::move(members_)}), total);
}

}  // namespace quorva::shape_inference
