#include <gtest/gtest.h>

#include <random>

#include "base/text/utf8.h"

namespace quorva::text {
namespace {
namespace utf8_decoder_test {

TEST(Utf8Decoder, ReplacesMaximalIllFormedParts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xe2\x82"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      // Long ASCII runs around faults and valid sequences.
      {"quorva app text\x80quorva app\xc3\xa9quorva app\xe2\x82",
       "quorva app text\xef\xbf\xbdquorva app\xc3\xa9quorva app\xef\xbf\xbd"},
      {"0123456789abcdef\xf0\x9f\x98\x80\xf0\x9f\x98"
       "0123456789abcdef",
       "0123456789abcdef\xf0\x9f\x98\x80\xef\xbf\xbd"
       "0123456789abcdef"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replace_invalid_utf8(in), out);
  std::string out;
  Utf8Decoder fatal;
  EXPECT_FALSE(fatal.decode("ab\xe2\x82", true, out, true));
  EXPECT_EQ(out, "ab");
}

TEST(Utf8Decoder, ChunkedEqualsOneShot) {
  std::mt19937 rng(7);
  const std::string_view pieces[] = {"a",        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                     "\xe2\x82", "\xff",     "\xf0\x9f",     "quorva app"};
  for (int round = 0; round < 200; ++round) {
    std::string input;
    for (int i = 0; i < 12; ++i) input += pieces[rng() % std::size(pieces)];
    const std::string whole = replace_invalid_utf8(input);
    for (size_t split = 0; split <= input.size(); ++split) {
      Utf8Decoder d;
      std::string out;
      d.decode(std::string_view(input).substr(0, split), false, out);
      d.decode(std::string_view(input).substr(split), true, out);
      ASSERT_EQ(out, whole) << split;
    }
  }
}

// A cut never splits a character; in a run of stray continuation bytes it moves back at most
// three bytes instead of dropping the whole run.
TEST(Utf8Prefix, CutsOnCharacterBoundaries) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xc3\xa9", 2, "a"},               // aé
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xf0\x9f\x98\x80z", 1, ""},       // a four-byte character
      {"\xf0\x9f\x98\x80z", 3, ""},
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80"},
      {"ab\x80\x80\x80\x80\x80\x80", 7, "ab\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " / " << c.max;
  }
}

}  // namespace utf8_decoder_test
}  // namespace
}  // namespace quorva::text
