// Unions, their contraction through supertype candidates, and subtyping, overlap and merging.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "shape_inference/subtype.h"
#include "shape_inference/supertype.h"
#include "shape_inference/union.h"
#include "value/id_v6.h"

namespace quorva::shape_inference {
namespace {
namespace union_test {

using value::QuorvaValue;

CountedShape scalar(ShapeKind k, uint64_t n) { return CountedShape::make(CountedEnum::of(k), n); }
CountedShape lit(std::string_view s, uint64_t n) {
  return CountedShape::make(string_shape_of<ProdConfig, uint64_t>(s), n);
}
// An object shape of required/optional fields ("a", "b?") with the given value shapes.
CountedShape object(std::vector<std::pair<std::string, CountedShape>> fields, uint64_t n) {
  ObjectShape<ProdConfig, uint64_t> o;
  for (auto& [name, s] : fields) {
    bool optional = name.back() == '?';
    std::string bare = optional ? name.substr(0, name.size() - 1) : name;
    o.fields.push_back({value::IdentifierFieldName::from_str(bare), {s, optional}});
  }
  std::sort(o.fields.begin(), o.fields.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  return CountedShape::make(make_object(std::move(o)), n);
}
CountedShape array(CountedShape element, uint64_t n) {
  return CountedShape::make(CountedEnum::array({std::move(element)}), n);
}
std::string id_text(uint32_t table_number, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table_number),
                                    value::InternalId(bytes))
      .encode();
}
// An id text of the table that reads as a literal (starts with a letter).
std::string letter_id(uint32_t table_number, uint8_t start = 0) {
  for (int fill = start; fill < 256; ++fill) {
    std::string s = id_text(table_number, static_cast<uint8_t>(fill));
    if (std::isalpha(static_cast<unsigned char>(s[0]))) return s;
  }
  return "";
}

CountedShape build(std::vector<CountedShape> shapes) {
  UnionBuilder b;
  for (auto& s : shapes) b.push_in_place(std::move(s));
  return std::move(b).build();
}

// Replacing one member of a built union (a merge or removal that only changed counts) must give
// what taking the member out and pushing the replacement gives: the same members in shape
// order, where nested counts can move an object past its neighbour.
TEST(UnionBuilderTest, RebuildWithKeepsTheOrder) {
  auto int64 = [](uint64_t n) { return scalar(ShapeKind::Int64, n); };
  // {a, b} and {a, c} (all required) stay apart and order by the count of a: 3 before 5.
  CountedShape ab3 = object({{"a", int64(3)}, {"b", scalar(ShapeKind::Null, 3)}}, 3);
  CountedShape ac5 = object({{"a", int64(5)}, {"c", scalar(ShapeKind::Null, 5)}}, 5);
  CountedShape u = build({ab3, ac5, scalar(ShapeKind::Boolean, 2), lit("x", 4), lit("y", 1)});
  ASSERT_EQ(u.kind(), ShapeKind::Union);
  const auto& members = u.variant().union_shape().variants;
  struct Case {
    size_t index;
    CountedShape replacement;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == ab3) {
      // Up past {a: int64(5), c}, and staying in place.
      cases.push_back({i, object({{"a", int64(7)}, {"b", scalar(ShapeKind::Null, 7)}}, 7)});
      cases.push_back({i, object({{"a", int64(4)}, {"b", scalar(ShapeKind::Null, 4)}}, 4)});
    }
    if (members[i] == ac5) {
      // Down past {a: int64(3), b}.
      cases.push_back({i, object({{"a", int64(1)}, {"c", scalar(ShapeKind::Null, 1)}}, 1)});
    }
    if (members[i].kind() == ShapeKind::StringLiteral) {
      cases.push_back({i, CountedShape::make(members[i].variant(), 9)});
      cases.push_back({i, CountedShape()});  // the last value removed: the member leaves
    }
    if (members[i].kind() == ShapeKind::Boolean) {
      cases.push_back({i, scalar(ShapeKind::Boolean, 1)});
    }
  }
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    UnionBuilder b = UnionBuilder::from_union(u.variant().union_shape());
    ASSERT_TRUE(b.remove(members[c.index]));
    b.push_in_place(c.replacement);
    CountedShape want = std::move(b).build();
    CountedShape got =
        UnionBuilder::rebuild_with(u.variant().union_shape(), c.index, c.replacement);
    EXPECT_EQ(got, want) << to_text(c.replacement);
    EXPECT_EQ(got.num_values(), want.num_values());
    const auto& gm = got.variant().union_shape().variants;
    EXPECT_TRUE(std::is_sorted(gm.begin(), gm.end())) << to_text(c.replacement);
  }
  // Two members left, one of them removed: the other alone, not a union.
  CountedShape pair = build({lit("x", 2), scalar(ShapeKind::Int64, 3)});
  EXPECT_EQ(UnionBuilder::rebuild_with(pair.variant().union_shape(), 1, CountedShape()),
            scalar(ShapeKind::Int64, 3));
}

