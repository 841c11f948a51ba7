#include "value/sorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::value {
namespace {
namespace sorting_test {

using errors::Error;

QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
QuorvaValue F(double f) { return QuorvaValue::float64(f); }
QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
QuorvaValue B(std::vector<uint8_t> b) { return QuorvaValue::bytes(std::move(b)); }
QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
QuorvaValue O(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  FieldMap m;
  for (auto& [n, v] : fields) m.emplace(FieldName::from_str(n), std::move(v));
  return QuorvaValue::object(std::move(m));
}
double from_bits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t to_bits(double f) { return std::bit_cast<uint64_t>(f); }

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Decodes exactly one value from `bytes`.
QuorvaValue decode(std::span<const uint8_t> bytes) {
  SortKeyReader r(bytes);
  QuorvaValue v = read_sort_key(r);
  EXPECT_TRUE(r.at_end()) << "bytes left behind: " << to_hex(r.rest());
  return v;
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
  SortKeyReader r(bytes);
  try {
    QuorvaValue v = read_sort_key(r);
    return "decoded " + v.debug_string();
  } catch (const Error& e) {
    return e.display();
  }
}

// Identity by bits (value equality treats floats by bits too, but this also covers the kind).
void expect_same(const QuorvaValue& a, const QuorvaValue& b) {
  EXPECT_EQ(a, b) << a.debug_string() << " vs " << b.debug_string();
  EXPECT_EQ(a.debug_string(), b.debug_string());
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }
int sign_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a < b ? -1 : b < a ? 1 : 0;  // vector<uint8_t> orders unsigned, prefix first
}

// ---------------------------------------------------------------------------------------------

TEST(SortKeyTest, WorkedKeysEncodeAndDecode) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    QuorvaValue value;
    const char* key;
  };
  const Case cases[] = {
      {QuorvaValue::null(), "03"},
      {I(0), "08"},
      {I(1), "09 01"},
      {I(-1), "07 FF"},
      {I(127), "09 7F"},
      {I(128), "0A 00 80"},
      {I(256), "0A 01 00"},
      {I(-128), "07 80"},
      {I(-129), "06 FF 7F"},
      {I(32767), "0A 7F FF"},
      {I(-32768), "06 80 00"},
      {I(32768), "0B 00 00 80 00"},
      {I(-32769), "05 FF FF 7F FF"},
      {I(2147483647), "0B 7F FF FF FF"},
      {I(-2147483648LL), "05 80 00 00 00"},
      {I(2147483648LL), "0C 00 00 00 00 80 00 00 00"},
      {I(-2147483649LL), "04 FF FF FF FF 7F FF FF FF"},
      {I(kMin), "04 80 00 00 00 00 00 00 00"},
      {I(kMax), "0C 7F FF FF FF FF FF FF FF"},
      {F(0.0), "0D 80 00 00 00 00 00 00 00"},
      {F(-0.0), "0D 7F FF FF FF FF FF FF FF"},
      {F(1.0), "0D BF F0 00 00 00 00 00 00"},
      {F(-1.0), "0D 40 0F FF FF FF FF FF FF"},
      {F(kInf), "0D FF F0 00 00 00 00 00 00"},
      {F(-kInf), "0D 00 0F FF FF FF FF FF FF"},
      {F(from_bits(0x7FF8000000000123)), "0D FF F8 00 00 00 00 01 23"},
      {QuorvaValue::boolean(false), "0E"},
      {QuorvaValue::boolean(true), "0F"},
      {S(""), "10 00"},
      {S("a"), "10 61 00"},
      {S(std::string_view("a\0b", 3)), "10 61 00 FF 62 00"},
      {B({0x00}), "11 00 FF 00"},
      {B({0xFF}), "11 FF 00"},
      {B({0x00, 0x00}), "11 00 FF 00 FF 00"},
      {A({}), "12 00"},
      {A({I(1)}), "12 09 01 00"},
      {A({QuorvaValue::null(), S("a")}), "12 03 10 61 00 00"},
      {O({}), "15 00"},
      {O({{"a", I(1)}}), "15 61 00 09 01 00"},
      {O({{"b", QuorvaValue::boolean(true)}, {"a", I(1)}}), "15 61 00 09 01 62 00 0F 00"},
      {O({{"", QuorvaValue::null()}}), "15 00 FF 03 00"},
      {O({{"", I(0)}, {"a", A({})}}), "15 00 FF 08 61 00 12 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(to_hex(sort_key(c.value)), c.key);
    // Appending keeps what the buffer already held.
    SortKeyBuffer buf = {0xAB};
    write_sort_key(c.value, buf);
    EXPECT_EQ(to_hex(buf), std::string("AB ") + c.key);
    expect_same(decode(hex(c.key)), c.value);
  }
}

