// `insert` merges a document straight into the member of the table's shape that accepts it;
// this checks it against the definition (the document's own shape pushed into a builder seeded
// with the table shape's members) over many random documents. `remove` takes shortcuts too (a
// field's scalar shape lowered in place, a union member replaced without a new push): each
// removal is checked against the removal as defined, step by step, and removing every document
// again, in another order, gives back the empty shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "shape_inference/shape.h"
#include "shape_inference/string.h"
#include "shape_inference/union.h"
#include "value/id_v6.h"

namespace quorva::shape_inference {
namespace {
namespace insert_model_test {

using value::FieldName;
using value::QuorvaValue;

CountedShape insert_by_definition(const CountedShape& s, const value::QuorvaObject& doc) {
  UnionBuilder b = s.kind() == ShapeKind::Union ? UnionBuilder::from_union(s.variant().union_shape())
                                                : UnionBuilder();
  if (s.kind() != ShapeKind::Union) b.push_in_place(s);
  b.push_in_place(shape_of(QuorvaValue(doc)));
  return std::move(b).build();
}

// Removal as defined: `_remove` and `_remove_object`, without shortcuts.
std::optional<CountedShape> ref_remove(const CountedShape& s, const QuorvaValue& v);

std::optional<CountedShape> ref_union_step(
    const CountedShape& s, const std::function<std::optional<CountedShape>(const CountedShape&)>& f) {
  for (const auto& m : s.variant().union_shape().variants) {
    auto r = f(m);
    if (!r) continue;
    UnionBuilder b = UnionBuilder::from_union(s.variant().union_shape());
    EXPECT_TRUE(b.remove(m));
    b.push_in_place(std::move(*r));
    return std::move(b).build();
  }
  return std::nullopt;
}

std::optional<CountedShape> with_count(CountedEnum variant, uint64_t n) {
  if (n == 0) return CountedShape();
  return CountedShape::make(std::move(variant), n);
}

std::optional<CountedShape> ref_remove_object(const CountedShape& s, const value::QuorvaObject& o) {
  if (s.num_values() == 0) return std::nullopt;
  const uint64_t n = s.num_values() - 1;
  switch (s.kind()) {
    case ShapeKind::Object: {
      ObjectShape<ProdConfig, uint64_t> g;
      const auto& f = s.variant().object();
      for (const auto& [name, v] : o) {
        const auto* field = f.find(name.as_str());
        if (!field) return std::nullopt;
        auto r = ref_remove(field->value_shape, v);
        if (!r) return std::nullopt;
        if (r->num_values() != 0) {
          g.fields.push_back({value::IdentifierFieldName::try_from(name), {*r, field->optional}});
        }
      }
      for (const auto& [name, field] : f.fields) {
        if (o.contains(name.as_str())) continue;
        if (!field.optional) return std::nullopt;
        g.fields.push_back({name, {field.value_shape, field.value_shape.num_values() != n}});
      }
      std::sort(g.fields.begin(), g.fields.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      return with_count(make_object(std::move(g)), n);
    }
    case ShapeKind::Record: {
      CountedShape fs = s.variant().record().field, vs = s.variant().record().value;
      for (const auto& [name, v] : o) {
        auto k = ref_remove(fs, QuorvaValue::from_field_name(name));
        auto r = ref_remove(vs, v);
        if (!k || !r) return std::nullopt;
        fs = *k;
        vs = *r;
      }
      return with_count(make_record<ProdConfig, uint64_t>({fs, vs}), n);
    }
    case ShapeKind::Union:
      return ref_union_step(s, [&](const CountedShape& m) { return ref_remove_object(m, o); });
    case ShapeKind::Unknown:
      return with_count(s.variant(), n);
    default:
      return std::nullopt;
  }
}

std::optional<CountedShape> ref_remove(const CountedShape& s, const QuorvaValue& v) {
  if (s.num_values() == 0) return std::nullopt;
  if (const auto* o = v.as_object()) return ref_remove_object(s, *o);
  const ShapeKind k = s.kind();
  CountedEnum kept = s.variant();
  bool accepts = false;
  switch (v.kind()) {
    case value::Kind::Float64:
      accepts = k == ShapeKind::Float64 || k == shape_of(v).kind();
      break;
    case value::Kind::String: {
      std::string_view text = v.as_string()->as_str();
      accepts = (k == ShapeKind::StringLiteral && s.variant().literal().as_str() == text) ||
                (k == ShapeKind::Id && decode_id_table(text) == s.variant().table_number()) ||
                (k == ShapeKind::FieldName && parses_as_field_name(text)) || k == ShapeKind::String;
      break;
    }
    case value::Kind::Array:
      if (k == ShapeKind::Array) {
        CountedShape e = s.variant().array().element;
        accepts = true;
        for (const auto& x : *v.as_array()) {
          auto r = ref_remove(e, x);
          if (!r) return std::nullopt;
          e = *r;
        }
        kept = CountedEnum::array({e});
      }
      break;
    default:
      accepts = shape_of(v).kind() == k;  // Null, Int64, Boolean, Bytes
      break;
  }
  if (k == ShapeKind::Union) {
    return ref_union_step(s, [&](const CountedShape& m) { return ref_remove(m, v); });
  }
  if (!accepts && k != ShapeKind::Unknown) return std::nullopt;
  return with_count(std::move(kept), s.num_values() - 1);
}

// Document ids of a table: some start with a digit (an id shape), some with a letter (a literal).
std::string id_text(uint32_t table_number, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table_number),
                                    value::InternalId(bytes))
      .encode();
}

class Gen {
 public:
  // Without map-like names the table's shape stays an object or a union of objects.
  Gen(uint32_t seed, bool map_like_names) : rng_(seed), map_like_names_(map_like_names) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  QuorvaValue value(int depth) {
    switch (pick(depth > 2 ? 9 : 11)) {
      case 0: return QuorvaValue::null();
      case 1: return QuorvaValue::int64(pick(100));
      case 2: return QuorvaValue::float64(pick(3) == 0 ? -0.0 : pick(2) ? NAN : 1.5);
      case 3: return QuorvaValue::boolean(pick(2));
      case 4: return QuorvaValue::string(fmt::format("lit{}", pick(20)));
      case 5:
        switch (pick(3)) {
          case 0: return QuorvaValue::string("free text");
          case 1: return QuorvaValue::string("$not a field name");
          default: return QuorvaValue::string(id_text(3 + pick(2), static_cast<uint8_t>(pick(256))));
        }
      case 6: return QuorvaValue::bytes({1});
      case 7: return QuorvaValue::float64(pick(2) ? INFINITY : -INFINITY);
      case 8: return QuorvaValue::string(fmt::format("x{}", pick(3)));
      case 9: {
        std::vector<QuorvaValue> elements;
        for (int i = pick(4); i > 0; --i) elements.push_back(value(depth + 1));
        return QuorvaValue::array(std::move(elements));
      }
      default:
        return QuorvaValue(object(depth + 1));
    }
  }
  value::QuorvaObject object(int depth) {
    value::FieldMap fields;
    static const char* kNames[] = {"a", "b", "c", "d", "e f"};
    for (const char* n : kNames) {
      if (!map_like_names_ && n[1] != '\0') continue;
      if (pick(3) != 0) fields.insert_or_assign(FieldName::from_str(n), value(depth));
    }
    if (pick(8) == 0) fields.erase(FieldName::from_str("e f"));
    return value::QuorvaObject::try_from(std::move(fields));
  }