TEST(UnionBuilderTest, BasicPushes) {
  EXPECT_EQ(build({}), CountedShape());
  EXPECT_EQ(build({scalar(ShapeKind::Never, 0)}), CountedShape());
  EXPECT_EQ(build({scalar(ShapeKind::Int64, 3)}), scalar(ShapeKind::Int64, 3));
  EXPECT_EQ(build({scalar(ShapeKind::Int64, 3), scalar(ShapeKind::Int64, 2)}),
            scalar(ShapeKind::Int64, 5));
  EXPECT_EQ(build({scalar(ShapeKind::String, 3), lit("abc", 2)}), scalar(ShapeKind::String, 5));
  CountedShape s = build({lit("abc", 1), lit("xyz", 2), scalar(ShapeKind::Int64, 4),
                          scalar(ShapeKind::String, 3)});
  EXPECT_EQ(to_text(s), "int64 | string");
  EXPECT_EQ(s.variant().union_shape().variants[1].num_values(), 6u);
  EXPECT_EQ(s.num_values(), 10u);
  CountedShape f = build({scalar(ShapeKind::NormalFloat64, 1), scalar(ShapeKind::NaN, 1)});
  EXPECT_EQ(to_text(f), "NaN | normalfloat64");
}

TEST(UnionBuilderTest, ObjectsAndArrays) {
  auto a_int = object({{"a", scalar(ShapeKind::Int64, 1)}}, 1);
  auto b_str = object({{"b", scalar(ShapeKind::String, 1)}}, 1);
  EXPECT_EQ(to_text(build({a_int, b_str})), "{\"a\": int64} | {\"b\": string}");
  auto a_str = object({{"a", scalar(ShapeKind::String, 1)}}, 1);
  CountedShape merged = build({a_int, a_str});
  EXPECT_EQ(to_text(merged), "{\"a\": int64 | string}");
  EXPECT_EQ(merged.num_values(), 2u);
  EXPECT_EQ(merged.variant().object().find("a")->value_shape.num_values(), 2u);
  auto ab = object({{"a", scalar(ShapeKind::Int64, 1)}, {"b", scalar(ShapeKind::Int64, 1)}}, 1);
  EXPECT_EQ(build({ab, a_int}).variant().union_shape().variants.size(), 2u);
  CountedShape arrays = build({array(scalar(ShapeKind::Int64, 1), 1), array(scalar(ShapeKind::String, 2), 1)});
  EXPECT_EQ(to_text(arrays), "array<int64 | string>");
  EXPECT_EQ(arrays.num_values(), 2u);
  // Pushing a union is pushing its members.
  CountedShape u = build({scalar(ShapeKind::Null, 1), scalar(ShapeKind::Bytes, 2)});
  EXPECT_EQ(build({scalar(ShapeKind::Int64, 1), u}),
            build({scalar(ShapeKind::Int64, 1), scalar(ShapeKind::Null, 1), scalar(ShapeKind::Bytes, 2)}));
}

TEST(UnionBuilderTest, SeventeenLiteralsContractIntoFieldName) {
  UnionBuilder b;
  for (int i = 0; i < 16; ++i) b.push_in_place(lit(fmt::format("lit{}", i), i + 1));
  EXPECT_EQ(b.members().size(), 16u);
  b.push_in_place(lit("lit16", 17));
  CountedShape s = std::move(b).build();
  EXPECT_EQ(s, scalar(ShapeKind::FieldName, 17 * 18 / 2));
}

TEST(UnionBuilderTest, UnknownAbsorbsEverything) {
  CountedShape s = build({scalar(ShapeKind::Int64, 2), scalar(ShapeKind::Unknown, 3),
                          scalar(ShapeKind::Null, 4), lit("x", 1)});
  EXPECT_EQ(s, scalar(ShapeKind::Unknown, 10));
}

