#pragma once
// The union builder: the only maker of counted unions.
//
// It holds a set of members (in shape order) in which every member has a non-zero count, none is
// a union, none is a subtype of another, no two may overlap, and there are at most
// MAX_UNION_LENGTH of them. A pushed shape that is a subtype of a member is merged into it;
// members that are subtypes of a new shape are merged into it; overlapping members are contracted
// into one supertype; a set grown too long is contracted through the supertype candidates
// (supertype.h). The counts of all members always add up to the counts of all shapes pushed.
#include <vector>

#include "shape_inference/shape.h"

namespace quorva::shape_inference {

class UnionBuilder {
 public:
  UnionBuilder() = default;
  // A builder seeded with a copy of a union's members.
  static UnionBuilder from_union(const UnionShape<ProdConfig, uint64_t>& u);

  UnionBuilder push(CountedShape shape) && {
    push_in_place(std::move(shape));
    return std::move(*this);
  }
  void push_in_place(CountedShape shape);
  // Takes the member at `index` out and puts `replacement` in its place (dropped when its count
  // is 0). `replacement` must have the member's structure and differ from it only in counts:
  // subtyping and overlap do not look at counts, so this is exactly what taking the member out
  // and pushing the replacement would do, without the search for a member to merge into.
  void replace_at(size_t index, CountedShape replacement);
  // What `from_union(u)`, `replace_at(index, replacement)` and `build()` make, in one pass: the
  // members copied once, the replacement put straight at its place in the order. As for
  // `replace_at`, the replacement has the member's structure and differs only in counts.
  static CountedShape rebuild_with(const UnionShape<ProdConfig, uint64_t>& u, size_t index,
                                   CountedShape replacement);
  // Takes a member out; false when it is not a member.
  bool remove(const CountedShape& member) { return sorted_erase(members_, member); }
  // Never (count 0) for no member, the member itself for one, else a union of them.
  CountedShape build() &&;

  const std::vector<CountedShape>& members() const { return members_; }

 private:
  std::vector<CountedShape> members_;
  // Whether the members are a built union's members changed only by `replace_at`, which keeps
  // every invariant `build` checks (so the pairwise overlap checks can be skipped).
  bool from_built_union_ = false;
};

// Adds `shape`, a subtype of no member, merging members that are subtypes of it into it and
// contracting the members it may overlap with it into one shape.
std::vector<CountedShape> add_new_shape(std::vector<CountedShape> members, CountedShape shape);
// Replaces groups of members by supertypes until at most `limit` remain.
std::vector<CountedShape> contract(std::vector<CountedShape> members, size_t limit);

}  // namespace quorva::shape_inference
