// Reading packed values in place: lookups, paths, walks, conversion back into values, the debug
// form, and buffers this system would never write (built with the FlexBuffers builder directly).
#include <flatbuffers/flexbuffers.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "packed_value/packed_value.h"
#include "packed_value/tests/test_values.h"
#include "base/error/testing.h"

namespace quorva::packed_value {
namespace {
namespace reader_test {

using errors::testing::error_text;

using namespace testing;  // NOLINT
using value::Kind;
using value::QuorvaValue;
using Path = std::vector<std::string_view>;

std::vector<uint8_t> foreign(const std::function<void(flexbuffers::Builder&)>& build) {
  flexbuffers::Builder b;
  build(b);
  b.Finish();
  return b.GetBuffer();
}

value::QuorvaObject sample() {
  return Obj({
      {"a", I(1)},
      {"ab", S("two")},
      {"b", O({{"c", O({{"d", F(0.25)}})}, {"list", A({I(1), I(2), I(3)})}})},
      {"s", S("text")},
      {"n", I(7)},
  });
}

TEST(Lookup, FindsEveryFieldAndReportsOthersAbsent) {
  PackedValue p = PackedValue::pack_object(sample());
  OpenedObject root = p.open().object();
  EXPECT_EQ(root.get("a")->int64(), 1);
  EXPECT_EQ(root.get("ab")->string().as_str(), "two");
  EXPECT_EQ(root.get("b")->kind(), Kind::Object);
  EXPECT_EQ(root.get("s")->string().into_string(), "text");
  for (std::string_view absent : {"aa", "c", "", "A", "abc", "s\x7f", "z"}) {
    EXPECT_FALSE(root.get(absent)) << absent;
  }
  EXPECT_FALSE(PackedValue::pack_object({}).open().object().get("a"));
}

TEST(Lookup, BinarySearchFindsEveryFieldOfALargeObject) {
  value::FieldMap fields;
  for (int i = 0; i < 300; ++i) {
    fields.emplace(value::FieldName::from_str("f" + std::to_string(i * 7)), I(i));
  }
  PackedValue p = PackedValue::pack_object(value::QuorvaObject::try_from(std::move(fields)));
  OpenedObject root = p.open().object();
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(root.get("f" + std::to_string(i * 7))->int64(), i);
    EXPECT_FALSE(root.get("f" + std::to_string(i * 7 + 1)));
  }
}

TEST(Paths, WalkObjectsOnlyAndGiveNothingOtherwise) {
  PackedValue p = PackedValue::pack_object(sample());
  EXPECT_EQ(p.open_path(Path{"b", "c", "d"})->float64(), 0.25);
  EXPECT_EQ(*p.get_path(Path{"b", "c"}), O({{"d", F(0.25)}}));
  EXPECT_EQ(*p.get_path(value::FieldPath::from_str("b.list")), A({I(1), I(2), I(3)}));
  const Path nothing[] = {
      {},                   // empty path
      {"x"},                // missing first field
      {"x", "a"},           // missing first field, more to come
      {"b", "list", "0"},   // runs into an array
      {"s", "length"},      // runs into a string
      {"a", "b"},           // runs into a number
      {"b", "c", "d", "e"}  // runs into a float
  };
  for (const Path& path : nothing) {
    EXPECT_FALSE(p.open_path(path));
    EXPECT_FALSE(p.get_path(path));
  }
}

TEST(Walks, ArraysAndObjectsYieldTheirElementsInStoredOrder) {
  PackedValue p = PackedValue::pack_object(
      Obj({{"ints", A({I(5), I(-6), I(300)})}, {"flags", A({Bo(true), Bo(false)})},
           {"mixed", A({S("x"), QuorvaValue::null(), By({1})})}}));
  std::vector<int64_t> ints;
  p.open_path(Path{"ints"})->array().walk([&](const OpenedValue& v) { ints.push_back(v.int64()); });
  EXPECT_EQ(ints, (std::vector<int64_t>{5, -6, 300}));

  const OpenedArray flags = p.open_path(Path{"flags"})->array();
  ASSERT_EQ(flags.len(), 2u);
  EXPECT_TRUE(flags.get(0).boolean());
  EXPECT_FALSE(flags.get(1).boolean());

  const OpenedArray mixed = p.open_path(Path{"mixed"})->array();
  EXPECT_EQ(mixed.get(0).string().as_str(), "x");
  EXPECT_EQ(mixed.get(1).kind(), Kind::Null);
  EXPECT_EQ(mixed.get(2).bytes().size(), 1u);

  std::vector<std::string> keys;
  p.open().object().walk([&](const OpenedString& k, const OpenedValue&) { keys.push_back(k.into_string()); });
  EXPECT_EQ(keys, (std::vector<std::string>{"flags", "ints", "mixed"}));
}

TEST(Conversion, PackedValuesConvertBackToEqualValues) {
  double nan_payload = std::bit_cast<double>(uint64_t{0x7FF4'0000'0000'00AB});
  const QuorvaValue docs[] = {
      value::QuorvaObject(),
      sample(),
      O({{"f", A({F(-0.0), F(nan_payload), F(1e300), F(1.5)})},
         {"i", A({I(INT64_MIN), I(INT64_MAX), I(0)})},
         {"bytes", By({0, 1, 0, 255})},
         {"empty", O({})},
         {"nested", A({A({}), O({{"x", I(1)}}), A({A({Bo(false)})})})},
         {"_id", S("")}}),
  };
  for (const QuorvaValue& doc : docs) {
    PackedValue p = PackedValue::pack_object(*doc.as_object());
    EXPECT_EQ(p.to_value(), doc);
    EXPECT_EQ(p.open().debug_string(), doc.debug_string());
  }
}

TEST(Conversion, ChecksRunAgainOnForeignBuffers) {
  // A key that breaks the field-name rule.
  auto dollar = foreign([](flexbuffers::Builder& b) { b.Map([&] { b.Int("$bad", 1); }); });
  std::string rule = error_text([] { value::FieldName::from_str("$bad"); });
  EXPECT_EQ(error_text([&] { to_value(dollar); }), rule);
  EXPECT_EQ(open_root(dollar).debug_string(), "OpenedValue(invalid: " + rule);

  // An array whose third element does not open: that element's error, nothing partial.
  auto third = foreign([](flexbuffers::Builder& b) {
    b.Map([&] { b.Vector("a", [&] { b.Int(1); b.Int(2); b.UInt(3); }); });
  });
  EXPECT_EQ(error_text([&] { to_value(third); }), "Unexpected buffer type: UInt");

  // The same key twice: the later entry's value stays.
  auto twice = foreign([](flexbuffers::Builder& b) { b.Map([&] { b.Int("k", 1); b.Int("k", 2); }); });
  OpenedObject o = open_root(twice).object();
  ASSERT_EQ(o.len(), 2u);
  EXPECT_EQ(to_value(twice), O({{"k", I(o.value_at(1).int64())}}));

  // Roots and values of types that are none of the kinds.
  auto uint_root = foreign([](flexbuffers::Builder& b) { b.UInt(7); });
  EXPECT_EQ(error_text([&] { to_value(uint_root); }), "Unexpected buffer type: UInt");
  auto key_vector = foreign([](flexbuffers::Builder& b) {
    b.Map([&] { b.TypedVector("k", [&] { b.Key("x"); }); });
  });
  EXPECT_EQ(error_text([&] { to_value(key_vector); }), "Unexpected buffer type: Key");
  auto uint_field = foreign([](flexbuffers::Builder& b) { b.Map([&] { b.UInt("u", 1); b.Int("v", 2); }); });
  EXPECT_EQ(error_text([&] { open_root(uint_field).object().get("u"); }), "Unexpected buffer type: UInt");
  EXPECT_EQ(open_root(uint_field).object().get("v")->int64(), 2);

  // Indirect numbers resolve to their kinds.
  auto indirect = foreign([](flexbuffers::Builder& b) {
    b.Map([&] { b.IndirectInt("i", -5); b.IndirectDouble("f", 0.1); });
  });
  EXPECT_EQ(to_value(indirect), O({{"f", F(0.1)}, {"i", I(-5)}}));
}

TEST(Conversion, LimitsApplyToPackedContent) {
  // Deeper than any value may nest.
  auto deep = foreign([](flexbuffers::Builder& b) {
    std::function<void(int)> nest = [&](int depth) {
      if (depth == 0) {
        b.Int(1);
        return;
      }
      b.Vector([&] { nest(depth - 1); });
    };
    b.Map([&] { b.Key("a"); nest(80); });
  });
  EXPECT_EQ(error_text([&] { to_value(deep); }),
            value::too_nested_error(value::MAX_NESTING + 1).display());

  auto long_array = foreign([](flexbuffers::Builder& b) {
    b.Map([&] { b.Vector("a", [&] { for (int i = 0; i <= 8192; ++i) b.Null(); }); });
  });
  EXPECT_EQ(error_text([&] { to_value(long_array); }), value::array_too_long_error(8193).display());
}

TEST(Conversion, MalformedBuffersFailWithTheReadersError) {
  std::vector<uint8_t> short_ones[] = {{}, {1}, {0, 1}};
  for (const auto& bytes : short_ones) {
    EXPECT_NE(error_text([&] { to_value(bytes); }), "<no error>");
  }
  // A root trailer naming a width of 3, and one whose map offset points before the buffer.
  std::vector<uint8_t> bad_width = {0, 0, 0, 3};
  EXPECT_NE(error_text([&] { open_root(bad_width); }), "<no error>");
  std::vector<uint8_t> before = {200, 9 << 2, 1};
  EXPECT_NE(error_text([&] { open_root(before); }), "<no error>");
  // A string whose length runs past the end, and one that is not UTF-8.
  auto str = foreign([](flexbuffers::Builder& b) { b.Map([&] { b.String("s", "\xC3\xA9t\xC3\xA9"); }); });
  std::vector<uint8_t> broken = str;
  size_t at = std::string_view(reinterpret_cast<const char*>(broken.data()), broken.size()).find("\xC3\xA9t");
  broken[at + 1] = 'x';  // a lead byte without its continuation
  EXPECT_NE(error_text([&] { open_root(broken).object().get("s"); }), "<no error>");
  EXPECT_EQ(open_root(str).object().get("s")->string().as_str(), "\xC3\xA9t\xC3\xA9");
  broken = str;
  broken[at - 1] = 200;  // the length
  EXPECT_NE(error_text([&] { open_root(broken).object().get("s"); }), "<no error>");
  EXPECT_FALSE(PackedValue::verify(ByteBuffer(broken)));
  EXPECT_TRUE(PackedValue::verify(ByteBuffer(str)));
}

// Text is checked eight ASCII bytes at a time where it can be: a fault is found at its own byte
// wherever it falls against those blocks, and valid text of any length opens.
TEST(Conversion, Utf8FaultsAreFoundAtTheirByte) {
  for (size_t ascii = 0; ascii < 20; ++ascii) {
    for (std::string_view tail : {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80"}) {
      std::string text = std::string(ascii, 'a') + "\xC3\xA9" + std::string(ascii, 'b');
      std::string bad = text + std::string(tail) + "tail-tail";
      auto bytes = foreign([&](flexbuffers::Builder& b) {
        b.Map([&] {
          b.String("good", text);
          b.String("bad", bad);
        });
      });
      EXPECT_EQ(open_root(bytes).object().get("good")->str(), text);
      EXPECT_EQ(error_text([&] { open_root(bytes).object().get("bad"); }),
                "invalid UTF-8 in a packed string at byte " + std::to_string(text.size()))
          << ascii << " " << tail.size();
    }
  }
}

}  // namespace reader_test
}  // namespace
}  // namespace quorva::packed_value
