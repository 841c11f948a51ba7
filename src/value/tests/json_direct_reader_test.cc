// The direct reader against the pull reader: whatever text it takes it must read to the pull
// reader's value (float bits included), it must give up on (or throw for) every text the pull
// reader refuses, and json_deserialize must behave exactly as the pull reader alone.
#include "value/json_direct_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error/testing.h"
#include "base/json/json.h"
#include "value/value_json.h"

namespace quorva::value {
namespace {
namespace json_direct_reader_test {

using errors::testing::error_text;
namespace qjson = ::quorva::json;

// What a reader made of a text: its value's developer form, or its error's text.
struct Outcome {
  bool ok = false;
  QuorvaValue value;
  std::string error;
};

// The pull reader alone, with the options json_deserialize gives it.
Outcome pull(std::string_view text) {
  Outcome out;
  out.error = error_text([&] {
    qjson::ReadOptions options;
    options.max_depth = MAX_NESTING + 2;
    qjson::Reader r(text, options);
    out.value = read_internal_json(r);
    r.finish();
    out.ok = true;
  });
  return out;
}

Outcome deserialize(std::string_view text) {
  Outcome out;
  out.error = error_text([&] {
    out.value = json_deserialize(text);
    out.ok = true;
  });
  return out;
}

// Checks the three readers on one text; returns whether the direct reader took it.
bool check_text(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 200)));
  Outcome expected = pull(text);
  Outcome got = deserialize(text);
  EXPECT_EQ(got.ok, expected.ok);
  EXPECT_EQ(got.error, expected.error);
  if (got.ok && expected.ok) {
    EXPECT_EQ(got.value, expected.value) << got.value.debug_string();
  }

  std::optional<QuorvaValue> direct;
  bool threw = false;
  try {
    direct = read_internal_json_direct(text);
  } catch (const errors::Error&) {
    threw = true;
  }
  if (direct) {
    EXPECT_TRUE(expected.ok) << "the direct reader took a text the pull reader refuses: "
                             << expected.error;
    if (expected.ok) {
      EXPECT_EQ(*direct, expected.value) << direct->debug_string();
    }
  }
  // A constructor error is one the pull reader meets too.
  if (threw) {
    EXPECT_FALSE(expected.ok);
  }
  return direct.has_value();
}

TEST(JsonDirectReader, TakesEveryKindOfStoredValue) {
  // Texts as the writer makes them (and a few it does not make but the pull reader takes): the
  // direct reader must take each one itself.
  const char* texts[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "0.0",
      "-0.0",
      "1",
      "-1",
      "1.5",
      "-2.25",
      "123456789012345",
      "0.000000000000000000001",
      "3.141592653589793",
      "0.1",
      "100.0",
      R"("")",
      R"("abc")",
      R"("a\"b\\c\/d\be\ff\ng\rh\ti")",
      R"("\u00e9\u20ac\ud83d\ude00\u0000")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      R"("0123456789abcdef0123456789abcdef\n")",
      "[]",
      "[1,2,3]",
      "[[],[[]],{}]",
      "{}",
      R"({"a":1})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":{"b":{"c":[true,null,"x"]}}})",
      R"({"":0})",
      R"({"a\u0062":1})",
      R"({"$integer":"AQAAAAAAAAA="})",
      R"({"$float":"AAAAAAAA+H8="})",
      R"({"$float":"AAAAAAAAAIA="})",
      R"({"$bytes":""})",
      R"({"$bytes":"YWJj"})",
      R"({"$integer":"AQAAAAAAAAA"})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n",
      (R"({"_creationTime":1700000000005.0,"_id":"040000050000000000000000000gemr",)"
       R"("n":{"$integer":"BQAAAAAAAAA="},"ok":true,"text":"ffffffffffffffffffffffffffffffff"})"),
  };
  for (const char* t : texts) EXPECT_TRUE(check_text(t)) << t;
}

TEST(JsonDirectReader, NumbersMatchTheReadersConversion) {
  // The direct reader converts short decimals itself and hands the rest to the JSON reader; both
  // must give the same bits.
  const char* numbers[] = {
      "0",
      "-0",
      "1",
      "9",
      "10",
      "999999999999999",
      "1000000000000000",
      "9007199254740993",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "123456789012345678901234567890",
      "0.5",
      "0.1",
      "0.2",
      "0.3",
      "1.7976931348623157",
      "2.2250738585072014",
      "0.0000000000000000000000001",
      "1.0000000000000002",
      "4.35",
      "1e0",
      "1E5",
      "1e-5",
      "1.5e300",
      "1e309",
      "-1e309",
      "1e-400",
      "5e-324",
      "2.4703282292062327e-324",
      "0.1234567890123456789",
      "123456789012345.6",
      "1234567890.12345",
      "0.000000000000000000001",
      "0.0000000000000000000001",
  };
  for (const char* n : numbers) {
    check_text(n);
    check_text(std::string("[") + n + "]");
    check_text(std::string(R"({"x":)") + n + "}");
  }
  // Bits, not only equality of value: -0.0 stays negative.
  auto v = read_internal_json_direct("-0.0");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::bit_cast<uint64_t>(*v->as_float64()), 0x8000000000000000ULL);
}

