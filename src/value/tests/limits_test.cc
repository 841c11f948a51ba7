// Sizes, nesting, the four limits and their errors, and the object routines.
#include <gtest/gtest.h>

#include <functional>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "value/object_fields.h"
#include "value/size.h"
#include "value/value.h"

namespace quorva::value {
namespace {
namespace limits_test {

QuorvaValue i(int64_t v) { return QuorvaValue::int64(v); }
QuorvaValue s(std::string_view v) { return QuorvaValue::string(v); }

FieldMap fields(std::vector<std::pair<std::string, QuorvaValue>> list) {
  FieldMap m;
  for (auto& [k, v] : list) m.emplace(FieldName::from_str(k), std::move(v));
  return m;
}

struct Failure {
  std::string tag;
  std::string message;
};

Failure limit_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::is_bad_request(e)) << e.chain();
    return {std::string(errors::short_msg(e)), e.display()};
  }
  return {"<none>", "<no error>"};
}

std::string plain_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::find_metadata(e), nullptr);
    return e.display();
  }
  return "<no error>";
}

TEST(ValueSize, SizesAndNesting) {
  EXPECT_EQ(QuorvaValue(QuorvaObject::empty()).size(), 2u);
  EXPECT_EQ(QuorvaValue(QuorvaObject::empty()).nesting(), 1u);
  EXPECT_EQ(QuorvaValue(QuorvaArray::empty()).nesting(), 1u);
  EXPECT_EQ(QuorvaValue::object(fields({{"a", i(1)}})).size(), 13u);
  EXPECT_EQ(QuorvaValue::array({QuorvaValue::null(), QuorvaValue::boolean(true)}).size(), 4u);
  EXPECT_EQ(s("").size(), 2u);
  EXPECT_EQ(s("abc").size(), 5u);
  EXPECT_EQ(QuorvaValue::float64(1).size(), 9u);
  EXPECT_EQ(QuorvaValue::bytes({1, 2, 3}).size(), 5u);
  EXPECT_EQ(QuorvaValue::object(fields({{"", i(1)}})).size(), 2u + 1 + 9);
  // Nesting counts the deepest child only.
  auto deep = QuorvaValue::object(
      fields({{"x", QuorvaValue::array({QuorvaValue::array({})})}, {"y", i(1)}}));
  EXPECT_EQ(deep.nesting(), 3u);
}

TEST(ValueSize, SizeForm) {
  EXPECT_EQ(format_size(1000), "1000 B");
  EXPECT_EQ(format_size(1024), "1 KiB");
  EXPECT_EQ(format_size(33554432), "32 MiB");
  EXPECT_EQ(format_size(33554433), "32.00 MiB");
  EXPECT_EQ(format_size(static_cast<uint64_t>(40.5 * 1024 * 1024)), "40.50 MiB");
}

TEST(ValueLimits, CountsAtAndPastTheLimit) {
  EXPECT_EQ(QuorvaArray::try_from(std::vector<QuorvaValue>(8192)).len(), 8192u);
  auto f = limit_failure([] { QuorvaArray::try_from(std::vector<QuorvaValue>(8193)); });
  EXPECT_EQ(f.tag, "ArrayTooLong");
  EXPECT_EQ(f.message, "Array length is too long (8193 > maximum length 8192)");

  auto many = [](size_t n) {
    FieldMap m;
    for (size_t k = 0; k < n; ++k) m.emplace(FieldName::from_str("f" + std::to_string(k)), i(0));
    return m;
  };
  EXPECT_EQ(QuorvaObject::try_from(many(1024)).len(), 1024u);
  f = limit_failure([&] { QuorvaObject::try_from(many(1025)); });
  EXPECT_EQ(f.tag, "TooManyFieldsError");
  EXPECT_EQ(f.message, "Object has too many fields (1025 > maximum number 1024)");
}

TEST(ValueLimits, NestingOfArraysObjectsAndMixtures) {
  using Wrap = std::function<QuorvaValue(QuorvaValue)>;
  Wrap in_array = [](QuorvaValue v) { return QuorvaValue::array({std::move(v)}); };
  Wrap in_object = [](QuorvaValue v) {
    FieldMap m;
    m.emplace(FieldName::from_str("k"), std::move(v));
    return QuorvaValue::object(std::move(m));
  };
  for (int mode = 0; mode < 3; ++mode) {
    auto wrap = [&](int level, QuorvaValue v) {
      bool use_array = mode == 0 || (mode == 2 && level % 2 == 0);
      return use_array ? in_array(std::move(v)) : in_object(std::move(v));
    };
    QuorvaValue v = QuorvaArray::empty();
    for (int level = 1; level < 64; ++level) v = wrap(level, std::move(v));
    EXPECT_EQ(v.nesting(), 64u);
    auto f = limit_failure([&] { wrap(64, v); });
    EXPECT_EQ(f.tag, "TooNestedError");
    EXPECT_EQ(f.message, "Value is too nested (nested 65 levels deep > maximum nesting 64)");
  }
}