TEST(SupertypeTest, ObjectCandidate) {
  auto a_int = object({{"a", scalar(ShapeKind::Int64, 1)}}, 1);
  auto a_str_b = object({{"a", scalar(ShapeKind::String, 1)}, {"b", scalar(ShapeKind::Int64, 1)}}, 1);
  auto c = contract({a_int, a_str_b}, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(to_text(c[0]), "{\"a\": int64 | string, \"b\"?: int64}");
  EXPECT_EQ(c[0].num_values(), 2u);

  auto only_a = object({{"a", scalar(ShapeKind::Int64, 1)}}, 1);
  auto only_b = object({{"b", scalar(ShapeKind::Int64, 1)}}, 1);
  auto both = object({{"a", scalar(ShapeKind::Int64, 1)}, {"b", scalar(ShapeKind::Int64, 1)}}, 1);
  for (auto order : {std::vector{only_a, only_b, both}, std::vector{both, only_b, only_a}}) {
    std::sort(order.begin(), order.end());
    auto r = contract(order, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(to_text(r[0]), "{\"a\"?: int64, \"b\"?: int64}");
    EXPECT_EQ(r[0].variant().object().find("a")->value_shape.num_values(), 2u);
    EXPECT_EQ(r[0].num_values(), 3u);
  }
}

TEST(SupertypeTest, ObjectCandidateFieldLimit) {
  for (int total : {64, 65}) {
    std::vector<std::pair<std::string, CountedShape>> x, y;
    for (int i = 0; i < total; ++i) {
      (i < 32 ? x : y).push_back({fmt::format("f{:02}", i), scalar(ShapeKind::Int64, 1)});
    }
    std::vector<CountedShape> shapes = {object(x, 1), object(y, 1)};
    std::sort(shapes.begin(), shapes.end());
    auto c = object_candidate(shapes);
    if (total == 64) {
      ASSERT_TRUE(c.has_value());
    } else {
      EXPECT_FALSE(c.has_value());
      auto r = contract(shapes, 1);
      EXPECT_EQ(to_text(r[0]), "record<field_name, int64>");
    }
  }
}

TEST(SupertypeTest, FloatBeforeObjects) {
  std::vector<CountedShape> members = {
      scalar(ShapeKind::Null, 1),        scalar(ShapeKind::Int64, 1),
      scalar(ShapeKind::NegativeInf, 1), scalar(ShapeKind::PositiveInf, 1),
      scalar(ShapeKind::NegativeZero, 1), scalar(ShapeKind::NaN, 1),
      scalar(ShapeKind::NormalFloat64, 1), scalar(ShapeKind::Boolean, 1),
      scalar(ShapeKind::String, 1),      scalar(ShapeKind::Bytes, 1),
      array(scalar(ShapeKind::Int64, 1), 1)};
  for (int i = 0; i < 6; ++i) {
    members.push_back(object({{fmt::format("f{}", i), scalar(ShapeKind::Int64, 1)}}, 1));
  }
  CountedShape s = build(members);
  const auto& v = s.variant().union_shape().variants;
  EXPECT_EQ(v.size(), 13u);
  EXPECT_EQ(v[2], scalar(ShapeKind::Float64, 5));
}

TEST(SupertypeTest, IdAndFieldNameCandidates) {
  // Ids of tables from 64 on start with a letter, so they are held as literals.
  std::string t7a = letter_id(700), t7b = letter_id(700, 100), t3 = letter_id(300);
  std::vector<CountedShape> shapes = {lit(t7a, 1), lit(t7b, 2), lit(t3, 4)};
  for (const auto& s : shapes) ASSERT_EQ(s.kind(), ShapeKind::StringLiteral);
  std::sort(shapes.begin(), shapes.end());
  auto ids = id_candidates(shapes);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].shape, CountedShape::make(CountedEnum::id(value::TableNumber::try_from(700)), 3));
  auto contracted = contract(shapes, 2);
  ASSERT_EQ(contracted.size(), 2u);
  EXPECT_EQ(contracted[0], lit(t3, 4));

  std::vector<CountedShape> f = {lit("abc", 1), lit("xyz", 2),
                                 CountedShape::make(CountedEnum::id(value::TableNumber::try_from(5)), 4)};
  std::sort(f.begin(), f.end());
  EXPECT_TRUE(id_candidates(f).empty());
  auto r = contract(f, 1);
  EXPECT_EQ(r[0], scalar(ShapeKind::FieldName, 7));
}