 private:
  std::mt19937 rng_;
  bool map_like_names_;
};

TEST(InsertModelTest, MatchesTheDefinitionAndRemovesBackToEmpty) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Gen gen(seed, seed % 2 == 0);
    std::vector<value::QuorvaObject> docs;
    CountedShape fast, slow;
    for (int i = 0; i < 60; ++i) {
      docs.push_back(gen.object(0));
      fast = insert(fast, docs.back());
      slow = insert_by_definition(slow, docs.back());
      ASSERT_EQ(fast, slow) << "seed " << seed << " doc " << i << "\n" << to_text(fast) << "\n"
                            << to_text(slow);
    }
    std::shuffle(docs.begin(), docs.end(), std::mt19937(seed));
    // Every document still fits: the shape counts all that are left.
    for (const auto& d : docs) {
      auto want = ref_remove_object(fast, d);
      ASSERT_TRUE(want.has_value()) << "seed " << seed << ": " << to_text(fast);
      CountedShape got = remove(fast, d);
      ASSERT_EQ(got, *want) << "seed " << seed << "\n" << to_text(got) << "\n" << to_text(*want);
      fast = std::move(got);
    }
    EXPECT_TRUE(fast.is_empty()) << "seed " << seed << ": " << to_text(fast);
  }
}

}  // namespace insert_model_test
}  // namespace
}  // namespace quorva::shape_inference
