// Order, equality, printed forms and conversions of document values.
#include "value/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "base/error/testing.h"

namespace quorva::value {
namespace {
namespace value_test {

using errors::testing::error_text;

QuorvaValue i(int64_t v) { return QuorvaValue::int64(v); }
QuorvaValue f(double v) { return QuorvaValue::float64(v); }
QuorvaValue s(std::string_view v) { return QuorvaValue::string(v); }
QuorvaValue arr(std::vector<QuorvaValue> v) { return QuorvaValue::array(std::move(v)); }
QuorvaValue obj(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  FieldMap m;
  for (auto& [k, v] : fields) m.emplace(FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(m));
}
double nan_with(uint64_t bits) { return std::bit_cast<double>(bits); }

TEST(ValueOrder, AscendingChainAcrossAndWithinKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each value is strictly less than the next.
  std::vector<QuorvaValue> chain = {
      QuorvaValue::null(),
      i(INT64_MIN), i(-1), i(5), i(INT64_MAX),
      f(nan_with(0xFFF8000000000001)),  // negative NaN, larger payload first
      f(nan_with(0xFFF8000000000000)),
      f(-inf), f(-1.5), f(-0.0), f(0.0), f(1e300), f(inf),
      f(nan_with(0x7FF8000000000000)),  // positive NaN, smaller payload first
      f(nan_with(0x7FF8000000000001)),
      QuorvaValue::boolean(false), QuorvaValue::boolean(true),
      s(""), s("B"), s("a"), s("ab"), s("z"), s("\xC3\xA9"),  // non-ASCII after every ASCII
      QuorvaValue::bytes({}), QuorvaValue::bytes({0x00}), QuorvaValue::bytes({0xFF}),
      arr({}), arr({i(1)}), arr({i(1), i(2)}), arr({i(2)}),
      obj({}), obj({{"a", i(1)}}), obj({{"a", i(1)}, {"b", i(0)}}), obj({{"a", i(2)}}),
      obj({{"b", i(0)}}),
  };
  for (size_t x = 0; x < chain.size(); ++x) {
    for (size_t y = 0; y < chain.size(); ++y) {
      auto expected = x <=> y;
      EXPECT_EQ(cmp(chain[x], chain[y]), expected)
          << chain[x].debug_string() << " vs " << chain[y].debug_string();
      EXPECT_EQ(chain[x] == chain[y], x == y);
    }
  }
}

TEST(ValueOrder, ExamplesWhereContentsWouldMislead) {
  EXPECT_LT(i(5), f(-1.0));
  EXPECT_LT(f(1e300), QuorvaValue::boolean(false));
  EXPECT_GT(arr({i(2)}), arr({i(1), i(5)}));
  EXPECT_GT(obj({{"a", i(2)}}), obj({{"a", i(1)}, {"b", i(3)}}));
  EXPECT_GT(obj({{"b", i(0)}}), obj({{"a", i(9)}}));  // names before values
}

TEST(ValueOrder, FloatsAreEqualExactlyWhenTheirBitsAre) {
  EXPECT_EQ(f(nan_with(0x7FF8000000000001)), f(nan_with(0x7FF8000000000001)));
  EXPECT_NE(f(nan_with(0x7FF8000000000001)), f(nan_with(0x7FF8000000000002)));
  EXPECT_NE(f(nan_with(0x7FF8000000000000)), f(nan_with(0xFFF8000000000000)));
  EXPECT_NE(f(-0.0), f(0.0));
  // The payload survives storage in a value.
  EXPECT_EQ(std::bit_cast<uint64_t>(*f(nan_with(0x7FF0000000000123)).as_float64()),
            0x7FF0000000000123u);
}

TEST(ValueDisplay, Forms) {
  struct Case {
    QuorvaValue v;
    std::string display;
    std::string debug;
  };
  std::vector<Case> cases = {
      {QuorvaValue::null(), "null", "Null"},
      {i(-42), "-42", "Int64(-42)"},
      {QuorvaValue::boolean(true), "true", "Boolean(true)"},
      {f(1), "1.0", "Float64(1.0)"},
      {f(1e16), "1e16", "Float64(1e16)"},
      {f(1.5e16), "1.5e16", "Float64(1.5e16)"},
      {f(123456789.0), "123456789.0", "Float64(123456789.0)"},
      {f(0.0001), "0.0001", "Float64(0.0001)"},
      {f(0.00001), "1e-5", "Float64(1e-5)"},
      {f(1.5e-7), "1.5e-7", "Float64(1.5e-7)"},
      {f(-0.0), "-0.0", "Float64(-0.0)"},
      {f(0.1), "0.1", "Float64(0.1)"},
      {f(100.0), "100.0", "Float64(100.0)"},
      {f(-2.5), "-2.5", "Float64(-2.5)"},
      {f(std::nan("")), "NaN", "Float64(NaN)"},
      {f(-std::numeric_limits<double>::infinity()), "-inf", "Float64(-inf)"},
      {s("a\nb\"\\\t\x7f'"), "\"a\\nb\\\"\\\\\\t\\u{7f}'\"",
       "String(\"a\\nb\\\"\\\\\\t\\u{7f}'\")"},
      {s("caf\xC3\xA9\xE2\x80\x8B"), "\"caf\xC3\xA9\\u{200b}\"", "String(\"caf\xC3\xA9\\u{200b}\")"},
      {QuorvaValue::bytes({0x00, 0xFF}), "b\"AP8=\"", "Bytes(QuorvaBytes([0, 255]))"},
      {QuorvaValue::bytes({}), "b\"\"", "Bytes(QuorvaBytes([]))"},
      {arr({}), "[]", "Array([])"},
      {arr({i(1), s("x")}), "[1, \"x\"]", "Array([Int64(1), String(\"x\")])"},
      {obj({}), "{}", "Object(QuorvaObject { nesting: 1, size: 2, fields: {} })"},
      {obj({{"b", s("x")}, {"a", i(1)}}), "{a: 1, b: \"x\"}",
       "Object(QuorvaObject { nesting: 1, size: 18, fields: {\"a\": Int64(1), \"b\": "
       "String(\"x\")} })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.display(), c.display);
    EXPECT_EQ(c.v.debug_string(), c.debug);
  }
}

TEST(ValueDisplay, PayloadsOnTheirOwn) {
  auto str = QuorvaString::try_from("a\"b");
  EXPECT_EQ(str.display(), "a\"b");
  EXPECT_EQ(str.debug_string(), "\"a\\\"b\"");
  auto arr_v = arr({i(1), QuorvaValue::null()});
  EXPECT_EQ(arr_v.as_array()->debug_string(), "[Int64(1), Null]");
  EXPECT_EQ(QuorvaBytes::try_from(std::vector<uint8_t>{1, 2}).debug_string(), "QuorvaBytes([1, 2])");
  auto o = obj({{"a", arr({})}});
  EXPECT_EQ(o.as_object()->debug_string(),
            "QuorvaObject { nesting: 2, size: 6, fields: {\"a\": Array([])} }");
}

TEST(ValueDisplay, FloatFormReadsBackToTheSameBits) {
  for (double d : {0.1, 1.0 / 3, 2.2250738585072014e-308, 4.9e-324, 1.7976931348623157e308,
                   9007199254740993.0, 123.456, 0.00012345, 9999999999999998.0}) {
    std::string text = format_float(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(ValueConversions, OutOfAValue) {
  EXPECT_EQ(i(7).into_int64(), 7);
  EXPECT_EQ(error_text([] { f(1.0).into_int64(); }), "Value must be an integer");
  EXPECT_EQ(s("x").into_string(), "x");
  EXPECT_EQ(error_text([] { i(1).into_string(); }), "Value must be a string");
  EXPECT_EQ(error_text([] { arr({}).into_object(); }), "Value must be an Object");
  try {
    i(1).into_string();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::find_metadata(e), nullptr);  // a plain (internal) error
  }
}

TEST(ValueConversions, IntoAValue) {
  EXPECT_TRUE(QuorvaValue::optional_string(std::nullopt).is_null());
  QuorvaValue empty = QuorvaValue::optional_string(std::string());
  EXPECT_EQ(empty.kind(), Kind::String);
  EXPECT_EQ(empty.size(), 2u);
  QuorvaValue path = QuorvaValue::from_field_path(FieldPath::from_str("a.b"));
  EXPECT_EQ(path, s("a.b"));
  EXPECT_EQ(path.size(), 5u);
  EXPECT_EQ(QuorvaValue::from_field_paths({FieldPath::from_str("a.b"), FieldPath::from_str("c")}),
            arr({s("a.b"), s("c")}));
  EXPECT_EQ(QuorvaValue::from_field_name(FieldName::from_str("x y")), s("x y"));
}

TEST(ValueStorage, CopiesShareImmutableStorageSafelyAcrossThreads) {
  QuorvaValue original = obj({{"list", arr({s("payload that is long enough"), i(1)})}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([original] {
      for (int n = 0; n < 1000; ++n) {
        QuorvaValue copy = original;
        ASSERT_EQ(copy, original);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Taking the fields out of a shared object leaves the other copy intact.
  QuorvaObject shared = original.into_object();
  FieldMap taken = std::move(shared).into_map();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(original.as_object()->len(), 1u);
  EXPECT_EQ(original.display(), "{list: [\"payload that is long enough\", 1]}");
}

TEST(ValueStorage, StringsKeepTheirTextWhicheverWayTheyAreBuilt) {
  // Short and long texts, from a view, a literal and an owned string (which long texts adopt):
  // the same text, followed by a NUL byte as in a std::string, shared by copies.
  for (size_t len : {size_t{0}, size_t{1}, size_t{31}, size_t{255}, size_t{256}, size_t{5000}}) {
    std::string text;
    for (size_t k = 0; k < len; ++k) text += static_cast<char>('a' + k % 26);
    std::string owned = text;
    const QuorvaString built[] = {QuorvaString::try_from(std::string_view(text)),
                                  QuorvaString::try_from(text.c_str()),
                                  QuorvaString::try_from(std::move(owned))};
    for (const QuorvaString& str : built) {
      ASSERT_EQ(str.as_str(), text) << len;
      EXPECT_EQ(str.size(), len + 2);
      if (len > 0) {
        EXPECT_EQ(str.as_str().data()[len], '\0') << len;
      }
      QuorvaString copy = str;
      EXPECT_EQ(copy.as_str().data(), str.as_str().data());
    }
  }
}

}  // namespace value_test
}  // namespace
}  // namespace quorva::value