TEST(SortKeyTest, ListsOfOptionalValues) {
  std::vector<std::optional<QuorvaValue>> absent_first = {std::nullopt, I(1)};
  std::vector<std::optional<QuorvaValue>> absent_last = {I(1), std::nullopt};
  EXPECT_EQ(to_hex(values_to_bytes(absent_first)), "01 09 01");
  EXPECT_EQ(to_hex(values_to_bytes(absent_last)), "09 01 01");
  // Absent sorts before every present value, Null included, and a shorter list first.
  std::vector<std::optional<QuorvaValue>> null_first = {QuorvaValue::null(), I(1)};
  std::vector<std::optional<QuorvaValue>> just_one = {I(1)};
  EXPECT_LT(values_to_bytes(absent_first), values_to_bytes(null_first));
  EXPECT_LT(values_to_bytes(just_one), values_to_bytes(absent_last));
}

// Every integer around each width boundary: keys sort like the numbers and decode back.
TEST(SortKeyTest, IntegerWidthBoundariesKeepOrder) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> ints;
  const int64_t kEdges[] = {
      kMin, -2147483649LL, -2147483648LL, -32769, -32768, -129,         -128,         -1,  0,
      1,    127,           128,           32767,  32768,  2147483647LL, 2147483648LL, kMax};
  for (int64_t edge : kEdges) {
    for (int64_t d = -2; d <= 2; ++d) {
      if ((d < 0 && edge < kMin - d) || (d > 0 && edge > kMax - d)) continue;
      ints.push_back(edge + d);
    }
  }
  std::sort(ints.begin(), ints.end());
  ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
  for (size_t i = 0; i < ints.size(); ++i) {
    SortKeyBuffer key = sort_key(I(ints[i]));
    expect_same(decode(key), I(ints[i]));
    if (i > 0) {
      EXPECT_LT(sort_key(I(ints[i - 1])), key) << ints[i - 1] << " vs " << ints[i];
    }
  }
  // Every Int64 sorts before every Float64, whatever the magnitudes.
  EXPECT_LT(sort_key(I(kMax)), sort_key(F(-std::numeric_limits<double>::infinity())));
}

TEST(SortKeyTest, FloatKeysFollowBitOrder) {
  const double kInf = std::numeric_limits<double>::infinity();
  // Least to greatest.
  const std::vector<double> floats = {from_bits(0xFFFFFFFFFFFFFFFF),
                                      from_bits(0xFFF8000000000000),
                                      -kInf,
                                      -1e300,
                                      -1.0,
                                      -std::numeric_limits<double>::denorm_min(),
                                      -0.0,
                                      0.0,
                                      std::numeric_limits<double>::denorm_min(),
                                      1.0,
                                      1e300,
                                      kInf,
                                      from_bits(0x7FF0000000000001),
                                      from_bits(0x7FF8000000000000),
                                      from_bits(0x7FFFFFFFFFFFFFFF)};
  for (size_t i = 0; i < floats.size(); ++i) {
    SortKeyBuffer key = sort_key(F(floats[i]));
    QuorvaValue back = decode(key);
    EXPECT_EQ(to_bits(*back.as_float64()), to_bits(floats[i]));
    if (i > 0) {
      EXPECT_LT(sort_key(F(floats[i - 1])), key) << i;
    }
    EXPECT_LT(sort_key(F(floats[i])), sort_key(QuorvaValue::boolean(false)));
  }
}

