#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/json.h"

namespace quorva::json {
namespace {
namespace writer_test {

std::string double_text(double d) {
  std::string out;
  Writer(out).number(d);
  return out;
}

TEST(JsonWriter, DoublesInShortestFloatForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.25e-10, "-1.25e-10"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;

  std::string plain;
  for (double d : {1e21, 1.5e-7, 2.0, -0.5}) {
    write_double_plain(plain, d);
    plain += ' ';
  }
  EXPECT_EQ(plain, "1000000000000000000000.0 0.00000015 2.0 -0.5 ");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  write_string(out, std::string("q\"b\\s/n\nr\rt\tb\bf\f\x01\x1f\x7f\0\xc3\xa9\xf0\x9f\x98\x80", 26));
  EXPECT_EQ(out,
            "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\\u0000\xc3\xa9\xf0\x9f\x98\x80\"");
  // Long runs go through the word-at-a-time path; the escape must land at the right place.
  std::string long_text(37, 'x');
  long_text[29] = '"';
  out.clear();
  write_string(out, long_text);
  EXPECT_EQ(out, "\"" + std::string(29, 'x') + "\\\"" + std::string(7, 'x') + "\"");
}

TEST(JsonWriter, StructureAndRaw) {
  std::string out;
  Writer w(out);
  w.begin_object()
      .key("a").int64(-5)
      .key("b").begin_array().uint64(18446744073709551615u).boolean(true).null().begin_object().end_object().end_array()
      .key("c").raw(R"({"x":[1]})")
      .key("d").begin_array().end_array()
      .key("e").string("s")
      .end_object();
  EXPECT_EQ(out, R"({"a":-5,"b":[18446744073709551615,true,null,{}],"c":{"x":[1]},"d":[],"e":"s"})");
}

// Random trees: every kind, awkward strings, all number kinds, members in arbitrary order.
Value random_value(std::mt19937_64& rng, int depth) {
  int pick = static_cast<int>(rng() % (depth > 4 ? 5 : 7));
  switch (pick) {
    case 0:
      return Value();
    case 1:
      return Value((rng() & 1) != 0);
    case 2: {
      switch (rng() % 3) {
        case 0:
          return Value(static_cast<uint64_t>(rng()));
        case 1:
          return Value(static_cast<int64_t>(rng() | (uint64_t{1} << 63)));
        default: {
          uint64_t bits = rng();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          return Value(std::isfinite(d) ? d : 0.5);
        }
      }
    }
    case 3:
    case 4: {
      static const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9",
                                     "\xf0\x9f\x98\x80", "(NUL, below)", "longer text"};
      std::string s;
      int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        size_t k = rng() % 12;
        if (k == 10) {
          s.push_back('\0');
        } else {
          s += pieces[k];
        }
      }
      return Value(std::move(s));
    }
    case 5: {
      Array a;
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) o.set("k" + std::to_string(rng() % 50), random_value(rng, depth + 1));
      return Value(std::move(o));
    }
  }
}

TEST(JsonWriter, RoundTripIsExact) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Value v = random_value(rng, 0);
    std::string text = to_string(v);
    Value back = parse(text);
    ASSERT_EQ(back, v) << text;
    ASSERT_EQ(to_string(back), text);
  }
  // Member order is kept as inserted, not sorted.
  EXPECT_EQ(to_string(parse(R"({"z":1,"a":[2.50,-0,1E2],"m":"\u0041"})")),
            R"({"z":1,"a":[2.5,-0.0,100.0],"m":"A"})");
}

}  // namespace writer_test
}  // namespace
}  // namespace quorva::json