TEST(SubtypeTest, Relations) {
  auto e = [](ShapeKind k) { return CountedEnum::of(k); };
  auto parse = [](std::string_view t) { return parse_shape(t).variant(); };
  EXPECT_TRUE(is_subtype(e(ShapeKind::Never), e(ShapeKind::Never)));
  EXPECT_FALSE(is_subtype(e(ShapeKind::Int64), e(ShapeKind::Never)));
  EXPECT_TRUE(is_subtype(e(ShapeKind::Null), e(ShapeKind::Unknown)));
  EXPECT_FALSE(is_subtype(e(ShapeKind::Unknown), e(ShapeKind::String)));
  EXPECT_TRUE(is_subtype(e(ShapeKind::NaN), e(ShapeKind::Float64)));
  EXPECT_FALSE(is_subtype(e(ShapeKind::Float64), e(ShapeKind::NormalFloat64)));
  auto dollar = lit("x", 1).variant();
  EXPECT_TRUE(is_subtype(string_shape_of<ProdConfig, uint64_t>(std::string(70, 'a')),
                         e(ShapeKind::FieldName)));
  auto id3 = CountedEnum::id(value::TableNumber::try_from(3));
  auto id4 = CountedEnum::id(value::TableNumber::try_from(4));
  EXPECT_FALSE(is_subtype(id3, id4));
  EXPECT_TRUE(is_subtype(id3, e(ShapeKind::FieldName)));
  EXPECT_TRUE(is_subtype(parse(R"({"a": int64})"), parse(R"({"a": int64, "b"?: int64})")));
  EXPECT_FALSE(is_subtype(parse(R"({"a": int64})"), parse(R"({"a": int64, "b": int64})")));
  EXPECT_FALSE(is_subtype(parse(R"({"a"?: int64})"), parse(R"({"a": int64})")));
  EXPECT_FALSE(is_subtype(parse(R"({"a": int64, "c": int64})"), parse(R"({"a": int64, "b"?: int64})")));
  EXPECT_TRUE(is_subtype(parse("{}"), parse("record<\"k\", null>")));
  EXPECT_TRUE(is_subtype(parse(R"({"a": null})"), parse("record<field_name, null | int64>")));
  EXPECT_TRUE(is_subtype(parse("array<never>"), parse("array<int64>")));
  EXPECT_TRUE(is_subtype(parse("int64 | null"), parse("null | int64 | string")));
  EXPECT_TRUE(may_overlap(parse(R"({"a": int64})"), parse(R"({"a"?: int64, "b"?: int64})")));
  EXPECT_FALSE(may_overlap(parse(R"({"a": int64})"), parse(R"({"b": int64})")));
  EXPECT_FALSE(may_overlap(parse(R"({"a": int64})"), parse(R"({"a": int64, "b": int64})")));
  EXPECT_TRUE(may_overlap(parse(R"({"a"?: int64})"), parse(R"({"b"?: int64})")));
  EXPECT_FALSE(may_overlap(parse("\"abc\""), parse("string")));
  EXPECT_TRUE(is_string_subtype_with_string_literal(parse("null | \"a\"")));
  EXPECT_FALSE(is_string_subtype_with_string_literal(parse("null | string")));
  (void)dollar;
  EXPECT_TRUE(is_subtype(parse("\"abc\""), parse("string")));
  EXPECT_FALSE(is_subtype(string_shape_of<ProdConfig, Uncounted>("$x"), parse("field_name")));
}

TEST(SubtypeTest, MergeAddsCounts) {
  auto small = object({{"a", scalar(ShapeKind::Int64, 1)}}, 1);
  auto big = object({{"a", scalar(ShapeKind::Int64, 2)}, {"b?", scalar(ShapeKind::String, 1)}}, 2);
  auto m = merge_if_subtype(small, big);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, object({{"a", scalar(ShapeKind::Int64, 3)}, {"b?", scalar(ShapeKind::String, 1)}}, 3));
  EXPECT_FALSE(merge_if_subtype(big, small).has_value());

  CountedShape u = build({lit("abc", 2), scalar(ShapeKind::Int64, 5)});
  auto mu = merge_if_subtype(lit("abc", 1), u);
  ASSERT_TRUE(mu.has_value());
  EXPECT_EQ(*mu, build({lit("abc", 3), scalar(ShapeKind::Int64, 5)}));
  EXPECT_EQ(mu->num_values(), 8u);
  EXPECT_FALSE(merge_if_subtype(scalar(ShapeKind::Int64, 1), scalar(ShapeKind::String, 1)));
  EXPECT_EQ(*merge_if_subtype(scalar(ShapeKind::Int64, 2), scalar(ShapeKind::Unknown, 3)),
            scalar(ShapeKind::Unknown, 5));
}

}  // namespace union_test
}  // namespace
}  // namespace quorva::shape_inference