// ---------------------------------------------------------------------------------------------
// Random values of every kind, nested, drawn from small domains so that equal values, shared
// prefixes and zero bytes are common.

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  QuorvaValue value(int depth) {
    int kind = pick(depth > 0 ? 8 : 6);
    switch (kind) {
      case 0:
        return QuorvaValue::null();
      case 1:
        return I(int64());
      case 2:
        return F(float64());
      case 3:
        return QuorvaValue::boolean(pick(2) == 1);
      case 4:
        return S(text());
      case 5:
        return B(bytes());
      case 6: {
        std::vector<QuorvaValue> e;
        for (int i = pick(4); i > 0; --i) e.push_back(value(depth - 1));
        return A(std::move(e));
      }
      default: {
        FieldMap m;
        static const char* const kNames[] = {"", "a", "ab", "b", "_id", "a b", "~"};
        for (int i = pick(4); i > 0; --i)
          m.insert_or_assign(FieldName::from_str(kNames[pick(7)]), value(depth - 1));
        return QuorvaValue::object(std::move(m));
      }
    }
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  int64_t int64() {
    static const int64_t kInts[] = {std::numeric_limits<int64_t>::min(),
                                    -2147483649LL,
                                    -2147483648LL,
                                    -32769,
                                    -32768,
                                    -129,
                                    -128,
                                    -1,
                                    0,
                                    1,
                                    127,
                                    128,
                                    255,
                                    256,
                                    32767,
                                    32768,
                                    2147483647LL,
                                    2147483648LL,
                                    std::numeric_limits<int64_t>::max()};
    if (pick(3) == 0) return static_cast<int64_t>(rng_());
    return kInts[pick(std::size(kInts))];
  }
  double float64() {
    static const uint64_t kBits[] = {0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000,
                                     0xBFF0000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
                                     0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001,
                                     0x0000000000000001, 0x8000000000000001};
    if (pick(3) == 0) return from_bits(rng_());
    return from_bits(kBits[pick(std::size(kBits))]);
  }
  std::string text() {
    static const char* const kPieces[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\x7F", "\x01"};
    std::string s;
    for (int i = pick(4); i > 0; --i) {
      if (pick(5) == 0) {
        s += '\0';
      } else {
        s += kPieces[pick(std::size(kPieces))];
      }
    }
    return s;
  }
  std::vector<uint8_t> bytes() {
    static const uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0xFE, 0xFF};
    std::vector<uint8_t> b;
    for (int i = pick(4); i > 0; --i) b.push_back(kBytes[pick(std::size(kBytes))]);
    return b;
  }

  std::mt19937_64 rng_;
};

TEST(SortKeyTest, RandomValuesKeyOrderIsValueOrder) {
  RandomValues gen(20240611);
  std::vector<QuorvaValue> values;
  for (int i = 0; i < 3000; ++i) values.push_back(gen.value(gen.pick(5)));
  std::vector<SortKeyBuffer> keys;
  SortKeyBuffer reused;
  for (const QuorvaValue& v : values) {
    keys.push_back(sort_key(v));
    reused.clear();
    write_sort_key(v, reused);
    ASSERT_EQ(reused, keys.back());
    expect_same(decode(keys.back()), v);
  }
  int equal_pairs = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = i; j < values.size() && j < i + 40; ++j) {
      int by_value = sign(cmp(values[i], values[j]));
      ASSERT_EQ(sign_bytes(keys[i], keys[j]), by_value)
          << values[i].debug_string() << " vs " << values[j].debug_string();
      if (i != j && by_value == 0) ++equal_pairs;
    }
  }
  // The small domains must actually produce equal values for the equality property to be tested.
  EXPECT_GT(equal_pairs, 10);

  // Sorting by key sorts by value.
  std::vector<size_t> order(values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  for (size_t i = 1; i < order.size(); ++i) {
    ASSERT_LE(sign(cmp(values[order[i - 1]], values[order[i]])), 0);
  }
}