TEST(ValueLimits, SizeLimitAndCheckOrder) {
  const size_t max_text = 33554430;
  EXPECT_EQ(QuorvaString::try_from(std::string(max_text, 'a')).size(), 33554432u);
  auto f = limit_failure([&] { QuorvaString::try_from(std::string(max_text + 1, 'a')); });
  EXPECT_EQ(f.tag, "ValueTooLargeError");
  EXPECT_EQ(f.message, "Value is too large (32.00 MiB > maximum size 32 MiB)");
  f = limit_failure([&] { QuorvaBytes::try_from(std::vector<uint8_t>(max_text + 1)); });
  EXPECT_EQ(f.tag, "ValueTooLargeError");

  // A composite of children each within the limit whose sum is not.
  QuorvaValue half = QuorvaValue::string(std::string(20 << 20, 'x'));
  f = limit_failure([&] { QuorvaArray::try_from({half, half}); });
  EXPECT_EQ(f.message, "Value is too large (40.00 MiB > maximum size 32 MiB)");

  // The count is checked before the size.
  FieldMap big;
  for (int k = 0; k < 2000; ++k) big.emplace(FieldName::from_str("f" + std::to_string(k)), half);
  f = limit_failure([&] { QuorvaObject::try_from(std::move(big)); });
  EXPECT_EQ(f.tag, "TooManyFieldsError");
}

TEST(ValueObject, InsertGetPathAndFilter) {
  auto o = QuorvaObject::try_from(fields({{"b", i(1)}, {"_id", s("x")}, {"", i(2)}}));
  auto replaced = o.insert(FieldName::from_str("b"), s("long"));
  EXPECT_EQ(replaced.len(), 3u);
  EXPECT_EQ(*replaced.get("b"), s("long"));
  EXPECT_EQ(replaced.size(), o.size() - 9 + 6);
  EXPECT_EQ(*o.get("b"), i(1));  // the original is unchanged

  auto added = o.insert(FieldName::from_str("a"), i(0));
  EXPECT_EQ(added.fields()[2].first.as_str(), "a");  // "" < "_id" < "a" < "b"

  FieldMap full;
  for (int k = 0; k < 1024; ++k) full.emplace(FieldName::from_str("f" + std::to_string(k)), i(0));
  auto at_limit = QuorvaObject::try_from(std::move(full));
  EXPECT_EQ(limit_failure([&] { at_limit.insert(FieldName::from_str("z"), i(0)); }).tag,
            "TooManyFieldsError");

  auto filtered = QuorvaObject::try_from(fields(
      {{"_id", i(1)}, {"_creationTime", i(2)}, {"id", i(3)}, {"", i(4)}})).filter_system_fields();
  EXPECT_EQ(QuorvaValue(filtered).display(), "{: 4, id: 3}");

  auto nested = QuorvaObject::try_from(fields(
      {{"a", QuorvaValue::object(fields({{"b", i(1)}}))}, {"l", QuorvaValue::array({i(1)})}}));
  EXPECT_EQ(*nested.get_path(FieldPath::from_str("a.b")), i(1));
  EXPECT_EQ(nested.get_path(FieldPath::from_str("l.b")), nullptr);
  EXPECT_EQ(nested.get_path(FieldPath::from_str("a.c")), nullptr);
  EXPECT_EQ(nested.get_path(FieldPath::from_str("a.b.c")), nullptr);
  EXPECT_EQ(nested.get_path(FieldPath::from_str("l"))->kind(), Kind::Array);
}

TEST(ValueObject, SortedConstructionRejectsDisorder) {
  std::vector<Field> good;
  good.emplace_back(FieldName::from_str("a"), i(1));
  good.emplace_back(FieldName::from_str("b"), i(2));
  EXPECT_EQ(QuorvaObject::try_from_sorted(good).len(), 2u);
  std::vector<Field> dup = {good[0], good[0]};
  EXPECT_NE(plain_failure([&] { QuorvaObject::try_from_sorted(dup); }), "<no error>");
  std::vector<Field> reversed = {good[1], good[0]};
  EXPECT_NE(plain_failure([&] { QuorvaObject::try_from_sorted(reversed); }), "<no error>");
}

TEST(ValueObject, TypedRemoval) {
  FieldMap m = fields({{"x", s("t")},
                       {"n", QuorvaValue::null()},
                       {"flag", QuorvaValue::boolean(true)},
                       {"list", QuorvaValue::array({s("a"), i(3)})},
                       {"names", QuorvaValue::array({s("a"), s("b")})}});
  EXPECT_EQ(plain_failure([&] { remove_int64(m, "count"); }), "expected int for count, got None");
  EXPECT_EQ(plain_failure([&] { remove_int64(m, "x"); }),
            "expected int for x, got Some(String(\"t\"))");
  EXPECT_EQ(m.count(FieldName::from_str("x")), 0u);  // removed despite the error
  EXPECT_EQ(remove_nullable_string(m, "missing"), std::nullopt);
  EXPECT_EQ(remove_nullable_string(m, "n"), std::nullopt);
  EXPECT_TRUE(remove_boolean(m, "flag"));
  EXPECT_EQ(plain_failure([&] { remove_vec_of_strings(m, "list"); }),
            "expected string in array at list, got Int64(3)");
  EXPECT_EQ(remove_vec_of_strings(m, "names"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(m.empty());

  FieldMap m2 = fields({{"s", s("v")}, {"i", i(1)}, {"a", i(2)}});
  EXPECT_EQ(remove_nullable_string(m2, "s"), "v");
  EXPECT_EQ(plain_failure([&] { remove_nullable_string(m2, "i"); }),
            "expected string for i, got Some(Int64(1))");
  EXPECT_EQ(plain_failure([&] { remove_vec(m2, "a"); }),
            "expected array for a, got Some(Int64(2))");
}

}  // namespace limits_test
}  // namespace
}  // namespace quorva::value
