#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/json/json.h"

namespace quorva::json {
namespace {
namespace reader_test {

// The full text of the error that reading `text` throws, and the JsonError itself.
std::string parse_error(std::string_view text, const ReadOptions& options = {}) {
  try {
    parse(text, options);
  } catch (const errors::Error& e) {
    EXPECT_NE(find_json_error(e), nullptr);
    return e.display();
  }
  return "(no error)";
}

TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"nan", "expected ident at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e99999]", "number out of range at line 1 column 11"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Multi-line texts: the line counts from 1 and the column restarts after each line feed.
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\n\"a\": [1,\n2,]}", "trailing comma at line 3 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, ErrorsCarryTheirPartsSeparately) {
  try {
    parse("[\n  true,\n  fals]");
    FAIL();
  } catch (const errors::Error& e) {
    const JsonError* je = find_json_error(e);
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(je->message(), "expected ident");
    EXPECT_EQ(je->line(), 3u);
    EXPECT_EQ(je->column(), 7u);
    EXPECT_EQ(je->category(), ErrorCategory::kSyntax);
  }
  try {
    parse("[1,");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(find_json_error(e)->category(), ErrorCategory::kEof);
  }
}

TEST(JsonReader, UnicodeEscapesAndSurrogates) {
  EXPECT_EQ(parse(R"("\u0041\u00e9\u20AC")").as_string(), "A\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(parse(R"("\ud83d\ude00")").as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parse(R"("\udbff\udfff")").as_string(), "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(parse(R"("a\u0000b")").as_string(), std::string("a\0b", 3));
  EXPECT_EQ(parse(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  // Raw UTF-8 passes as it is, also after an escape.
  EXPECT_EQ(parse("\"\\n\xe6\x97\xa5\xf0\x9f\x98\x80\"").as_string(), "\n\xe6\x97\xa5\xf0\x9f\x98\x80");

  EXPECT_EQ(parse_error(R"("\udc00")"), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(parse_error(R"("\ud800\u0041")"),
            "lone leading surrogate in hex escape at line 1 column 13");
  EXPECT_EQ(parse_error(R"("\ud800")"), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(parse_error(R"("\ud800\n")"), "unexpected end of hex escape at line 1 column 9");
  EXPECT_EQ(parse_error(R"("\ud800)"), "EOF while parsing a string at line 1 column 7");
}

TEST(JsonReader, InvalidUtf8IsRefused) {
  const std::string bad[] = {
      "\"\xff\"",                 // never valid
      "\"\x80\"",                 // stray continuation byte
      "\"\xc3\"",                 // lead byte without continuation
      "\"\xc0\xaf\"",             // overlong "/"
      "\"\xe0\x80\xaf\"",         // overlong, three bytes
      "\"\xed\xa0\x80\"",         // encoded surrogate
      "\"\xf4\x90\x80\x80\"",     // beyond U+10FFFF
      "\"abcdefgh\xf0\x9f\x98\"", // cut short inside a long string (fast path)
  };
  for (const auto& text : bad) {
    EXPECT_EQ(parse_error(text).rfind("invalid unicode code point at line 1 column ", 0), 0u) << text;
  }
  EXPECT_EQ(parse_error("\"\xe2\x82"), "EOF while parsing a string at line 1 column 3");
  // Outside strings any non-ASCII byte is simply not JSON.
  EXPECT_EQ(parse_error("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
}

TEST(JsonReader, NestingLimitCountsOpenArraysAndObjects) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += (i % 2) ? "{\"k\":" : "[";
    s += "0";
    for (int i = depth - 1; i >= 0; --i) s += (i % 2) ? "}" : "]";
    return s;
  };
  EXPECT_NO_THROW(parse(nested(127)));
  // The 128th opening bracket is the one refused.
  std::string deep = nested(128);
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column " +
                                   std::to_string(deep.find_last_of("[{") + 1));
  ReadOptions three;
  three.max_depth = 3;
  EXPECT_NO_THROW(parse("[[[]]]", three));
  EXPECT_EQ(parse_error("[[[[]]]]", three), "recursion limit exceeded at line 1 column 4");
}

TEST(JsonReader, DuplicateKeys) {
  EXPECT_EQ(parse_error(R"({"a":1,"b":2,"a":3})"), "duplicate field `a` at line 1 column 17");
  try {
    parse(R"({"a":{"x":1,"x":1}})");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(find_json_error(e)->is_data());
  }
  // Keys compare after their escapes are decoded.
  EXPECT_EQ(parse_error(R"({"ab":1,"a\u0062":2})"), "duplicate field `ab` at line 1 column 18");

  ReadOptions keep_last;
  keep_last.refuse_duplicate_keys = false;
  EXPECT_EQ(to_string(parse(R"({"a":1,"b":2,"a":3})", keep_last)), R"({"a":3,"b":2})");

  // Large objects take another lookup path; it must find late duplicates too.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string with_dup = big + "\"k7\":0}";
  EXPECT_EQ(parse_error(with_dup).rfind("duplicate field `k7` at line 1 column ", 0), 0u);
  Value v = parse(with_dup, keep_last);
  EXPECT_EQ(v.as_object().size(), 100u);
  EXPECT_EQ(*v.find("k7"), Value(0));
  EXPECT_EQ(v.as_object()[7].key, "k7");
  big.back() = '}';
  EXPECT_EQ(parse(big).as_object().size(), 100u);
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    NumberKind kind;
    bool integer_literal;
    double value;
  };
  const Case cases[] = {
      {"0", NumberKind::kUnsigned, true, 0},
      {"18446744073709551615", NumberKind::kUnsigned, true, 18446744073709551615.0},
      {"-9223372036854775808", NumberKind::kSigned, true, -9223372036854775808.0},
      {"-1", NumberKind::kSigned, true, -1},
      // Beyond 64 bits an integer literal becomes the nearest double.
      {"18446744073709551616", NumberKind::kFloat, true, 18446744073709551616.0},
      {"-9223372036854775809", NumberKind::kFloat, true, -9223372036854775808.0},
      {"100000000000000000000000", NumberKind::kFloat, true, 1e23},
      {"-0", NumberKind::kFloat, true, -0.0},
      {"1.0", NumberKind::kFloat, false, 1.0},
      {"1e2", NumberKind::kFloat, false, 100.0},
      {"-0.0", NumberKind::kFloat, false, -0.0},
  };
  for (const auto& c : cases) {
    Number n = parse(c.text).as_number();
    EXPECT_EQ(n.kind(), c.kind) << c.text;
    EXPECT_EQ(n.integer_literal(), c.integer_literal) << c.text;
    EXPECT_EQ(n.as_double(), c.value) << c.text;
    EXPECT_EQ(std::signbit(n.as_double()), std::signbit(c.value)) << c.text;
  }
  // Integers above 2^53 keep their exact value.
  Number big = parse("9007199254740993").as_number();
  EXPECT_EQ(big.as_u64(), 9007199254740993u);
  EXPECT_EQ(big.as_i64(), 9007199254740993);
  EXPECT_EQ(big.as_double(), 9007199254740992.0);
  EXPECT_EQ(parse("18446744073709551615").as_number().as_i64(), std::nullopt);
  EXPECT_EQ(parse("-5").as_number().as_u64(), std::nullopt);
}

// The reader's doubles must be the correctly rounded ones; strtod is the reference.
void expect_like_strtod(const std::string& text) {
  double want = std::strtod(text.c_str(), nullptr);
  double got = parse(text).as_number().as_double();
  EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << text << " got " << got << " want " << want;
}

TEST(JsonReader, DoublesAreExact) {
  const char* edges[] = {
      "4.9406564584124654e-324", "5e-324", "2.4703282292062328e-324",  // smallest subnormal
      "2.2250738585072011e-308", "2.2250738585072014e-308",            // subnormal / normal edge
      "1.7976931348623157e308",  "1e308", "9007199254740993.0", "9007199254740993e0",
      "0.1", "0.30000000000000004", "123456789012345678901234567890e-10",
      "7.2057594037927933e16", "2.9802322387695312e-8", "1e-400", "-1e-400",
      "0.000000000000000000000000000000000000000000000000001e51",
      "1.00000000000000011102230246251565404236316680908203125",  // exactly halfway: to even
      "1.00000000000000011102230246251565404236316680908203126",  // just above halfway
  };
  for (const char* e : edges) expect_like_strtod(e);

  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns printed with 17 digits, and random 17-digit decimals.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    expect_like_strtod(buf);
    std::snprintf(buf, sizeof buf, "%s%llu.%llue%d", (rng() & 1) ? "-" : "",
                  static_cast<unsigned long long>(rng() % 10),
                  static_cast<unsigned long long>(rng() % 10000000000000000ULL),
                  static_cast<int>(rng() % 636) - 330);
    expect_like_strtod(buf);
  }
}

TEST(JsonReader, MidRangeDoublesAreExact) {
  // 16 to 19 significant digits with exponents near zero, the common shape of printed doubles,
  // and exact ties between two doubles (which round to the even one).
  std::mt19937_64 rng(77);
  for (int i = 0; i < 20000; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", std::uniform_real_distribution<double>(-1e7, 1e7)(rng));
    expect_like_strtod(buf);
    uint64_t digits = rng() % 10000000000000000000ULL;
    std::snprintf(buf, sizeof buf, "%llue%d", static_cast<unsigned long long>(digits),
                  static_cast<int>(rng() % 61) - 30);
    expect_like_strtod(buf);
    // (2m + 1) * 2^j lies halfway between two doubles; for j < 0 it is written as (2m + 1) * 5^-j
    // times 10^j.
    unsigned __int128 tie = 2 * ((rng() >> 11) | (uint64_t{1} << 52)) + 1;
    int j = static_cast<int>(rng() % 12) - 2;
    tie = j >= 0 ? tie << j : tie * (j == -1 ? 5 : 25);
    std::snprintf(buf, sizeof buf, "%llue%d", static_cast<unsigned long long>(tie), j >= 0 ? 0 : j);
    expect_like_strtod(buf);
  }
  // Integer and fraction digits of every length, ending the text or followed by more.
  std::string digits = "1234567890123456789012";
  for (size_t n = 1; n <= digits.size(); ++n) {
    std::string lit = digits.substr(0, n);
    for (const std::string& text : {lit + ".5", "0." + lit, lit + "e-7", "-" + lit + ".25e3"}) {
      expect_like_strtod(text);
      double want = std::strtod(text.c_str(), nullptr);
      Value in_array = parse("[" + text + "," + text + "]");
      EXPECT_EQ(in_array.as_array()[1].as_number().as_double(), want) << text;
    }
    Value v = parse("[" + lit + "]");
    if (n <= 19) {
      EXPECT_EQ(v.as_array()[0].as_number().as_u64(), std::stoull(lit)) << lit;
    }
  }
}

TEST(JsonReader, LaterDuplicatesReplaceInPlaceWhenAllowed) {
  ReadOptions keep_last;
  keep_last.refuse_duplicate_keys = false;
  // Scalars replaced by containers and back, names compared after decoding, nested objects
  // with their own duplicates.
  Value v = parse(R"({"a":1,"b":[1,{"c":2,"c":[3]}],"a":{"x":[2]},"a\u0062":3,"ab":"\n4","a":"s"})",
                  keep_last);
  EXPECT_EQ(to_string(v), R"({"a":"s","b":[1,{"c":[3]}],"ab":"\n4"})");
}

TEST(JsonReader, LargeDocumentsReadBackAsWritten) {
  // Enough values, escaped strings and nesting to grow every internal buffer several times; the
  // same thread then reads a small document.
  Array items;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 60000; ++i) {
    Object o;
    o.push_back("k\"" + std::to_string(i), Value("line\n" + std::string(rng() % 40, 'x')));
    o.push_back("plain" + std::to_string(i % 7), Value(Array{Value(i), Value(-i - 0.5), Value(), Value(true)}));
    o.push_back("\xc3\xa9", Value(std::string(rng() % 20, 'y')));
    items.push_back(Value(std::move(o)));
  }
  Value big(std::move(items));
  std::string text = to_string(big);
  EXPECT_EQ(parse(text), big);
  EXPECT_EQ(to_string(parse(R"({"a":"\t","b":[]})")), R"({"a":"\t","b":[]})");
}

TEST(JsonReader, PullReaderWalksMembersAndSkipsAtAnyDepth) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  std::string text = R"( {"a": [1, "x", null], "skip": )" + deep + R"(, "b": {"c": true}} )";
  Reader r(text);
  r.begin_object();
  std::string key;
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "a");
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_number().as_u64(), 1u);
  EXPECT_EQ(r.last_number_text(), "1");
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_string(), "x");
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.peek(), Kind::kNull);
  r.read_null();
  EXPECT_FALSE(r.next_element());
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "skip");
  EXPECT_EQ(r.skip_value(), deep);  // deeper than the limit: skipping does not count
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(r.depth(), 1u);
  EXPECT_EQ(r.read_value(), parse(R"({"c":true})"));
  EXPECT_FALSE(r.next_member(key));
  EXPECT_EQ(r.depth(), 0u);
  r.finish();

  // Skipping still checks everything it passes over.
  for (const char* bad : {R"([1, {"a" 2}])", R"([1,])", R"(["\x"])", "[01]", R"({"a":[}])", "[[[", "tx"}) {
    Reader s(bad);
    EXPECT_THROW(s.skip_value(), errors::Error) << bad;
  }
  Reader s(R"({"a":[1,{"b":"\u00e9"}],"c":-1.5e3} rest)");
  EXPECT_EQ(s.skip_value(), R"({"a":[1,{"b":"\u00e9"}],"c":-1.5e3})");
  EXPECT_THROW(s.finish(), errors::Error);
}

TEST(JsonReader, PullReaderCommasAndEnds) {
  auto walk = [](std::string_view text) {
    Reader r(text);
    r.begin_array();
    while (r.next_element()) r.skip_value();
    r.finish();
  };
  EXPECT_NO_THROW(walk("[]"));
  EXPECT_NO_THROW(walk(" [ 1 , [2] ] "));
  for (const char* bad : {"[1 2]", "[1,]", "[1,", "[", "[,1]"}) EXPECT_THROW(walk(bad), errors::Error) << bad;
}

}  // namespace reader_test
}  // namespace
}  // namespace quorva::json
