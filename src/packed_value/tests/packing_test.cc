// The bytes that packing writes, read back with the FlexBuffers library's own reader as an
// independent oracle.
#include <flatbuffers/flexbuffers.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "packed_value/packed_value.h"
#include "packed_value/tests/test_values.h"
#include "value/sorting.h"

namespace quorva::packed_value {
namespace {
namespace packing_test {

using namespace testing;  // NOLINT
using value::QuorvaValue;

flexbuffers::Map root_map(const PackedValue& p) {
  auto root = flexbuffers::GetRoot(p.bytes().data(), p.bytes().size());
  EXPECT_TRUE(root.IsMap());
  return root.AsMap();
}

// The slot width of the root map, from the packed type byte of the root trailer: for a map of a
// single small field this is the width the field's value needs.
size_t root_map_width(const PackedValue& p) {
  auto bytes = p.bytes();
  return size_t{1} << (bytes[bytes.size() - 2] & 3);
}

size_t count_occurrences(std::span<const uint8_t> haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0) ++n;
  }
  return n;
}

TEST(Packing, EmptyObjectIsAnEmptyRootMap) {
  PackedValue p = PackedValue::pack_object(value::QuorvaObject());
  EXPECT_EQ(root_map(p).size(), 0u);
  EXPECT_EQ(p.open().kind(), value::Kind::Object);
  EXPECT_EQ(p.open().object().len(), 0u);
}

TEST(Packing, FloatsTakeFourBytesOnlyWhenSinglePrecisionKeepsThem) {
  double nan_payload = std::bit_cast<double>(uint64_t{0xFFF8'0000'0000'1234});
  struct Case {
    double f;
    size_t width;
  } cases[] = {
      {-0.0, 4},
      {1.5, 4},
      {1024.0, 4},
      {std::numeric_limits<double>::infinity(), 4},
      {-std::numeric_limits<double>::infinity(), 4},
      {0.1, 8},
      {std::numeric_limits<double>::quiet_NaN(), 8},
      {nan_payload, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    PackedValue p = PackedValue::pack_object(Obj({{"f", F(c.f)}}));
    EXPECT_EQ(root_map(p)["f"].GetType(), flexbuffers::FBT_FLOAT);
    EXPECT_EQ(root_map_width(p), c.width);
    // Read back through our reader with every bit intact (sign of zero, NaN payload).
    double back = p.open().object().get("f")->float64();
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(c.f));
  }
}

TEST(Packing, IntegersTakeTheNarrowestWidth) {
  struct Case {
    int64_t i;
    size_t width;
  } cases[] = {{0, 1},       {-128, 1},      {127, 1},          {128, 2},
               {-32768, 2},  {40000, 4},     {-2147483648LL, 4}, {int64_t{1} << 40, 8},
               {std::numeric_limits<int64_t>::min(), 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    PackedValue p = PackedValue::pack_object(Obj({{"i", I(c.i)}}));
    EXPECT_EQ(root_map(p)["i"].GetType(), flexbuffers::FBT_INT);
    EXPECT_EQ(root_map_width(p), c.width);
    EXPECT_EQ(p.open().object().get("i")->int64(), c.i);
  }
}

TEST(Packing, ScalarKindsBecomeTheirFlexBufferTypes) {
  PackedValue p = PackedValue::pack_object(
      Obj({{"n", QuorvaValue::null()}, {"b", Bo(true)}, {"s", S("hé")}, {"y", By({0, 255})}}));
  auto m = root_map(p);
  EXPECT_EQ(m["n"].GetType(), flexbuffers::FBT_NULL);
  EXPECT_EQ(m["b"].GetType(), flexbuffers::FBT_BOOL);
  EXPECT_EQ(m["s"].GetType(), flexbuffers::FBT_STRING);
  EXPECT_EQ(m["s"].AsString().str(), "hé");
  EXPECT_EQ(m["y"].GetType(), flexbuffers::FBT_BLOB);
  EXPECT_EQ(m["y"].AsBlob().size(), 2u);
}

TEST(Packing, ArraysBecomeTypedVectorsOnlyWhenAllElementsShareANumericOrBooleanKind) {
  struct Case {
    const char* name;
    QuorvaValue array;
    flexbuffers::Type type;
  } cases[] = {
      {"three ints", A({I(1), I(2), I(3)}), flexbuffers::FBT_VECTOR_INT3},
      {"two ints", A({I(1), I(-2)}), flexbuffers::FBT_VECTOR_INT2},
      {"four ints", A({I(1), I(2), I(3), I(1) }), flexbuffers::FBT_VECTOR_INT4},
      {"one int", A({I(1)}), flexbuffers::FBT_VECTOR_INT},
      {"five ints", A({I(1), I(2), I(3), I(4), I(5)}), flexbuffers::FBT_VECTOR_INT},
      {"two floats", A({F(1.5), F(0.1)}), flexbuffers::FBT_VECTOR_FLOAT2},
      {"three floats", A({F(1.5), F(0.1), F(-0.0)}), flexbuffers::FBT_VECTOR_FLOAT3},
      {"five floats", A({F(1), F(2), F(3), F(4), F(5)}), flexbuffers::FBT_VECTOR_FLOAT},
      {"two booleans", A({Bo(true), Bo(false)}), flexbuffers::FBT_VECTOR_BOOL},
      {"one boolean", A({Bo(true)}), flexbuffers::FBT_VECTOR_BOOL},
      {"int and float", A({I(1), F(1.5)}), flexbuffers::FBT_VECTOR},
      {"two strings", A({S("a"), S("b")}), flexbuffers::FBT_VECTOR},
      {"two nulls", A({QuorvaValue::null(), QuorvaValue::null()}), flexbuffers::FBT_VECTOR},
      {"two arrays", A({A({}), A({})}), flexbuffers::FBT_VECTOR},
      {"empty", A({}), flexbuffers::FBT_VECTOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedValue p = PackedValue::pack_object(Obj({{"a", c.array}}));
    EXPECT_EQ(root_map(p)["a"].GetType(), c.type);
    // Every vector type reads back as the same array.
    EXPECT_EQ(*p.get_path(std::vector<std::string_view>{"a"}), c.array);
  }
}

TEST(Packing, MapEntriesAreInUnsignedByteOrderOfTheNames) {
  PackedValue p =
      PackedValue::pack_object(Obj({{"b", I(1)}, {"a", I(2)}, {"B", I(3)}, {"ab", I(4)}, {"", I(5)}}));
  auto keys = root_map(p).Keys();
  std::vector<std::string> names;
  for (size_t i = 0; i < keys.size(); ++i) names.push_back(keys[i].AsKey());
  EXPECT_EQ(names, (std::vector<std::string>{"", "B", "a", "ab", "b"}));
  EXPECT_EQ(root_map(p).Values()[1].AsInt64(), 3);
}

TEST(Packing, KeysAreSharedAndStringsAreNot) {
  PackedValue p = PackedValue::pack_object(Obj({
      {"p", O({{"xyz", I(1)}})},
      {"q", O({{"xyz", I(2)}})},
      {"s", S("hello")},
      {"t", S("hello")},
  }));
  EXPECT_EQ(count_occurrences(p.bytes(), std::string_view("xyz\0", 4)), 1u);
  EXPECT_EQ(count_occurrences(p.bytes(), "hello"), 2u);
}

TEST(Packing, ShrinkKeepsTheBytesAndLeavesOtherHoldersIntact) {
  value::QuorvaObject doc = Obj({{"a", S(std::string(300, 'x'))}, {"b", A({I(1), I(2)})}});
  PackedValue sole = PackedValue::pack_object(doc);
  std::vector<uint8_t> bytes(sole.bytes().begin(), sole.bytes().end());
  EXPECT_GT(sole.buffer().storage_capacity(), bytes.size());  // the builder's spare room
  PackedValue shrunk = std::move(sole).shrink();
  EXPECT_EQ(shrunk.buffer().storage_capacity(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), shrunk.bytes().begin(), shrunk.bytes().end()));

  PackedValue original = PackedValue::pack_object(doc);
  PackedValue other_holder = original;
  const uint8_t* old_data = other_holder.bytes().data();
  PackedValue copy = std::move(original).shrink();
  EXPECT_FALSE(copy.buffer().shares_storage_with(other_holder.buffer()));
  EXPECT_EQ(other_holder.bytes().data(), old_data);
  EXPECT_EQ(copy, other_holder);
  EXPECT_EQ(copy.to_value(), QuorvaValue(doc));
  EXPECT_EQ(other_holder.to_value(), QuorvaValue(doc));
}

// Packing reuses one builder per thread: a value packed after others gets the bytes it gets when
// packed first, and keeping the object changes neither the bytes nor what reads back.
TEST(Packing, KeepingTheObjectAndPackingInTurnChangeNoBytes) {
  double nan_payload = std::bit_cast<double>(uint64_t{0xFFF8'0000'0000'1234});
  const std::vector<value::QuorvaObject> docs = {
      Obj({{"a", I(1)}, {"b", S("x")}}),
      Obj({{"n", F(-0.0)}, {"p", F(nan_payload)}, {"v", A({F(1.5), F(0.1)})}}),
      Obj({{"deep", O({{"k", A({I(1), S("s"), Bo(true)})}, {"z", By({0, 255})}})},
           {"e", A({})}}),
      Obj({}),
  };
  std::vector<std::vector<uint8_t>> first;
  for (const auto& doc : docs) {
    PackedValue p = PackedValue::pack_object(doc);
    first.emplace_back(p.bytes().begin(), p.bytes().end());
  }
  for (size_t i = docs.size(); i-- > 0;) {
    PackedValue kept = PackedValue::pack_object_keeping(docs[i]);
    EXPECT_TRUE(kept.keeps_value());
    EXPECT_TRUE(std::equal(first[i].begin(), first[i].end(), kept.bytes().begin(),
                           kept.bytes().end()))
        << i;
    PackedValue bare = kept.without_value();
    EXPECT_FALSE(bare.keeps_value());
    EXPECT_TRUE(bare.buffer().shares_storage_with(kept.buffer()));
    EXPECT_EQ(bare, kept);
    // What the kept object hands back is what converting the bytes gives, bit for bit.
    auto sort_key = [](const QuorvaValue& v) {
      std::vector<std::optional<QuorvaValue>> values{v};
      value::SortKeyBuffer key = value::values_to_bytes(values);
      return std::vector<uint8_t>(key.begin(), key.end());
    };
    EXPECT_EQ(kept.to_value(), bare.to_value()) << i;
    EXPECT_EQ(sort_key(kept.to_value()), sort_key(bare.to_value())) << i;
    EXPECT_FALSE(PackedValue(kept).shrink().keeps_value());
  }
  // A value large enough that the thread lets its builder go, then a small one: both read back
  // and the small one packs to the bytes it had before.
  const value::QuorvaObject big =
      Obj({{"s", A(std::vector<QuorvaValue>(16, S(std::string(100 << 10, 'x'))))}, {"a", I(7)}});
  EXPECT_EQ(PackedValue::pack_object(big).to_value(), QuorvaValue(big));
  PackedValue again = PackedValue::pack_object(docs[0]);
  EXPECT_TRUE(std::equal(first[0].begin(), first[0].end(), again.bytes().begin(),
                         again.bytes().end()));
}

TEST(Packing, TheDeepestAllowedValuePacksAndReadsBack) {
  // 64 levels with a string at the bottom: packing checks its own output in debug builds, and
  // the verifier counts the string as one level more.
  QuorvaValue v = A({S("leaf"), By({1})});
  for (int depth = 2; depth < 64; ++depth) v = A({v});
  value::QuorvaObject doc = Obj({{"v", v}});
  ASSERT_EQ(QuorvaValue(doc).nesting(), 64u);
  PackedValue p = PackedValue::pack_object(doc);
  EXPECT_TRUE(PackedValue::verify(p.buffer()));
  EXPECT_EQ(p.to_value(), QuorvaValue(doc));
}

TEST(Packing, CopiesShareTheBuffer) {
  PackedValue p = PackedValue::pack_object(Obj({{"a", I(1)}}));
  PackedValue q = p;
  EXPECT_TRUE(q.buffer().shares_storage_with(p.buffer()));
  EXPECT_EQ(q.bytes().data(), p.bytes().data());
}

}  // namespace packing_test
}  // namespace
}  // namespace quorva::packed_value