TEST(SortKeyTest, RandomListsOfOptionalValuesCompareMemberByMember) {
  RandomValues gen(7);
  auto list = [&] {
    std::vector<std::optional<QuorvaValue>> l;
    for (int i = gen.pick(4); i > 0; --i) {
      if (gen.pick(4) == 0) {
        l.emplace_back(std::nullopt);
      } else {
        l.emplace_back(gen.value(1));
      }
    }
    return l;
  };
  // The expected order: member by member, absent first, a prefix first.
  auto compare_lists = [](const auto& a, const auto& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i].has_value() != b[i].has_value()) return a[i].has_value() ? 1 : -1;
      if (a[i]) {
        if (int s = sign(cmp(*a[i], *b[i])); s != 0) return s;
      }
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  };
  for (int i = 0; i < 2000; ++i) {
    auto a = list();
    auto b = list();
    ASSERT_EQ(sign_bytes(values_to_bytes(a), values_to_bytes(b)), compare_lists(a, b));
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(SortKeyDecodeTest, MalformedInputIsRefused) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"", "Not enough bytes remaining in buffer to read value (requested 1 but only 0 available)"},
      {"09 00", "non-canonical tagged int 0 with tag 9"},
      {"09 80", "non-canonical tagged int -128 with tag 9"},
      {"0A 00 7F", "non-canonical tagged int 127 with tag 10"},
      {"07 00", "non-canonical tagged int 0 with tag 7"},
      {"06 FF 80", "non-canonical tagged int -128 with tag 6"},
      {"05 00 00 7F FF", "non-canonical tagged int 32767 with tag 5"},
      {"0C 00 00 00 00 7F FF FF FF", "non-canonical tagged int 2147483647 with tag 12"},
      {"04 FF FF FF FF 80 00 00 00", "non-canonical tagged int -2147483648 with tag 4"},
      {"0B 01",
       "Not enough bytes remaining in buffer to read value (requested 4 but only 1 available)"},
      {"13", "Unrecognized tag: 19"},
      {"14", "Unrecognized tag: 20"},
      {"00", "Unrecognized tag: 0"},
      {"01", "Unrecognized tag: 1"},
      {"02", "Unrecognized tag: 2"},
      {"16", "Unrecognized tag: 22"},
      {"FF", "Escape code used as tag"},
      {"0D 00",
       "Not enough bytes remaining in buffer to read value (requested 8 but only 1 available)"},
      {"10", "unexpected EOF"},
      {"10 61", "unexpected EOF"},
      {"10 61 00 FF", "unexpected EOF"},
      {"10 C3 28 00", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"10 61 E2 82 28 00", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"10 61 E2 82 00", "incomplete utf-8 byte sequence from index 1"},
      {"10 ED A0 80 00", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"10 F4 90 80 80 00", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"12 09 01",
       "Not enough bytes remaining in buffer to read value (requested 1 but only 0 available)"},
      {"12 13 00", "Unrecognized tag: 19"},
      {"15", "unexpected EOF"},
      {"15 61 00",
       "Not enough bytes remaining in buffer to read value (requested 1 but only 0 available)"},
      {"15 61 00 03", "unexpected EOF"},
      {"15 61 00 03 61 00 08 00", "Duplicate element in encoded object"},
      {"15 62 00 03 61 00 03 62 00 08 00", "Duplicate element in encoded object"},
      {"15 00 FF 03 00 FF 08 00", "Duplicate element in encoded object"},
      {"15 FF 00 03 00", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"15 24 61 00 03 00", "Field name $a starts with '$', which is reserved."},
      {"15 61 0A 00 03 00",
       "Field name a\n has invalid character '\\n': Field names can only contain non-control ASCII "
       "characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(hex(c.bytes)), c.error) << "input " << c.bytes;
  }
}

TEST(SortKeyDecodeTest, ReaderStopsAfterOneValue) {
  std::vector<uint8_t> bytes = hex("09 01 FF");
  SortKeyReader r(bytes);
  expect_same(read_sort_key(r), I(1));
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(to_hex(r.rest()), "FF");

  // Two keys end to end read back one after the other.
  SortKeyBuffer two = sort_key(S(std::string_view("x\0", 2)));
  write_sort_key(A({O({{"", B({0})}})}), two);
  SortKeyReader r2(two);
  expect_same(read_sort_key(r2), S(std::string_view("x\0", 2)));
  expect_same(read_sort_key(r2), A({O({{"", B({0})}})}));
  EXPECT_TRUE(r2.at_end());
}

TEST(SortKeyDecodeTest, FieldsOutOfOrderAreSorted) {
  expect_same(decode(hex("15 62 00 03 61 00 03 00")),
              O({{"a", QuorvaValue::null()}, {"b", QuorvaValue::null()}}));
  expect_same(decode(hex("15 62 00 08 00 FF 0F 00")),
              O({{"", QuorvaValue::boolean(true)}, {"b", I(0)}}));
}

std::vector<uint8_t> nested_arrays(size_t levels) {
  std::vector<uint8_t> bytes(levels, sort_tag::kArray);
  bytes.insert(bytes.end(), levels, sort_tag::kEnd);
  return bytes;
}