TEST(JsonDirectReader, RefusesWhatThePullReaderRefuses) {
  const char* texts[] = {
      "",
      " ",
      "nul",
      "nulll",
      "tru",
      "True",
      "+1",
      "01",
      "-",
      "-a",
      "1.",
      ".5",
      "1e",
      "1e+",
      "nan",
      "NaN",
      "Infinity",
      "1 2",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{,}",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1}})",
      "[",
      "{",
      R"({"a")",
      R"({"a":)",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "\"a\x01\"",
      "\"\xC0\x80\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98\"",
      "\"\xFF\"",
      "\"\x80\"",
      R"({"$integer":5})",
      R"({"$integer":"AQ=="})",
      R"({"$float":"AAAAAAAA8D8="})",
      R"({"$bytes":"@@@@"})",
      R"({"$bytes":"YWJj","a":1})",
      R"({"a":1,"$bytes":"YWJj"})",
      R"({"$other":1})",
      R"({"a\u0000":1})",
      R"({"é":1})",
      "\v1",
      "{\"a\":1}x",
      "\xEF\xBB\xBF{}",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(pull(t).ok);
    check_text(t);
  }
  // A text with a NUL byte inside it (C strings stop there).
  check_text(std::string_view("[1,\0 2]", 7));
  check_text(std::string_view("\"a\0\"", 4));
}

TEST(JsonDirectReader, NestingLimits) {
  auto arrays = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  auto objects = [](size_t depth, const std::string& inner) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
    s += inner;
    s += std::string(depth, '}');
    return s;
  };
  for (size_t depth : {1, 32, 63, 64, 65, 66, 200}) {
    SCOPED_TRACE(depth);
    for (const std::string& inner : {std::string(""), std::string("1"), std::string("[]"),
                                     std::string("{}"), std::string(R"({"$bytes":""})")}) {
      bool took_arrays = check_text(arrays(depth, inner));
      bool took_objects = check_text(objects(depth, inner));
      // Within the limit the direct reader reads it itself.
      if (depth < 63) {
        EXPECT_TRUE(took_arrays);
        EXPECT_EQ(took_objects, !inner.empty());  // {"a":} is no JSON
      }
    }
  }
  check_text(std::string(100000, '['));
  check_text(std::string(100000, '{'));
}

TEST(JsonDirectReader, SizeLimits) {
  std::string many = "[";
  for (int i = 0; i <= 8192; ++i) many += i == 0 ? "0" : ",0";
  many += "]";
  check_text(many);
  std::string fields = "{";
  for (int i = 0; i <= 1024; ++i) fields += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":0";
  fields += "}";
  check_text(fields);
  check_text("\"" + std::string(40 << 20, 'a') + "\"");
}

// Random values written by the writer, then cut and changed byte by byte: every variant must be
// read alike by the direct and the pull reader.
QuorvaValue random_value(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth >= 4 ? 6 : 8);
  auto random_text = [&](size_t max_len) {
    static const char* pieces[] = {
        "a",  "Z",  "0",    " ",    "\"",       "\\",           "/",
        "\n", "\t", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "$",  "_"};
    std::string s;
    size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    while (s.size() < len) s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    return s;
  };
  switch (kind(rng)) {
    case 0:
      return QuorvaValue::null();
    case 1:
      return QuorvaValue::boolean(rng() % 2 == 0);
    case 2:
      return QuorvaValue::int64(static_cast<int64_t>(rng()));
    case 3: {
      double d;
      switch (rng() % 4) {
        case 0:
          d = std::bit_cast<double>(rng());
          break;
        case 1:
          d = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1000;
          break;
        case 2:
          d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
          break;
        default:
          d = static_cast<double>(rng() % 100000000000000ULL) + 0.5;
      }
      return QuorvaValue::float64(d);
    }
    case 4:
      return QuorvaValue::string(random_text(40));
    case 5: {
      std::vector<uint8_t> b(rng() % 12);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return QuorvaValue::bytes(std::move(b));
    }
    case 6:
      return QuorvaValue::string(random_text(3));
    case 7: {
      std::vector<QuorvaValue> e(rng() % 5);
      for (auto& x : e) x = random_value(rng, depth + 1);
      return QuorvaValue::array(std::move(e));
    }
    default: {
      FieldMap m;
      size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        std::string name = random_text(6);
        std::string clean;
        for (char c : name) {
          if (c > 0x20 && c < 0x7f && c != '$') clean.push_back(c);
        }
        m.insert_or_assign(FieldName::from_str(clean), random_value(rng, depth + 1));
      }
      return QuorvaValue::object(std::move(m));
    }
  }
}

TEST(JsonDirectReader, RandomTextsAndTheirMutations) {
  std::mt19937_64 rng(20261217);
  const char mutations[] = {'"', '\\', '{', '}', '[', ']',    ',',    ':',    ' ', '0',
                            '-', '.',  'e', 'u', 'x', '\x01', '\x80', '\xC3', '$', 'n'};
  size_t taken = 0;
  for (int i = 0; i < 300; ++i) {
    QuorvaValue v = random_value(rng, 0);
    std::string text = json_serialize(v);
    ASSERT_TRUE(check_text(text));
    EXPECT_EQ(*read_internal_json_direct(text), v);
    ++taken;
    // Every prefix, and a few changed bytes at every position of the shorter texts.
    for (size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 64)
      check_text(text.substr(0, cut));
    if (text.size() > 200) continue;
    for (size_t at = 0; at < text.size(); ++at) {
      std::string changed = text;
      changed[at] = mutations[rng() % sizeof(mutations)];
      check_text(changed);
      std::string inserted = text;
      inserted.insert(at, 1, mutations[rng() % sizeof(mutations)]);
      check_text(inserted);
    }
  }
  EXPECT_EQ(taken, 300u);
}

}  // namespace json_direct_reader_test
}  // namespace
}  // namespace quorva::value