const errors::ErrorMetadata* metadata(const Error& e) { return e.find<errors::ErrorMetadata>(); }

TEST(SortKeyDecodeTest, NestingIsBoundedBeforeRecursing) {
  // 64 levels decode; 65 fail with the constructors' nesting error.
  QuorvaValue deep = decode(nested_arrays(64));
  EXPECT_EQ(deep.nesting(), 64u);
  EXPECT_EQ(sort_key(deep), nested_arrays(64));

  const std::string kTooNested = "Value is too nested (nested 65 levels deep > maximum nesting 64)";
  EXPECT_EQ(decode_error(nested_arrays(65)), kTooNested);

  // Objects and mixtures count alike: {"a": [{"a": [...]}]}.
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 33; ++i)
    mixed.insert(mixed.end(), {sort_tag::kObject, 'a', 0x00, sort_tag::kArray});
  mixed.push_back(sort_tag::kNull);
  EXPECT_EQ(decode_error(mixed), kTooNested);

  // Far deeper, unterminated input: refused with the same error, no deep recursion.
  std::vector<uint8_t> hostile(1 << 20, sort_tag::kArray);
  SortKeyReader r(hostile);
  try {
    read_sort_key(r);
    FAIL() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), kTooNested);
    ASSERT_NE(metadata(e), nullptr);
    EXPECT_EQ(metadata(e)->short_msg, "TooNestedError");
  }
}

TEST(SortKeyDecodeTest, ValueLimitsApply) {
  std::vector<uint8_t> long_array = {sort_tag::kArray};
  long_array.insert(long_array.end(), 8193, sort_tag::kNull);
  long_array.push_back(sort_tag::kEnd);
  EXPECT_EQ(decode_error(long_array), "Array length is too long (8193 > maximum length 8192)");

  std::vector<uint8_t> wide_object = {sort_tag::kObject};
  for (int i = 0; i < 1025; ++i) {
    std::string name = "f" + std::to_string(i);
    write_escaped_bytes(name, wide_object);
    wide_object.push_back(sort_tag::kNull);
  }
  wide_object.push_back(sort_tag::kEnd);
  EXPECT_EQ(decode_error(wide_object), "Object has too many fields (1025 > maximum number 1024)");

  std::vector<uint8_t> big_string = {sort_tag::kString};
  big_string.insert(big_string.end(), 32 * 1024 * 1024 - 1, 'a');
  big_string.push_back(sort_tag::kEnd);
  EXPECT_EQ(decode_error(big_string), "Value is too large (32.00 MiB > maximum size 32 MiB)");
}

TEST(SortKeyDecodeTest, EscapedBytesAndTaggedIntsDirectly) {
  std::vector<uint8_t> bytes = hex("00 FF 00 FF 61 00 09");
  SortKeyReader r(bytes);
  EXPECT_EQ(read_escaped_bytes(r), (std::vector<uint8_t>{0, 0, 0x61}));
  EXPECT_EQ(to_hex(r.rest()), "09");

  SortKeyBuffer out;
  write_tagged_int(-32769, out);
  SortKeyReader ri(std::span<const uint8_t>(out).subspan(1));
  EXPECT_EQ(read_tagged_int(out[0], ri), -32769);
  EXPECT_TRUE(ri.at_end());
}

TEST(TotalOrdF64Test, OrdersByBitsAndPrintsItsName) {
  EXPECT_EQ(TotalOrdF64(1.0).debug_string(), "TotalOrdF64(1.0)");
  EXPECT_EQ(TotalOrdF64(-0.0).debug_string(), "TotalOrdF64(-0.0)");
  EXPECT_EQ(TotalOrdF64(std::nan("")).debug_string(), "TotalOrdF64(NaN)");
  EXPECT_LT(TotalOrdF64(-0.0), TotalOrdF64(0.0));
  EXPECT_NE(TotalOrdF64(-0.0), TotalOrdF64(0.0));
  EXPECT_EQ(TotalOrdF64(std::nan("")), TotalOrdF64(std::nan("")));
  EXPECT_LT(TotalOrdF64(std::numeric_limits<double>::infinity()), TotalOrdF64(std::nan("")));
  EXPECT_LT(TotalOrdF64(-std::nan("")), TotalOrdF64(-std::numeric_limits<double>::infinity()));
}

}  // namespace sorting_test
}  // namespace
}  // namespace quorva::value
